/* Runs a program with few descriptors left, as a locked-down desktop or
 * container may start it:
 *   sandbox --free-descriptors N PROGRAM [ARGUMENT...]
 * Descriptors 0 to 2 stay, every other is closed, and the limit on
 * descriptors leaves N more free.
 * Exits with 125 when it can't set up the limits, 126 when the program
 * can't be run. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static int leaveFreeDescriptors(long count) {
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) return -1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = (rlim_t)(3 + count);
  return setrlimit(RLIMIT_NOFILE, &limit);
}

int main(int argc, char** argv) {
  int next = 1;
  long freeDescriptors = -1;
  for (; next < argc && strncmp(argv[next], "--", 2) == 0; ++next) {
    if (strcmp(argv[next], "--free-descriptors") == 0 && next + 1 < argc) {
      freeDescriptors = strtol(argv[++next], NULL, 10);
    } else {
      fprintf(stderr, "sandbox: unknown option %s\n", argv[next]);
      return 125;
    }
  }
  if (next >= argc) {
    fputs("usage: sandbox --free-descriptors N PROGRAM [ARGUMENT...]\n", stderr);
    return 125;
  }
  if (freeDescriptors >= 0 && leaveFreeDescriptors(freeDescriptors) != 0) {
    perror("sandbox: descriptors");
    return 125;
  }
  execv(argv[next], argv + next);
  perror("sandbox: execv");
  return 126;
}

/* Runs a program under limits that a locked-down desktop or container may
 * set for it:
 *   sandbox [--refuse-execveat] [--free-descriptors N] PROGRAM [ARGUMENT...]
 * --refuse-execveat: a seccomp filter refuses execveat with EPERM and
 *   allows every other call, execve among them.
 * --free-descriptors N: descriptors 0 to 2 stay, every other is closed, and
 *   the limit on descriptors leaves N more free.
 * Exits with 125 when it can't set up the limits, 126 when the program
 * can't be run. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

static int refuseExecveat(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

static int leaveFreeDescriptors(long count) {
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) return -1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = (rlim_t)(3 + count);
  return setrlimit(RLIMIT_NOFILE, &limit);
}

int main(int argc, char** argv) {
  int next = 1;
  int refuse = 0;
  long freeDescriptors = -1;
  for (; next < argc && strncmp(argv[next], "--", 2) == 0; ++next) {
    if (strcmp(argv[next], "--refuse-execveat") == 0) {
      refuse = 1;
    } else if (strcmp(argv[next], "--free-descriptors") == 0 && next + 1 < argc) {
      freeDescriptors = strtol(argv[++next], NULL, 10);
    } else {
      fprintf(stderr, "sandbox: unknown option %s\n", argv[next]);
      return 125;
    }
  }
  if (next >= argc) {
    fputs("usage: sandbox [--refuse-execveat] [--free-descriptors N] PROGRAM [ARGUMENT...]\n", stderr);
    return 125;
  }
  if (freeDescriptors >= 0 && leaveFreeDescriptors(freeDescriptors) != 0) {
    perror("sandbox: descriptors");
    return 125;
  }
  if (refuse && refuseExecveat() != 0) {
    perror("sandbox: seccomp");
    return 125;
  }
  execv(argv[next], argv + next);
  perror("sandbox: execv");
  return 126;
}

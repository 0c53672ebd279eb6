// Prints the signals that a child started by posix_spawn shows ignored in
// its status (/proc/self/status), as the stand-in reads them. The C
// library sets its own two real-time signals ignored in such a child;
// under an emulator (qemu-user) the status names the host's numbers for
// them, which the arm64 run takes from here to leave out of its
// comparisons.
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

extern char** environ;

int main(void) {
  char* const argv[] = {"grep", "^SigIgn:", "/proc/self/status", NULL};
  pid_t child;
  int error = posix_spawn(&child, "/bin/grep", NULL, NULL, argv, environ);
  if (error != 0) {
    fprintf(stderr, "spawned_status: posix_spawn failed: %d\n", error);
    return 1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "spawned_status: grep failed\n");
    return 1;
  }
  return 0;
}

/* The floor under any launcher: starts the client given as the first
 * argument with the second as its only argument, through posix_spawn, and
 * waits for it. Statically linked, so that nothing but the spawn and the
 * wait is measured. */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: spawn_floor CLIENT ARGUMENT\n", stderr);
    return 2;
  }
  char *child_argv[] = {argv[1], argv[2], NULL};
  pid_t pid;
  int error = posix_spawn(&pid, argv[1], NULL, NULL, child_argv, environ);
  if (error != 0) {
    fprintf(stderr, "spawn_floor: %s\n", strerror(error));
    return 1;
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    perror("spawn_floor: waitpid");
    return 1;
  }
  return 0;
}

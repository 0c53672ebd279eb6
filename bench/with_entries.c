/* Runs a program with its environment followed by N entries made by FORMAT
 * from the numbers 0 to N-1 ("LD_LIBRARY_PATH=/d%ld": one name N times,
 * each naming another directory; "V%ld=x": N variables):
 *   with_entries N FORMAT PROGRAM [ARGUMENT...]
 * A shell or env(1) would keep one entry of a name; the programs meet every
 * one, as a program started with a hand-made environment passes them. */
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: with_entries N FORMAT PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  long count = strtol(argv[1], NULL, 10);
  size_t inherited = 0;
  while (environ[inherited] != NULL) ++inherited;
  char **envp = calloc(inherited + (size_t)count + 1, sizeof *envp);
  if (envp == NULL) {
    perror("with_entries");
    return 1;
  }
  for (size_t i = 0; i < inherited; ++i) envp[i] = environ[i];
  for (long i = 0; i < count; ++i) {
    char entry[64];
    snprintf(entry, sizeof entry, argv[2], i);
    if ((envp[inherited + (size_t)i] = strdup(entry)) == NULL) {
      perror("with_entries");
      return 1;
    }
  }
  execve(argv[3], argv + 3, envp);
  perror("with_entries: execve");
  return 127;
}

/* Stands in for a library or a Qt plugin that the client's vendor ships in
 * the client's own directory, built for another Qt or another C++ runtime.
 * A program that loads it from there is ended at once, with a line that names
 * the file, so that a test sees which of the client's files was taken. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

enum { kPoisonedExitCode = 99 };

static const char anythingInThisFile = 0;

__attribute__((constructor)) static void refuseToBeLoaded(void) {
  Dl_info info;
  const char* name = "?";
  if (dladdr(&anythingInThisFile, &info) != 0 && info.dli_fname != NULL)
    name = info.dli_fname;
  dprintf(2, "poison: %s was loaded\n", name);
  _exit(kPoisonedExitCode);
}

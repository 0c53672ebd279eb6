/* Fault injection for the tests, loaded with LD_PRELOAD into the program
 * under test. Each fault is off unless its variable is set when the process
 * starts (read once, because vopen empties its environment on the way):
 *
 *   FAULT_READLINK_EXE=1      readlink("/proc/self/exe") fails with EACCES
 *   FAULT_SPAWN=N             posix_spawn and posix_spawnp return error N
 *                             without creating a child
 *   FAULT_PUTENV=PREFIX       putenv fails (ENOMEM) for entries that begin
 *                             with PREFIX
 *   FAULT_RECORD_ENV_AT_EXIT=PATH
 *                             at exit, writes the process environment to
 *                             PATH, one entry followed by a NUL byte each
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static int readlinkExeFails;
static int spawnError;
static char putenvPrefix[256];
static char recordPath[4096];

static void copySetting(const char* name, char* field, size_t size) {
  const char* value = getenv(name);
  if (value != NULL) snprintf(field, size, "%s", value);
}

__attribute__((constructor)) static void readFaults(void) {
  readlinkExeFails = getenv("FAULT_READLINK_EXE") != NULL;
  const char* spawn = getenv("FAULT_SPAWN");
  spawnError = spawn != NULL ? atoi(spawn) : 0;
  copySetting("FAULT_PUTENV", putenvPrefix, sizeof putenvPrefix);
  copySetting("FAULT_RECORD_ENV_AT_EXIT", recordPath, sizeof recordPath);
}

__attribute__((destructor)) static void recordEnvironment(void) {
  if (recordPath[0] == '\0') return;
  int fd = open(recordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
    if (write(fd, *entry, strlen(*entry) + 1) < 0) break;
  }
  close(fd);
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

ssize_t readlink(const char* path, char* buffer, size_t size) {
  if (readlinkExeFails && strcmp(path, "/proc/self/exe") == 0) {
    errno = EACCES;
    return -1;
  }
  ssize_t (*real)(const char*, char*, size_t) =
      (ssize_t(*)(const char*, char*, size_t))next("readlink");
  return real(path, buffer, size);
}

typedef int (*SpawnFunction)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                             const posix_spawnattr_t*, char* const[], char* const[]);

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (spawnError != 0) return spawnError;
  return ((SpawnFunction)next("posix_spawn"))(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (spawnError != 0) return spawnError;
  return ((SpawnFunction)next("posix_spawnp"))(pid, file, actions, attr, argv, envp);
}

int putenv(char* entry) {
  if (putenvPrefix[0] != '\0' && strncmp(entry, putenvPrefix, strlen(putenvPrefix)) == 0) {
    errno = ENOMEM;
    return -1;
  }
  int (*real)(char*) = (int (*)(char*))next("putenv");
  return real(entry);
}

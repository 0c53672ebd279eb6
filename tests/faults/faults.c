/* Fault injection for the tests, loaded with LD_PRELOAD into the program
 * under test. Each fault is off unless its variable is set when the process
 * starts (read once, because vopen empties its environment on the way):
 *
 *   FAULT_READLINK_EXE=1      readlink("/proc/self/exe") fails with EACCES
 *   FAULT_READLINK_EXE=long   ... or fills the whole buffer, as the kernel does
 *                             with a target at least as long
 *   FAULT_SPAWN=N             posix_spawn and posix_spawnp return error N
 *                             without creating a child
 *   FAULT_STRDUP=PREFIX       strdup fails (ENOMEM) for strings that begin
 *                             with PREFIX
 *   FAULT_UNSEARCHABLE=DIR    DIR can't be searched: lstat, stat, open and
 *                             readlink of any path below it fail with EACCES
 *   FAULT_SETENV_ON_LOAD=NAME=VALUE
 *                             setenv(NAME, VALUE) as the program is loaded,
 *                             as some libraries do
 *   FAULT_RENAME_ON_LOAD=FROM:TO
 *                             renames FROM to TO (removes FROM when TO is
 *                             empty) as the program is loaded, as an upgrade
 *                             or a removal of the package may just after the
 *                             program started
 *   FAULT_DIRTY_STACK=1       fills the stack below the loader's frames with
 *                             'x' before main runs, so that a buffer of main's
 *                             that is not zero-filled shows it
 *   FAULT_READ_FAILS_AFTER=N  read fails with EIO once N bytes have been read
 *                             in all (a reading cut short where it stands)
 *   FAULT_OPEN_REFUSED=PATH   open of exactly PATH fails with EACCES, while
 *                             stat and lstat still see the file
 *   FAULT_SEARCH_ONLY=DIR     DIR may be searched, not read: an open of it
 *                             (by any path, "." included) fails with EACCES,
 *                             but for one with O_PATH
 *   FAULT_RECORD_WRITES=PATH  each write to standard error is counted in
 *                             PATH, as a line "PID BYTES", so that a test sees
 *                             how a message was split among writes
 *   FAULT_RECORD_ENV_AT_EXIT=PATH
 *                             at exit, writes the process environment to
 *                             PATH, one entry followed by a NUL byte each
 *   FAULT_RECORD_ENV_AT_QT_START=PATH
 *                             as QApplication's constructor is entered (in
 *                             a Qt program), writes the process environment
 *                             to PATH as above, then "cwd=" and the working
 *                             directory: what Qt starts with
 *   FAULT_HANDLE_SIGNAL=N     signal N gets a handler that does nothing,
 *                             without SA_RESTART, as a library may install
 *                             one: a blocking call that it interrupts fails
 *                             with EINTR (a program started from there gets
 *                             the signal at its default again)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static int readlinkExeFails;
static int readlinkExeTooLong;
static int spawnError;
static long long readBudget = -1;
static char strdupPrefix[256];
static char recordPath[4096];
static char unsearchable[4096];
static char refusedOpen[4096];
static char searchOnly[4096];
static char writesRecord[4096];
static char qtStartRecord[4096];

static void copySetting(const char* name, char* field, size_t size) {
  const char* value = getenv(name);
  if (value != NULL) snprintf(field, size, "%s", value);
}

/* Not inlined, so that its frame lies below the constructor's. */
__attribute__((noinline)) static void dirtyTheStack(void) {
  volatile char junk[256 * 1024];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 'x';
}

static void doNothing(int signal) { (void)signal; }

__attribute__((constructor)) static void readFaults(void) {
  if (getenv("FAULT_DIRTY_STACK") != NULL) dirtyTheStack();
  const char* handled = getenv("FAULT_HANDLE_SIGNAL");
  if (handled != NULL) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = doNothing;
    sigemptyset(&action.sa_mask);
    sigaction(atoi(handled), &action, NULL);
  }
  const char* readlinkExe = getenv("FAULT_READLINK_EXE");
  readlinkExeTooLong = readlinkExe != NULL && strcmp(readlinkExe, "long") == 0;
  readlinkExeFails = readlinkExe != NULL && !readlinkExeTooLong;
  const char* spawn = getenv("FAULT_SPAWN");
  spawnError = spawn != NULL ? atoi(spawn) : 0;
  const char* readFailsAfter = getenv("FAULT_READ_FAILS_AFTER");
  if (readFailsAfter != NULL) readBudget = atoll(readFailsAfter);
  copySetting("FAULT_STRDUP", strdupPrefix, sizeof strdupPrefix);
  copySetting("FAULT_RECORD_ENV_AT_EXIT", recordPath, sizeof recordPath);
  copySetting("FAULT_UNSEARCHABLE", unsearchable, sizeof unsearchable);
  copySetting("FAULT_OPEN_REFUSED", refusedOpen, sizeof refusedOpen);
  copySetting("FAULT_SEARCH_ONLY", searchOnly, sizeof searchOnly);
  copySetting("FAULT_RECORD_WRITES", writesRecord, sizeof writesRecord);
  copySetting("FAULT_RECORD_ENV_AT_QT_START", qtStartRecord, sizeof qtStartRecord);
  char setting[4096] = "";
  copySetting("FAULT_SETENV_ON_LOAD", setting, sizeof setting);
  char* equals = strchr(setting, '=');
  if (equals != NULL) {
    *equals = '\0';
    setenv(setting, equals + 1, 1);
  }
  char renaming[8192] = "";
  copySetting("FAULT_RENAME_ON_LOAD", renaming, sizeof renaming);
  char* colon = strchr(renaming, ':');
  if (colon != NULL) {
    *colon = '\0';
    /* An empty TO removes FROM. Either fails harmlessly where FROM is gone. */
    if (colon[1] == '\0')
      unlink(renaming);
    else
      rename(renaming, colon + 1);
  }
}

static void writeEnvironment(const char* path, int withCwd) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
    if (write(fd, *entry, strlen(*entry) + 1) < 0) break;
  }
  char cwd[PATH_MAX] = "cwd=";
  if (withCwd && getcwd(cwd + 4, sizeof cwd - 4) != NULL && write(fd, cwd, strlen(cwd) + 1) < 0) {
    /* a record cut short fails the test that reads it */
  }
  close(fd);
}

__attribute__((destructor)) static void recordEnvironment(void) {
  if (recordPath[0] != '\0') writeEnvironment(recordPath, 0);
}

/* QApplication::QApplication(int&, char**, int), as the Itanium C++ ABI
 * names it, which takes the object as its first argument. */
typedef void (*QApplicationConstructor)(void*, int*, char**, int);
void _ZN12QApplicationC1ERiPPci(void* application, int* argc, char** argv, int flags) {
  if (qtStartRecord[0] != '\0') writeEnvironment(qtStartRecord, 1);
  ((QApplicationConstructor)dlsym(RTLD_NEXT, "_ZN12QApplicationC1ERiPPci"))(application, argc, argv, flags);
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

static int belowUnsearchable(const char* path) {
  size_t length = strlen(unsearchable);
  return length != 0 && strncmp(path, unsearchable, length) == 0 && path[length] == '/';
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  if ((readlinkExeFails && strcmp(path, "/proc/self/exe") == 0) || belowUnsearchable(path)) {
    errno = EACCES;
    return -1;
  }
  if (readlinkExeTooLong && strcmp(path, "/proc/self/exe") == 0) {
    for (size_t i = 0; i < size; ++i) buffer[i] = i % 2 == 0 ? '/' : 'x';
    return (ssize_t)size;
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

typedef ssize_t (*WriteFunction)(int, const void*, size_t);

ssize_t write(int fd, const void* buffer, size_t size) {
  WriteFunction real = (WriteFunction)next("write");
  ssize_t done = real(fd, buffer, size);
  if (fd == 2 && writesRecord[0] != '\0' && done >= 0) {
    int saved = errno;
    int record = ((int (*)(const char*, int, ...))next("open"))(
        writesRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record >= 0) {
      char line[64];
      int length = snprintf(line, sizeof line, "%ld %zd\n", (long)getpid(), done);
      if (real(record, line, (size_t)length) < 0) {
        /* a line missing from the record fails the test that reads it */
      }
      close(record);
    }
    errno = saved;
  }
  return done;
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (readBudget == 0) {
    errno = EIO;
    return -1;
  }
  if (readBudget > 0 && size > (size_t)readBudget) size = (size_t)readBudget;
  ssize_t done = ((ssize_t(*)(int, void*, size_t))next("read"))(fd, buffer, size);
  if (readBudget > 0 && done > 0) readBudget -= done;
  return done;
}

char* strdup(const char* text) {
  if (strdupPrefix[0] != '\0' && strncmp(text, strdupPrefix, strlen(strdupPrefix)) == 0) {
    errno = ENOMEM;
    return NULL;
  }
  char* (*real)(const char*) = (char* (*)(const char*))next("strdup");
  return real(text);
}

int lstat(const char* path, struct stat* status) {
  if (belowUnsearchable(path)) {
    errno = EACCES;
    return -1;
  }
  return ((int (*)(const char*, struct stat*))next("lstat"))(path, status);
}

int stat(const char* path, struct stat* status) {
  if (belowUnsearchable(path)) {
    errno = EACCES;
    return -1;
  }
  return ((int (*)(const char*, struct stat*))next("stat"))(path, status);
}

static int isSearchOnly(const char* path) {
  char real[PATH_MAX];
  return realpath(path, real) != NULL && strcmp(real, searchOnly) == 0;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = (mode_t)va_arg(arguments, int);
    va_end(arguments);
  }
  if (belowUnsearchable(path) || (refusedOpen[0] != '\0' && strcmp(path, refusedOpen) == 0) ||
      (searchOnly[0] != '\0' && (flags & O_PATH) == 0 && isSearchOnly(path))) {
    errno = EACCES;
    return -1;
  }
  return ((int (*)(const char*, int, ...))next("open"))(path, flags, mode);
}

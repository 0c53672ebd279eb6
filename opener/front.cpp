// vopen: the program that the client starts. It takes the client's library
// search path out of its own environment and then runs vopen's Qt part,
// which does the work, with the same arguments (argument zero included) and
// the same environment otherwise: nothing in it grows, so that the kernel
// starts the Qt part wherever it started the front.
//
// The dynamic loader reads LD_LIBRARY_PATH before a program's first line
// runs, and the client's names the client's own folder, where its vendor
// ships another Qt and C++ runtime. So this front is linked statically and
// needs no library at all, and the Qt part starts with that variable already
// empty: the system's loader then gives it the system's Qt, wherever that
// system keeps it. The Qt part lies in a folder of its own beside the front,
// "<front>.d/vopen", where no vendor's qt.conf or plugin stands beside it.
//
// Exit status: whatever the Qt part gives (1 when the URL was opened); 0,
// with one line on standard error, when it can't be started.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "opener/environment_entries.h"
#include "opener/messages.h"

extern char** environ;

namespace {

const char kQtPartSuffix[] = ".d/vopen";

// Every LD_LIBRARY_PATH entry becomes "LD_LIBRARY_PATH=" where it stands: the
// variable stays present, only its value goes, and the order is kept.
void emptyLibraryPath() {
  static char emptied[sizeof vopen::entry::kEmptiedLibraryPath];
  std::memcpy(emptied, vopen::entry::kEmptiedLibraryPath, sizeof emptied);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (vopen::entry::isLibraryPath(*entry)) *entry = emptied;
}

// Whether `path` names the running program itself.
bool namesThisProgram(const char* path) {
  struct stat named, running;
  return stat(path, &named) == 0 && stat("/proc/self/exe", &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

// This program's own path, from the running executable rather than argument
// zero, which the caller chooses. When the program has been replaced since it
// started, as an upgrade replaces it, the kernel adds " (deleted)" to the
// path; its successor lies at the path without it, and so does the new Qt
// part. (A program whose own name ends so is told apart by its file.) Gives
// false when the path can't be read or would not fit.
bool readOwnPath(char* path, size_t size) {
  static const char kDeleted[] = " (deleted)";
  const size_t deletedLength = sizeof kDeleted - 1;
  ssize_t read = readlink("/proc/self/exe", path, size);
  if (read < 0) return false;
  size_t length = static_cast<size_t>(read);
  if (length == size) {
    errno = ENAMETOOLONG;
    return false;
  }
  path[length] = '\0';
  if (length >= deletedLength && std::strcmp(path + length - deletedLength, kDeleted) == 0 &&
      !namesThisProgram(path))
    path[length - deletedLength] = '\0';
  return true;
}

// "<this program's own path>.d/vopen". Gives false when the path can't be
// read or would not fit.
bool findQtPart(char* path, size_t size) {
  if (!readOwnPath(path, size)) return false;
  size_t end = std::strlen(path);
  if (end + sizeof kQtPartSuffix > size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(path + end, kQtPartSuffix, sizeof kQtPartSuffix);
  return true;
}

// A path that names the open file behind `file`, whatever lies at the Qt
// part's path by now: "/dev/fd/N", as short as the name that execveat gives
// the program, where it leads to that very file, else "/proc/self/fd/N".
void pathOfDescriptor(int file, char* path, size_t size) {
  struct stat opened, named;
  std::snprintf(path, size, "/dev/fd/%d", file);
  if (fstat(file, &opened) == 0 && stat(path, &named) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    return;
  std::snprintf(path, size, "/proc/self/fd/%d", file);
}

// Runs the Qt part in place of this program, through a descriptor for its
// file: the kernel then counts "/dev/fd/N" against the limit on a program's
// arguments and environment rather than the part's whole path, so that the
// part starts wherever the caller could start the front, and a file put at
// the part's path after it was opened is never run. A sandbox may refuse
// that call (execveat) and allow a start by path: the part is then started
// by the descriptor's own path. Returns only when it can't be started, with
// errno set: when its file can't be opened (no descriptor is left for it,
// say, and then none would be for the libraries that the part loads
// either), or by the start by the descriptor's path.
void startQtPart(const char* path, char** argv) {
  int file = open(path, O_PATH | O_CLOEXEC);
  if (file < 0) return;
  fexecve(file, argv, environ);
  char byDescriptor[32];
  pathOfDescriptor(file, byDescriptor, sizeof byDescriptor);
  execve(byDescriptor, argv, environ);
  const int error = errno;
  close(file);
  errno = error;
}

}  // namespace

int main(int, char** argv) {
  emptyLibraryPath();
  char qtPart[PATH_MAX];
  if (!findQtPart(qtPart, sizeof qtPart)) {
    vopen::line::print(stderr, vopen::line::kOwnPathUnknown, std::strerror(errno));
    return 0;
  }
  startQtPart(qtPart, argv);  // returns only when it fails
  vopen::line::print(stderr, vopen::line::kQtPartNotStarted, qtPart, std::strerror(errno));
  return 0;
}

// vopen: the program that the client starts. It takes the client's library
// search path out of its own environment, sets Qt's variables aside for the
// Qt part (qt_variables.h) and then runs vopen's Qt part, which does the
// work, with the same arguments (argument zero included).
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
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "opener/messages.h"
#include "opener/qt_variables.h"

extern char** environ;

namespace {

const char kLibraryPathEntry[] = "LD_LIBRARY_PATH=";
const char kQtPartSuffix[] = ".d/vopen";

// Every LD_LIBRARY_PATH entry becomes "LD_LIBRARY_PATH=" where it stands: the
// variable stays present, only its value goes, and the order is kept.
void emptyLibraryPath() {
  static char emptied[] = "LD_LIBRARY_PATH=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, kLibraryPathEntry, sizeof kLibraryPathEntry - 1) == 0)
      *entry = emptied;
}

// Each of Qt's variables, and each entry that already bears the prefix,
// behind the prefix (qt_variables.h), where it stands. Gives false, with
// errno set by malloc, when there is no memory for that.
bool setQtsVariablesAside() {
  const size_t prefixLength = sizeof vopen::kSetAsidePrefix - 1;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!vopen::isQtsVariable(*entry) && vopen::entryBehindPrefix(*entry) == *entry) continue;
    size_t length = std::strlen(*entry);
    char* setAside = static_cast<char*>(std::malloc(prefixLength + length + 1));
    if (setAside == nullptr) return false;
    std::memcpy(setAside, vopen::kSetAsidePrefix, prefixLength);
    std::memcpy(setAside + prefixLength, *entry, length + 1);
    *entry = setAside;
  }
  return true;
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

}  // namespace

int main(int, char** argv) {
  emptyLibraryPath();
  char qtPart[PATH_MAX];
  if (!findQtPart(qtPart, sizeof qtPart)) {
    std::fprintf(stderr, vopen::line::kOwnPathUnknown, std::strerror(errno));
    return 0;
  }
  // Either step returns only when it fails, and sets errno then.
  if (setQtsVariablesAside()) execve(qtPart, argv, environ);
  std::fprintf(stderr, vopen::line::kQtPartNotStarted, qtPart, std::strerror(errno));
  return 0;
}

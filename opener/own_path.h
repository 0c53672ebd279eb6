// The path of the running program itself, for the front and the Qt part
// alike. It needs nothing but libc, for the static front.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vopen {

// Whether `path` names the running program itself.
inline bool namesThisProgram(const char* path) {
  struct stat named, running;
  return stat(path, &named) == 0 && stat("/proc/self/exe", &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

// This program's own path, from the running executable rather than argument
// zero, which the caller chooses. When the program has been replaced since it
// started, as an upgrade replaces it, the kernel adds " (deleted)" to the
// path; its successor lies at the path without it. (A program whose own name
// ends so is told apart by its file.) Gives false when the path can't be
// read or would not fit.
inline bool readOwnPath(char* path, size_t size) {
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

}  // namespace vopen

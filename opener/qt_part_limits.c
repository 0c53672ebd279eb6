/* What vopen's Qt part never does, whatever Qt would: look a user up, or
 * make a directory. Defined in the program itself, these take the place of
 * the C library's functions for every library that it loads, Qt's own.
 *
 * Qt asks for its runtime directory as it starts, to look for a sandbox's
 * "flatpak-info" there, and vopen gives it none (vopen.cpp). Qt then falls
 * back to a folder named after the user below TMPDIR: it looks the user up
 * in the user database, which may be a directory service that never
 * answers, and makes the folder, or the directory that XDG_RUNTIME_DIR
 * names, wherever that is (even at /dev/null, in a sandbox whose /dev has
 * none). vopen needs neither a user's name nor a directory: here no user is
 * found and no directory is made, so Qt goes on with no runtime directory,
 * at once. The opener is another program, with the C library's own. */
#include <errno.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  (void)uid;
  (void)entry;
  (void)buffer;
  (void)size;
  *found = NULL;
  return 0;
}

struct passwd* getpwuid(uid_t uid) {
  (void)uid;
  return NULL;
}

int mkdir(const char* path, mode_t mode) {
  (void)path;
  (void)mode;
  errno = EACCES;
  return -1;
}

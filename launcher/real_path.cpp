#include "launcher/real_path.h"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace launcher {

namespace {

// Symbolic links followed in one canonicalisation before it counts as a loop.
constexpr int kMaxSymlinks = 40;

bool nothingButSlashes(const std::string& rest) {
  return rest.find_first_not_of('/') == std::string::npos;
}

// Takes the next component off the front of `rest`.
std::string takeComponent(std::string& rest) {
  size_t begin = rest.find_first_not_of('/');
  if (begin == std::string::npos) {
    rest.clear();
    return std::string();
  }
  size_t end = rest.find('/', begin);
  std::string component = rest.substr(begin, end - begin);
  rest.erase(0, end == std::string::npos ? rest.size() : end);
  return component;
}

bool readSymlink(const std::string& path, std::string& target) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool canonicalPath(const char* path, std::string& canonical) {
  if (path == nullptr || path[0] == '\0') return false;

  std::string resolved;  // without a trailing '/'; empty means the root
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    resolved = cwd;
    if (resolved == "/") resolved.clear();
  }

  std::string rest = path;
  int linksFollowed = 0;
  while (!rest.empty()) {
    std::string component = takeComponent(rest);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    std::string candidate = resolved + "/" + component;
    struct stat status;
    if (lstat(candidate.c_str(), &status) != 0) {
      if (errno == ENOENT && nothingButSlashes(rest)) {
        resolved = candidate;
        break;
      }
      return false;
    }
    if (S_ISLNK(status.st_mode)) {
      std::string target;
      if (++linksFollowed > kMaxSymlinks || !readSymlink(candidate, target))
        return false;
      if (!target.empty() && target[0] == '/') resolved.clear();
      rest = target + "/" + rest;
      continue;
    }
    if (!S_ISDIR(status.st_mode) && !nothingButSlashes(rest)) return false;
    resolved = candidate;
  }
  if (resolved.empty()) resolved = "/";
  if (resolved.size() >= PATH_MAX) return false;
  canonical = resolved;
  return true;
}

}  // namespace launcher

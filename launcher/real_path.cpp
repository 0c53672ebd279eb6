#include "launcher/real_path.h"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace launcher {

namespace {

// The kernel follows at most this many links in one path, nested or one
// after another, and refuses the path with ELOOP past them; realpath(3)
// does the same. HOME is given up on where the kernel gives up: a loop
// meets the bound within a few rounds, and so does a chain of links that
// each name the one before twice, whose walk doubles with every link. No
// home that the kernel opens is refused, and since each target is shorter
// than PATH_MAX, what is left to resolve stays within 40 of them.
constexpr int kMostLinksFollowed = 40;

bool nothingButSlashes(const std::string& rest, size_t from) {
  return rest.find_first_not_of('/', from) == std::string::npos;
}

// Takes the next component of `rest` from `from` on, and moves `from`
// past it, so that a long path is walked once rather than shifted down
// after each component.
std::string takeComponent(const std::string& rest, size_t& from) {
  size_t begin = rest.find_first_not_of('/', from);
  if (begin == std::string::npos) {
    from = rest.size();
    return std::string();
  }
  size_t end = rest.find('/', begin);
  if (end == std::string::npos) end = rest.size();
  from = end;
  return rest.substr(begin, end - begin);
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

std::optional<std::string> canonicalPath(const char* path) {
  if (path == nullptr || path[0] == '\0') return std::nullopt;

  std::string resolved;  // without a trailing '/'; empty means the root
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    resolved = cwd;
    if (resolved == "/") resolved.clear();
  }

  std::string rest = path;  // still to resolve, from `next` on
  size_t next = 0;
  int linksFollowed = 0;
  while (next < rest.size()) {
    std::string component = takeComponent(rest, next);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    std::string candidate = resolved + "/" + component;
    struct stat status;
    if (lstat(candidate.c_str(), &status) != 0) {
      if (errno == ENOENT && nothingButSlashes(rest, next)) {
        resolved = candidate;
        break;
      }
      return std::nullopt;
    }
    if (S_ISLNK(status.st_mode)) {
      if (++linksFollowed > kMostLinksFollowed) return std::nullopt;
      std::string target;
      if (!readSymlink(candidate, target)) return std::nullopt;
      if (!target.empty() && target[0] == '/') resolved.clear();
      rest = target + rest.substr(next);
      next = 0;
      continue;
    }
    if (!S_ISDIR(status.st_mode) && !nothingButSlashes(rest, next)) return std::nullopt;
    resolved = candidate;
  }
  if (resolved.empty()) resolved = "/";
  if (resolved.size() >= PATH_MAX) return std::nullopt;
  return resolved;
}

}  // namespace launcher

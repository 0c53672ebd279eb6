#include "launcher/real_path.h"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace launcher {

namespace {

// The part of the path still to resolve grows by each link's target. A
// link that names itself further down ("x -> x/..") makes it grow for ever
// without a state ever coming back, so a canonicalisation whose pending part
// outgrows this gives up; no path that resolves comes near it.
constexpr size_t kLongestPendingPath = 16 * PATH_MAX;

// A canonicalisation is a walk whose state, each time it has followed a
// link, is the resolved part and the part still to resolve. It is a loop
// exactly when a state comes back, however long the chain of links before
// it. Brent's method sees that with one state kept: the walk is compared
// with the state of the last power of two, so that a loop is found within
// twice its length of the point where it begins.
class LoopWatch {
 public:
  // False when this state has been seen before: the walk goes round.
  bool goesOn(const std::string& resolved, const std::string& pending) {
    if (kept_ && resolved == resolved_ && pending == pending_) return false;
    if (++steps_ >= span_) {
      span_ *= 2;
      steps_ = 0;
      resolved_ = resolved;
      pending_ = pending;
      kept_ = true;
    }
    return true;
  }

 private:
  bool kept_ = false;
  unsigned long long span_ = 1;
  unsigned long long steps_ = 0;
  std::string resolved_;
  std::string pending_;
};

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
  LoopWatch loop;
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
      if (!readSymlink(candidate, target)) return false;
      if (!target.empty() && target[0] == '/') resolved.clear();
      // What is left begins with '/' when it is not empty, so a link that
      // comes back leaves the same text, not one more slash each time.
      rest = target + rest;
      if (rest.size() > kLongestPendingPath || !loop.goesOn(resolved, rest)) return false;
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

// KorvuLauncher: starts the conferencing client `korvu` that lies beside it,
// with an environment composed from the user's launch settings, waits for it
// and reports how it ended. Every message goes to standard error, which is
// unbuffered, so the lines appear at once and in order with the client's own.

#include <INIReader.h>
#include <ini.h>

#include "spawn/spawn_and_wait.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kLauncherName[] = "KorvuLauncher";
const char kClientName[] = "korvu";
const char kDataDirName[] = ".Korvu_Halls";
const char kSettingsName[] = ".config/korvu.conf";

// Paths and the argument string fit the system's path limit, NUL included.
constexpr size_t kPathField = PATH_MAX;
// The settings path has a smaller field of its own.
constexpr size_t kSettingsPathField = 1024;
// Room for arguments: one less than the argument string's 4095 characters.
constexpr long kArgumentBudget = 4094;
// Symbolic links followed in one canonicalisation before it counts as a loop.
constexpr int kMaxSymlinks = 40;

// 0 basic, 1 threaded, 2 automatic (the client decides).
using RenderLoopMode = int;
constexpr RenderLoopMode kRenderLoopBasic = 0;
constexpr RenderLoopMode kRenderLoopThreaded = 1;
constexpr RenderLoopMode kRenderLoopAuto = 2;

// Name and value pairs applied, in order, over the inherited environment.
using ClientEnvironment = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Canonical paths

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
  std::vector<char> buffer(kPathField);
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

// Canonicalises `path` as `readlink -f` does, inside the process: links are
// followed in every component, the last one may be missing (it is then taken
// by its name), and every other component must exist. A result that would
// not fit the field counts as a failure rather than being cut short.
bool getRealPath(const char* path, char* field, size_t size) {
  if (path == nullptr || path[0] == '\0') return false;

  std::string resolved;  // without a trailing '/'; empty means the root
  if (path[0] != '/') {
    char cwd[kPathField];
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
  if (resolved.size() >= size) return false;
  std::memcpy(field, resolved.c_str(), resolved.size() + 1);
  return true;
}

// ---------------------------------------------------------------------------
// Home directory and launch settings

bool getHomePath(char* field, size_t size) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    std::fprintf(stderr, "getenv $HOME return NULL \n");
    return false;
  }
  if (getRealPath(home, field, size)) return true;
  // A value that would not fit is left out whole rather than cut into
  // another path: the home then stays empty.
  size_t length = std::strlen(home);
  if (length < size) std::memcpy(field, home, length + 1);
  return true;
}

std::string settingsPathFor(const std::string& home) {
  std::string path = home;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kSettingsName;
}

// Far above any real settings file (a few hundred bytes) and far below what
// would strain a desktop's memory. A larger file, or one that never ends or
// keeps growing while it is read (a link to a /proc file, a log), is
// reported like one that can't be read.
constexpr size_t kSettingsFileLimit = 16u << 20;

// inih reads a line into a buffer of INI_MAX_LINE bytes and takes the rest of
// a longer line for a line of its own, which could then set a key or continue
// a value. Such a line is passed over whole: it is left empty, which sets and
// continues nothing. Every other line reads as inih reads it from a file:
// a NUL byte ends the line's text (read from a buffer, it would end the whole
// text, so the line is cut there), and the '\r' of a CRLF line end is not
// counted against the limit, as inih's own reading of a file doesn't count it.
// Lines are taken as they arrive, so that only one line's head is held.
class ParserLines {
 public:
  void take(const char* data, size_t size) {
    while (size > 0) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
      size_t length = newline == nullptr ? size : static_cast<size_t>(newline - data);
      appendToLine(data, length);
      if (newline == nullptr) return;
      endLine();
      text_ += '\n';
      data += length + 1;
      size -= length + 1;
    }
  }

  // The text for the parser, once the whole file has been taken.
  const std::string& finish() {
    endLine();
    return text_;
  }

 private:
  static constexpr size_t kLongestLine = INI_MAX_LINE - 1;

  void appendToLine(const char* data, size_t size) {
    // One byte beyond the limit is kept, for a '\r' that ends the line there.
    size_t room = kLongestLine + 1 - std::min(line_.size(), kLongestLine + 1);
    line_.append(data, std::min(size, room));
    lineLength_ += size;
  }

  void endLine() {
    size_t length = lineLength_;
    if (length > 0 && length <= line_.size() && line_.back() == '\r') --length;
    if (length <= kLongestLine) {
      size_t nul = line_.find('\0');
      text_.append(line_, 0, std::min(nul, length));
    }
    line_.clear();
    lineLength_ = 0;
  }

  std::string text_;
  std::string line_;       // the head of the current line
  size_t lineLength_ = 0;  // its whole length so far
};

// The settings as text for the parser, when the path names a regular file
// (links followed) of at most kSettingsFileLimit bytes. A FIFO or a device
// there would hold the launch up for good, and a directory would read as an
// empty file. Such files are never opened, and what was opened is checked
// again, so that nothing swapped in meanwhile is read either.
bool readSettingsText(const std::string& path, std::string& text) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool good = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ParserLines lines;
  size_t total = 0;
  char buffer[8192];
  while (good) {
    ssize_t length = read(fd, buffer, sizeof buffer);
    if (length > 0) {
      total += static_cast<size_t>(length);
      good = total <= kSettingsFileLimit;
      lines.take(buffer, static_cast<size_t>(length));
    } else if (length == 0) {
      break;
    } else if (errno != EINTR) {
      good = false;
    }
  }
  close(fd);
  if (good) text = lines.finish();
  return good;
}

void getSetting(const char* home, int& renderLoop, bool& enableQmlCache,
                float& scaleFactor) {
  renderLoop = kRenderLoopAuto;
  enableQmlCache = true;
  scaleFactor = 1.0f;
  if (home == nullptr) return;

  std::string path = settingsPathFor(home);
  std::string text;
  // A path beyond its field is reported like a file that can't be opened.
  if (path.size() >= kSettingsPathField || !readSettingsText(path, text)) {
    std::fprintf(stderr, "Can't load%s\n", path.c_str());
    return;
  }
  INIReader reader(text.data(), text.size());
  if (reader.ParseError() < 0) {
    std::fprintf(stderr, "Can't load%s\n", path.c_str());
    return;
  }
  std::string loop = reader.Get("General", "QSG_RENDER_LOOP", "AUTO");
  if (loop == "threaded")
    renderLoop = kRenderLoopThreaded;
  else if (loop == "basic")
    renderLoop = kRenderLoopBasic;
  enableQmlCache = reader.GetBoolean("General", "enableQmlCache", true);
  scaleFactor = static_cast<float>(reader.GetReal("General", "scaleFactor", 1.0));
}

// Six significant digits in general notation; the launcher never sets a
// locale, so the decimal point is always '.'.
std::string scaleFactorText(float scaleFactor) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(scaleFactor));
  return text;
}

ClientEnvironment getEnvString(const char* launcherDir) {
  char home[kPathField] = {};
  getHomePath(home, sizeof home);
  std::fprintf(stderr, "$HOME = %s \n", home);

  ClientEnvironment environment;
  environment.emplace_back("XTH_HOME", std::string(home) + "/" + kDataDirName);
  environment.emplace_back("QSG_INFO", "1");

  RenderLoopMode renderLoop = kRenderLoopAuto;
  bool enableQmlCache = true;
  float scaleFactor = 1.0f;
  getSetting(home, renderLoop, enableQmlCache, scaleFactor);

  if (renderLoop == kRenderLoopBasic)
    environment.emplace_back("QSG_RENDER_LOOP", "basic");
  else if (renderLoop == kRenderLoopThreaded)
    environment.emplace_back("QSG_RENDER_LOOP", "threaded");
  if (!enableQmlCache) environment.emplace_back("QML_DISABLE_DISK_CACHE", "1");
  if (scaleFactor > 1.0f)
    environment.emplace_back("QT_SCALE_FACTOR", scaleFactorText(scaleFactor));
  environment.emplace_back("LD_LIBRARY_PATH", launcherDir);
  return environment;
}

// ---------------------------------------------------------------------------
// Starting the client

bool entryHasName(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         entry.compare(0, name.size(), name) == 0;
}

// The index of the pair that sets the entry's variable, or -1.
int pairFor(const std::string& entry, const ClientEnvironment& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i)
    if (entryHasName(entry, pairs[i].first)) return static_cast<int>(i);
  return -1;
}

// The inherited environment with each pair set over it, in one pass. A pair
// replaces the first inherited entry of its name and drops any later
// duplicate, so that no stale copy (the dynamic linker reads the last
// LD_LIBRARY_PATH) survives; a pair with no such entry goes at the end.
std::vector<std::string> composeEnvironment(const ClientEnvironment& pairs) {
  auto setting = [&](size_t i) { return pairs[i].first + "=" + pairs[i].second; };
  std::vector<bool> placed(pairs.size(), false);
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string inherited = *entry;
    const int pair = pairFor(inherited, pairs);
    if (pair < 0) {
      entries.push_back(inherited);
    } else if (!placed[static_cast<size_t>(pair)]) {
      entries.push_back(setting(static_cast<size_t>(pair)));
      placed[static_cast<size_t>(pair)] = true;
    }
  }
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!placed[i]) entries.push_back(setting(i));
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

std::string startLine(const ClientEnvironment& pairs, const std::string& clientPath,
                      const char* arguments) {
  std::string line;
  for (const auto& pair : pairs) line += pair.first + "=" + pair.second + "; ";
  return line + clientPath + " \"" + arguments + "\" \n";
}

void reportClientEnd(const spawn::ChildEnd& end) {
  if (!end.awaited) {
    std::fprintf(stderr, "fork() failed ,can't create child process.\n");
    return;
  }
  const int status = end.status;
  std::fprintf(stderr, "success to create child process,status is %d.\n", status);
  if ((status & 0x7f) != 0) {  // ended by a signal
    std::fprintf(stderr, "%s  exited abnormally.\n", kClientName);
    return;
  }
  std::fprintf(stderr, "%s exited normally.\n", kClientName);
  int code = WEXITSTATUS(status);
  if (code != 0)
    std::fprintf(stderr, "Something went wrong while running %s,exit code is %d.\n",
                 kClientName, code);
  else
    std::fprintf(stderr, "run %s successfully,exit code is %d.\n", kClientName, code);
}

void startVexo(const char* launcherDir, const char* arguments, const sigset_t& childDefaults) {
  ClientEnvironment pairs = getEnvString(launcherDir);
  std::string clientPath = std::string(launcherDir) + "/" + kClientName;

  // Written whole: a long home or argument string must not be cut here.
  std::string line = startLine(pairs, clientPath, arguments);
  std::fwrite(line.data(), 1, line.size(), stderr);

  std::string argumentCopy = arguments;
  char* argv[] = {&clientPath[0], &argumentCopy[0], nullptr};
  std::vector<std::string> entries = composeEnvironment(pairs);
  std::vector<char*> envp = pointersTo(entries);
  reportClientEnd(
      spawn::spawnAndWait(clientPath.c_str(), false, argv, envp.data(), childDefaults));
}

// ---------------------------------------------------------------------------
// Launcher directory

bool vexoExist(const char* dir) {
  std::string path = std::string(dir) + "/" + kClientName;
  if (path.size() >= kPathField) return false;
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool getVexoPathAgain(char* buffer) {
  char target[kPathField] = {};
  ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
    std::fprintf(stderr, "%s\n", "Fail to readlink /proc/self/exe!");
    return false;
  }
  char* slash = std::strrchr(target, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  std::fprintf(stderr, "%s path is: %s\n", kClientName, target);
  std::memcpy(buffer, target, static_cast<size_t>(slash - target) + 1);
  return true;
}

// The directory part of argument zero, canonicalised. glibc's realpath leaves
// the path resolved so far in the buffer when it fails, which is used as is.
// Gives whether the canonical form was found.
bool guessLauncherDir(const char* argv0, char* buffer) {
  const bool canonical = argv0 != nullptr && realpath(argv0, buffer) != nullptr;
  char* slash = std::strrchr(buffer, '/');
  if (slash != nullptr) *slash = '\0';
  return canonical;
}

// A guess is trusted only when argument zero names a path and that path was
// resolved. A bare name was found by the shell through PATH, not in the
// current directory, and what a failed canonical form leaves behind may be
// the current directory: a client that lies in whatever directory the user
// stands in must never be started on either account.
bool nameHasDirectory(const char* argv0) {
  return argv0 != nullptr && std::strchr(argv0, '/') != nullptr;
}

bool argumentHasRefusedCharacter(const char* argument) {
  return std::strpbrk(argument, "\"'`${") != nullptr;
}

std::string gatherArguments(int argc, char** argv) {
  std::string arguments;
  long budget = kArgumentBudget;
  for (int i = 1; i < argc; ++i) {
    long length = static_cast<long>(std::strlen(argv[i]));
    if (length > budget) {
      std::fprintf(stderr, "%s%s\n", "command is too long: ", argv[i]);
    } else if (argumentHasRefusedCharacter(argv[i])) {
      std::fprintf(stderr, "%s%s\n", "injection vulnerability is found, argv[i] =  ", argv[i]);
    } else {
      arguments += argv[i];
      arguments += ' ';
      budget -= length + 1;
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first message: standard error may be a pipe that nobody reads
  // any more, and the client must start all the same.
  const sigset_t childDefaults = spawn::ignoreBrokenPipes();
  std::fprintf(stderr, "%s started.\n", kLauncherName);

  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  char launcherDir[kPathField] = {};
  const bool canonical = guessLauncherDir(argv0, launcherDir);
  const bool trustedGuess = canonical && nameHasDirectory(argv0);
  if (!trustedGuess || !vexoExist(launcherDir)) {
    std::fprintf(stderr, "%s not exist at current directory - %s\n", kClientName, launcherDir);
    // Without the executable's own directory, an untrusted guess is dropped
    // as well: the client is then looked for as "/korvu".
    if (!getVexoPathAgain(launcherDir) && !trustedGuess) launcherDir[0] = '\0';
  }
  // A directory that can't be entered is passed over: the launcher, and so
  // the client, stays where it was started.
  if (chdir(launcherDir) != 0) {
  }

  std::string arguments = gatherArguments(argc, argv);
  std::fprintf(stderr, "%s%s\n", "cmd line: ", arguments.c_str());

  startVexo(launcherDir, arguments.c_str(), childDefaults);

  std::fprintf(stderr, "%s exit.\n", kLauncherName);
  return 0;
}

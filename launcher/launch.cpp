#include "launcher/launch.h"

#include "spawn/spawn_and_wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace launcher {

namespace {

const char kLauncherName[] = "KorvuLauncher";
const char kClientName[] = "korvu";
const char kDataDirName[] = ".Korvu_Halls";

// Room for arguments: one less than the argument string's 4095 characters.
constexpr long kArgumentBudget = 4094;
// Symbolic links followed in one canonicalisation before it counts as a loop.
constexpr int kMaxSymlinks = 40;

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

}  // namespace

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

namespace {

// ---------------------------------------------------------------------------
// The launcher's directory

bool clientExistsIn(const std::string& dir) {
  std::string path = dir + "/" + kClientName;
  if (path.size() >= kPathField) return false;
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// The directory of the running executable, as the kernel names it.
bool ownExecutableDirectory(std::string& dir) {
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
  dir = target;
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

// ---------------------------------------------------------------------------
// The client's environment and its start

// Six significant digits in general notation; the launcher never sets a
// locale, so the decimal point is always '.'.
std::string scaleFactorText(float scaleFactor) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(scaleFactor));
  return text;
}

std::string entryFor(const std::pair<std::string, std::string>& variable) {
  return variable.first + "=" + variable.second;
}

bool entryHasName(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         entry.compare(0, name.size(), name) == 0;
}

// The index of the pair that sets the entry's variable, or -1.
int pairFor(const std::string& entry, const ClientVariables& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i)
    if (entryHasName(entry, pairs[i].first)) return static_cast<int>(i);
  return -1;
}

// The inherited environment with each pair set over it, in one pass. A pair
// replaces the first inherited entry of its name and drops any later
// duplicate, so that no stale copy (the dynamic linker reads the last
// LD_LIBRARY_PATH) survives; a pair with no such entry goes at the end.
std::vector<std::string> composeEnvironment(const ClientVariables& pairs) {
  auto setting = [&](size_t i) { return entryFor(pairs[i]); };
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

std::string startLine(const ClientVariables& pairs, const std::string& clientPath,
                      const std::string& arguments) {
  std::string line;
  for (const auto& pair : pairs) line += entryFor(pair) + "; ";
  return line + clientPath + " \"" + arguments + "\" \n";
}

void reportClientEnd(const spawn::ChildEnd& end) {
  if (!end.awaited) {
    std::fprintf(stderr, "fork() failed ,can't create child process.\n");
    return;
  }
  const int status = end.status;
  std::fprintf(stderr, "success to create child process,status is %d.\n", status);
  if (!WIFEXITED(status)) {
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

}  // namespace

std::string findLauncherDirectory(const char* argv0) {
  char guess[kPathField] = {};
  const bool canonical = guessLauncherDir(argv0, guess);
  const bool trustedGuess = canonical && nameHasDirectory(argv0);
  if (trustedGuess && clientExistsIn(guess)) return guess;
  std::fprintf(stderr, "%s not exist at current directory - %s\n", kClientName, guess);
  // Without the executable's own directory, an untrusted guess is dropped
  // as well: the client is then looked for as "/korvu".
  std::string own;
  if (ownExecutableDirectory(own)) return own;
  return trustedGuess ? guess : "";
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

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    std::fprintf(stderr, "getenv $HOME return NULL \n");
    return std::string();
  }
  char field[kPathField];
  if (getRealPath(home, field, sizeof field)) return field;
  // A value that would not fit is left out whole rather than cut into
  // another path: the home then stays empty.
  if (std::strlen(home) < sizeof field) return home;
  return std::string();
}

ClientVariables clientVariables(const std::string& home, const LaunchSettings& settings,
                                const std::string& launcherDir) {
  ClientVariables variables;
  variables.emplace_back("XTH_HOME", home + "/" + kDataDirName);
  variables.emplace_back("QSG_INFO", "1");
  if (settings.renderLoop == RenderLoop::Basic)
    variables.emplace_back("QSG_RENDER_LOOP", "basic");
  else if (settings.renderLoop == RenderLoop::Threaded)
    variables.emplace_back("QSG_RENDER_LOOP", "threaded");
  if (!settings.qmlDiskCache) variables.emplace_back("QML_DISABLE_DISK_CACHE", "1");
  if (settings.scaleFactor > 1.0f)
    variables.emplace_back("QT_SCALE_FACTOR", scaleFactorText(settings.scaleFactor));
  variables.emplace_back("LD_LIBRARY_PATH", launcherDir);
  return variables;
}

void startClient(const std::string& launcherDir, const std::string& arguments,
                 const ClientVariables& variables, const sigset_t& childDefaults) {
  std::string clientPath = launcherDir + "/" + kClientName;

  // Written whole: a long home or argument string must not be cut here.
  std::string line = startLine(variables, clientPath, arguments);
  std::fwrite(line.data(), 1, line.size(), stderr);

  std::string argumentCopy = arguments;
  char* argv[] = {&clientPath[0], &argumentCopy[0], nullptr};
  std::vector<std::string> entries = composeEnvironment(variables);
  std::vector<char*> envp = pointersTo(entries);
  reportClientEnd(
      spawn::spawnAndWait(clientPath.c_str(), false, argv, envp.data(), childDefaults));
}

int runLauncher(int argc, char** argv) {
  // Before the first message: standard error may be a pipe that nobody reads
  // any more, and the client must start all the same.
  const sigset_t childDefaults = spawn::ignoreBrokenPipes();
  std::fprintf(stderr, "%s started.\n", kLauncherName);

  const std::string launcherDir = findLauncherDirectory(argc > 0 ? argv[0] : nullptr);
  // A directory that can't be entered is passed over: the launcher, and so
  // the client, stays where it was started.
  if (chdir(launcherDir.c_str()) != 0) {
  }

  const std::string arguments = gatherArguments(argc, argv);
  std::fprintf(stderr, "%s%s\n", "cmd line: ", arguments.c_str());

  const std::string home = homeDirectory();
  std::fprintf(stderr, "$HOME = %s \n", home.c_str());
  const LaunchSettings settings = readLaunchSettings(home);
  startClient(launcherDir, arguments, clientVariables(home, settings, launcherDir),
              childDefaults);

  std::fprintf(stderr, "%s exit.\n", kLauncherName);
  return 0;
}

}  // namespace launcher

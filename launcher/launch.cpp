#include "launcher/launch.h"

#include "launcher/messages.h"
#include "launcher/real_path.h"
#include "spawn/spawn_and_wait.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace launcher {

namespace {

const char kClientName[] = "korvu";
const char kDataDirName[] = ".Korvu_Halls";

// A path of PATH_MAX bytes or more, NUL excluded, is one the system refuses.
bool fitsAPath(size_t length) { return length < PATH_MAX; }

// The client starts in its own directory. One that can't be entered, or none
// at all, is passed over: the launcher, and so the client, then stays in the
// directory that it was started in.
void enterIfPossible(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return;
}

}  // namespace

int runLauncher(int argc, char** argv) {
  // Before the first line: standard error may be a pipe that nobody reads
  // any more, and the client must start all the same.
  const sigset_t childDefaults = spawn::ignoreBrokenPipes();
  say(line::kStarted);

  const std::string launcherDir = findLauncherDirectory(argc > 0 ? argv[0] : nullptr);
  enterIfPossible(launcherDir);

  const std::string arguments = gatherArguments(argc, argv);
  say(line::kArgumentString, arguments.c_str());

  const std::string home = homeDirectory();
  say(line::kHome, home.c_str());
  const LaunchSettings settings = readLaunchSettings(home);
  startClient(launcherDir, arguments, clientVariables(home, settings, launcherDir),
              childDefaults);

  say(line::kFinished);
  return 0;
}

// ---------------------------------------------------------------------------
// The launcher's directory
//
// Two canonical forms meet in this program. Argument zero goes through
// glibc's realpath: it names the program that is running, so every component
// of a good guess exists, and when realpath fails, the path that it had
// resolved so far is left in its buffer. That partial path is what the
// "not exist" line shows, as it always has, and it is never trusted as the
// client's directory. HOME gets `readlink -f` behaviour (real_path.h): it
// may name a directory that is not there yet, which is still taken by its
// name, and a path cut short there would name another directory.

namespace {

bool clientExistsIn(const std::string& dir) {
  std::string path = dir + "/" + kClientName;
  if (!fitsAPath(path.size())) return false;
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// The directory of the running executable, as the kernel names it.
std::optional<std::string> ownExecutableDirectory() {
  char target[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
    say(line::kOwnPathUnreadable);
    return std::nullopt;
  }
  char* slash = std::strrchr(target, '/');
  if (slash == nullptr) return std::nullopt;
  *slash = '\0';
  say(line::kOwnDirectory, target);
  return target;
}

// The directory part of argument zero, canonicalised into `buffer`, of
// PATH_MAX bytes, as far as realpath got. Gives whether the canonical form
// was found.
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

}  // namespace

std::string findLauncherDirectory(const char* argv0) {
  char guess[PATH_MAX] = {};
  const bool canonical = guessLauncherDir(argv0, guess);
  const bool trustedGuess = canonical && nameHasDirectory(argv0);
  if (trustedGuess && clientExistsIn(guess)) return guess;
  say(line::kClientNotInGuess, guess);
  // Without the executable's own directory, an untrusted guess is dropped
  // as well: the client is then looked for as "/korvu".
  if (std::optional<std::string> own = ownExecutableDirectory()) return *own;
  return trustedGuess ? guess : "";
}

// ---------------------------------------------------------------------------
// The arguments

namespace {

// The client's one argument holds at most this many characters, each
// argument's trailing blank included: an argument that would take it beyond
// is left out, and a shorter one after it may still fit.
constexpr size_t kLongestArgumentString = 4095;

}  // namespace

bool argumentHasRefusedCharacter(const char* argument) {
  return std::strpbrk(argument, "\"'`${") != nullptr;
}

std::string gatherArguments(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    const size_t length = std::strlen(argv[i]);
    if (arguments.size() + length + 1 > kLongestArgumentString) {
      say(line::kArgumentTooLong, argv[i]);
    } else if (argumentHasRefusedCharacter(argv[i])) {
      say(line::kArgumentRefused, argv[i]);
    } else {
      arguments += argv[i];
      arguments += ' ';
    }
  }
  return arguments;
}

// ---------------------------------------------------------------------------
// The home directory

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    say(line::kNoHome);
    return std::string();
  }
  if (std::optional<std::string> canonical = canonicalPath(home)) return *canonical;
  // A value too long for a path is left out whole rather than cut into
  // another path: the home then stays empty.
  if (fitsAPath(std::strlen(home))) return home;
  return std::string();
}

// ---------------------------------------------------------------------------
// The client's environment

namespace {

// Six significant digits in general notation; the launcher never sets a
// locale, so the decimal point is always '.'.
std::string scaleFactorText(float scaleFactor) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(scaleFactor));
  return text;
}

}  // namespace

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

// ---------------------------------------------------------------------------
// The client's start and end

namespace {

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

void reportClientStart(const ClientVariables& pairs, const std::string& clientPath,
                       const std::string& arguments) {
  std::string settings;
  for (const auto& pair : pairs) settings += entryFor(pair) + "; ";
  say(line::kClientStart, settings.c_str(), clientPath.c_str(), arguments.c_str());
}

void reportClientEnd(const spawn::ChildEnd& end) {
  if (!end.awaited) {
    say(line::kNoChild);
    return;
  }
  const int status = end.status;
  say(line::kClientAwaited, status);
  if (!WIFEXITED(status)) {
    say(line::kClientEndedAbnormally);
    return;
  }
  say(line::kClientExited);
  const int code = WEXITSTATUS(status);
  if (code != 0)
    say(line::kClientFailed, code);
  else
    say(line::kClientSucceeded, code);
}

}  // namespace

void startClient(const std::string& launcherDir, const std::string& arguments,
                 const ClientVariables& variables, const sigset_t& childDefaults) {
  std::string clientPath = launcherDir + "/" + kClientName;
  reportClientStart(variables, clientPath, arguments);
  clientStarts();

  std::string argumentCopy = arguments;
  char* argv[] = {&clientPath[0], &argumentCopy[0], nullptr};
  std::vector<std::string> entries = composeEnvironment(variables);
  std::vector<char*> envp = pointersTo(entries);
  reportClientEnd(spawn::spawnAndWait(clientPath.c_str(), spawn::Lookup::ExactPath, argv,
                                      envp.data(), childDefaults));
}

}  // namespace launcher

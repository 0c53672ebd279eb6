// Fuzz target for KorvuLauncher: its whole run, from the argument vector, the
// environment (HOME among it) and the launch settings file, with a client
// that does nothing, plus the properties that its argument gathering and its
// path canonicalisation promise. Input format: seed_format.h.

#include "launcher/launch.h"
#include "launcher/real_path.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "seed_format.h"

namespace {

std::string scratch;
std::string startDir;  // the fuzzer's own, for its relative paths

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  check(static_cast<bool>(out), "scratch client written");
  chmod(to.c_str(), 0755);
}

// An argument zero with a directory in it is kept inside the scratch
// directory, so that no client elsewhere on this machine can be started.
std::string confinedArgumentZero(const std::string& text) {
  if (text.find('/') == std::string::npos || text.compare(0, scratch.size(), scratch) == 0)
    return text;
  return scratch + "/" + text;
}

std::string valueOf(const std::vector<std::string>& environment, const char* name) {
  std::string prefix = std::string(name) + "=";
  for (const auto& entry : environment)
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  return std::string();
}

bool hasDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void checkArgumentString(int argc, char** argv) {
  std::string arguments = launcher::gatherArguments(argc, argv);
  check(arguments.size() <= 4095, "argument string within 4095 characters");
  check(!launcher::argumentHasRefusedCharacter(arguments.c_str()), "no refused character accepted");
  check(arguments.empty() || arguments.back() == ' ', "argument string ends with a blank");
}

void checkCanonical(const std::string& path) {
  const std::optional<std::string> found = launcher::canonicalPath(path.c_str());
  if (!found) return;
  const std::string& canonical = *found;
  check(canonical.size() < PATH_MAX, "canonical path fits a path");
  check(!canonical.empty() && canonical[0] == '/', "canonical path is absolute");
  check(canonical == "/" || canonical.back() != '/', "no trailing slash");
  check(canonical.find("//") == std::string::npos, "no empty component");
  std::string slashed = canonical + "/";
  check(slashed.find("/./") == std::string::npos && slashed.find("/../") == std::string::npos,
        "no dot component");
}

void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") +
                        "/korvu-fuzz.XXXXXX";
  check(mkdtemp(&pattern[0]) != nullptr, "scratch directory made");
  scratch = pattern;
  std::atexit(removeScratch);
  char cwd[PATH_MAX];
  check(getcwd(cwd, sizeof cwd) != nullptr, "working directory known");
  startDir = cwd;
  for (const char* dir : {"/install", "/home", "/home/.config", "/elsewhere"})
    check(mkdir((scratch + dir).c_str(), 0755) == 0, "scratch directory made");
  copyFile(FUZZ_CLIENT, scratch + "/install/korvu");
  // Something to canonicalise when argument zero names the launcher there.
  copyFile(FUZZ_CLIENT, scratch + "/install/KorvuLauncher");
  check(symlink("home", (scratch + "/link").c_str()) == 0, "scratch link made");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  seed::Input input = seed::parse(data, size, scratch);
  if (!input.arguments.empty()) input.arguments[0] = confinedArgumentZero(input.arguments[0]);

  std::vector<char*> argv;
  for (auto& argument : input.arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : input.environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  // The settings file, where HOME leads into the scratch directory.
  std::string settingsPath;
  std::string home = valueOf(input.environment, "HOME");
  if (input.hasSettings && home.compare(0, scratch.size(), scratch) == 0 &&
      home.find("..") == std::string::npos && hasDirectory(home + "/.config")) {
    settingsPath = home + "/.config/korvu.conf";
    std::ofstream(settingsPath, std::ios::binary) << input.settings;
  }

  char** inherited = environ;
  environ = envp.data();
  check(chdir(scratch.c_str()) == 0, "into the scratch directory");
  int argc = static_cast<int>(input.arguments.size());
  checkArgumentString(argc, argv.data());
  if (!home.empty()) checkCanonical(home);
  check(launcher::runLauncher(argc, argv.data()) == 0, "the launcher exits with 0");
  check(chdir(startDir.c_str()) == 0, "back in the fuzzer's directory");
  environ = inherited;

  if (!settingsPath.empty()) unlink(settingsPath.c_str());
  return 0;
}

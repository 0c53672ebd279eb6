// Fuzz target for vopen: the argument vector handed to Qt, and the swap of
// the process environment around the opener, from an arbitrary argument
// vector and environment. The opener itself is not started: a fuzzed PATH
// could name any program on this machine. Input format: seed_format.h.

#include "opener/vopen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "seed_format.h"

extern char** environ;

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void checkArgumentsForQt(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  std::vector<char*> forQt = vopen::argumentsForQt(argc, argv.data());
  check(forQt.back() == nullptr, "argument vector ends with a null pointer");
  if (argc == 0) {
    check(forQt.size() == 1, "nothing added to an empty vector");
    return;
  }
  // vopen's own options right after argument zero, then every argument, but
  // for Qt's options that choose a platform, theme or plugin folder or load a
  // library by name, each taken to its harmless twin.
  const std::vector<std::string> ours = {"-platform", "minimal", "-platformtheme", "",
                                         "-platformpluginpath", "", "-style", "fusion"};
  check(forQt.size() == arguments.size() + ours.size() + 1, "only vopen's own options added");
  check(forQt[0] == argv[0], "argument zero first");
  for (size_t i = 0; i < ours.size(); ++i)
    check(forQt[1 + i] == ours[i], "vopen's own options, in order");
  for (size_t i = 1; i < arguments.size(); ++i) {
    const char* argument = argv[i];
    std::string name = std::strncmp(argument, "--", 2) == 0 ? argument + 1 : argument;
    const char* given = forQt[ours.size() + i];
    if (name == "-platform" || name == "-platformtheme" || name == "-platformpluginpath")
      check(std::strcmp(given, "-qwindowtitle") == 0, "a platform option becomes -qwindowtitle");
    else if (name == "-testability")
      check(std::strcmp(given, "-reverse") == 0, "-testability becomes -reverse");
    else
      check(given == argv[i], "every other argument kept, in order");
  }
}

// What putenv makes of the cleaned entries, one after the other: an entry
// replaces the first one of its name in place, or is added at the end; an
// entry without '=' is never handed to putenv, which would remove the
// variable.
std::vector<std::string> expectedTemporary(const std::vector<std::string>& cleaned) {
  std::vector<std::string> environment;
  for (const auto& entry : cleaned) {
    std::string name = nameOf(entry);
    bool sets = entry.find('=') != std::string::npos;
    bool placed = false;
    for (auto it = environment.begin(); it != environment.end();) {
      if (nameOf(*it) != name) {
        ++it;
      } else if (sets && !placed) {
        *it++ = entry;
        placed = true;
      } else {
        ++it;
      }
    }
    if (sets && !placed) environment.push_back(entry);
  }
  return environment;
}

void checkEnvironmentSwap() {
  std::vector<char*> before;
  for (char** entry = environ; *entry != nullptr; ++entry) before.push_back(*entry);

  std::vector<std::string> cleaned = vopen::cleanedEnvironment();
  check(cleaned.size() == before.size(), "one cleaned entry an entry");
  for (size_t i = 0; i < cleaned.size(); ++i) {
    bool library = std::strncmp(before[i], "LD_LIBRARY_PATH=", 16) == 0;
    check(cleaned[i] == (library ? std::string("LD_LIBRARY_PATH=") : std::string(before[i])),
          "only LD_LIBRARY_PATH is emptied, and byte for byte");
  }

  char** remembered = vopen::rememberEnvironment();
  environ = nullptr;
  vopen::fillEnvironment(cleaned);
  std::vector<std::string> temporary;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    temporary.push_back(*entry);
  std::vector<std::string> expected = expectedTemporary(cleaned);
  check(temporary.size() == expected.size(), "the opener's environment has every variable");
  for (size_t i = 0; i < temporary.size(); ++i)
    check(temporary[i] == expected[i], "the opener's environment, in order");

  clearenv();
  environ = remembered;
  for (size_t i = 0; i < before.size(); ++i)
    check(environ[i] == before[i], "the environment is back, entry for entry");
  check(environ[before.size()] == nullptr, "the environment is back, and no more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  seed::Input input = seed::parse(data, size, "/nonexistent");
  std::vector<char*> envp;
  for (auto& entry : input.environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  char** inherited = environ;
  environ = envp.data();
  checkArgumentsForQt(input.arguments);
  checkEnvironmentSwap();
  char** remembered = environ;
  environ = inherited;
  // vopen keeps this list for good; here every input leaves its own.
  delete[] remembered;

  return 0;
}

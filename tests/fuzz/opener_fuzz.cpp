// Fuzz target for vopen: the argument vector handed to Qt, the arguments that
// Qt would leave, and the swap of the process environment around the opener,
// from an arbitrary argument vector and environment. The opener itself is
// not started: a fuzzed PATH could name any program on this machine. Input
// format: seed_format.h.

#include "opener/environment_entries.h"
#include "opener/openers_environment.h"
#include "opener/qt_arguments.h"
#include "opener/qt_start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstdint>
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

std::vector<char*> pointersTo(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  return argv;
}

// Qt gets argument zero and vopen's own options, never the caller's.
void checkArgumentsForQt(std::vector<std::string>& arguments) {
  std::vector<char*> argv = pointersTo(arguments);
  int argc = static_cast<int>(arguments.size());
  std::vector<char*> forQt = vopen::argumentsForQt(argc, argv.data());
  const std::vector<std::string> ours = {"-platform", "minimal", "-style", "fusion"};
  check(forQt.size() == ours.size() + 2, "only vopen's own options");
  check(forQt.back() == nullptr, "argument vector ends with a null pointer");
  check(argc == 0 ? std::strcmp(forQt[0], "vopen") == 0 : forQt[0] == argv[0],
        "argument zero first, or vopen's name for it");
  for (size_t i = 0; i < ours.size(); ++i)
    check(forQt[1 + i] == ours[i], "vopen's own options, in order");
}

// What vopen keeps of the arguments: argument zero, then some of the others
// in their order, of which Qt would take nothing more.
void checkArgumentsLeftByQt(std::vector<std::string>& arguments) {
  std::vector<char*> argv = pointersTo(arguments);
  int argc = static_cast<int>(arguments.size());
  std::vector<char*> left = vopen::argumentsLeftByQt(argc, argv.data());
  check(left.back() == nullptr, "what is left ends with a null pointer");
  if (argc == 0) {
    check(left.size() == 1, "nothing is left of nothing");
    return;
  }
  check(left[0] == argv[0], "argument zero stays");
  size_t next = 1;
  for (size_t i = 1; i + 1 < left.size(); ++i) {
    while (next < arguments.size() && argv[next] != left[i]) ++next;
    check(next < arguments.size(), "what is left are the arguments, in order");
    ++next;
  }
  int leftCount = static_cast<int>(left.size()) - 1;
  std::vector<char*> again = vopen::argumentsLeftByQt(leftCount, left.data());
  check(again == left, "Qt takes nothing out of what it left");
}

// The opener's environment that vopen's own gives: LD_LIBRARY_PATH emptied,
// then the entries as putenv would make them, one after the other: an entry
// replaces the first one of its name in place, or is added at the end; an
// entry without '=' is left out, not taken for the variable's removal.
std::vector<std::string> expectedOpenersEnvironment(const std::vector<char*>& vopens) {
  std::vector<std::string> environment;
  for (const char* own : vopens) {
    const bool library = vopen::entry::isLibraryPath(own);
    const std::string entry = library ? "LD_LIBRARY_PATH=" : own;
    const std::string name = nameOf(entry);
    const bool sets = entry.find('=') != std::string::npos;
    bool placed = false;
    for (auto& existing : environment) {
      if (sets && !placed && nameOf(existing) == name) {
        existing = entry;
        placed = true;
      }
    }
    if (sets && !placed) environment.push_back(entry);
  }
  return environment;
}

// No entry fails to be copied here: the fuzzer's process has memory enough.
void reportNotAdded(const char*) { check(false, "every entry is copied"); }

// The swap as the program makes it: the opener's environment while the
// object lives, vopen's own list back, entry for entry, once it has gone.
void checkEnvironmentSwap() {
  std::vector<char*> before;
  for (char** entry = environ; *entry != nullptr; ++entry) before.push_back(*entry);
  char** vopensOwn = environ;
  const std::vector<std::string> expected = expectedOpenersEnvironment(before);
  {
    vopen::OpenersEnvironment openersEnvironment(reportNotAdded);
    std::vector<std::string> temporary;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      temporary.push_back(*entry);
    check(temporary.size() == expected.size(), "the opener's environment has every variable");
    for (size_t i = 0; i < temporary.size(); ++i)
      check(temporary[i] == expected[i], "the opener's environment, in order and byte for byte");
  }
  check(environ == vopensOwn, "vopen's own list is back");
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

  // The fuzzer's own list, which the C library did not allocate, as vopen's
  // is not.
  char** inherited = environ;
  environ = envp.data();
  checkArgumentsForQt(input.arguments);
  checkArgumentsLeftByQt(input.arguments);
  checkEnvironmentSwap();
  environ = inherited;

  return 0;
}

#include "opener/vopen.h"

#include "opener/messages.h"
#include "opener/openers_environment.h"
#include "opener/qt_arguments.h"
#include "opener/qt_start.h"
#include "spawn/spawn_and_wait.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

extern char** environ;

namespace vopen {

namespace {

const char kOpener[] = "xdg-open";

// Starts the opener through PATH with the URL as its one argument, in the
// environment in place, and waits for it.
spawn::ChildEnd runOpener(const std::string& url, const sigset_t& childDefaults) {
  std::string program = kOpener;
  std::string argument = url;
  char* argv[] = {&program[0], &argument[0], nullptr};
  return spawn::spawnAndWait(kOpener, spawn::Lookup::AlongPath, argv, environ, childDefaults);
}

// Whether the opener succeeded; says how it ended when it did not.
bool reportOutcome(const spawn::ChildEnd& end) {
  if (!end.awaited) {
    std::fputs(line::kNoOpenerStarted, stdout);
    return false;
  }
  if (!WIFEXITED(end.status)) {
    std::fputs(line::kOpenerEndedAbnormally, stdout);
    return false;
  }
  if (WEXITSTATUS(end.status) != 0) {
    std::fputs(line::kOpenerFailed, stdout);
    return false;
  }
  return true;
}

// Success is 1, not 0: callers rely on it.
int exitStatusFor(bool success) { return success ? 1 : 0; }

}  // namespace

int runVopen(int argc, char** argv) {
  // Standard output may be a pipe that nobody reads any more; the URL is to
  // be opened all the same.
  const sigset_t childDefaults = spawn::ignoreBrokenPipes();
  std::vector<char*> forQt = argumentsForQt(argc, argv);
  int countForQt = static_cast<int>(forQt.size()) - 1;
  std::unique_ptr<QApplication> application = startQt(countForQt, forQt.data());

  // Argument zero and the URL, then whatever else Qt left.
  std::vector<char*> left = argumentsLeftByQt(argc, argv);
  const size_t leftCount = left.size() - 1;  // before the closing null pointer
  if (leftCount < 2) return exitStatusFor(false);
  const std::string url = left[1];
  if (url.empty()) return exitStatusFor(true);

  spawn::ChildEnd end;
  {
    OpenersEnvironment openersEnvironment(logEntryNotAdded);
    line::print(stdout, line::kOpenerStart, url.c_str());
    // The log line must come before anything that the opener prints.
    std::fflush(stdout);
    end = runOpener(url, childDefaults);
  }
  return exitStatusFor(reportOutcome(end));
}

}  // namespace vopen

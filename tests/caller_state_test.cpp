// Both programs as desktop launchers, loggers and scripts sometimes start
// them: with an output pipe whose reader has gone, with SIGPIPE or SIGCHLD
// ignored. The child still starts, with the caller's SIGPIPE and a default
// SIGCHLD, and its end is reported as it was.

#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/harness.h"

using harness::Command;
using harness::Record;
using harness::Result;

namespace {

const std::string kLauncherBinary =
    harness::programUnderTest("KORVU_TEST_LAUNCHER", LAUNCHER_BINARY);
const std::string kVopenBinary = harness::programUnderTest("KORVU_TEST_VOPEN", VOPEN_BINARY);
const std::string kUrl = "http://example.org/a";

enum class Program { Launcher, Vopen };

struct CallerCase {
  const char* name;
  Program program;
  std::vector<int> ignored;  // by the caller
  bool deadOutput;           // the program's messages go into a dead pipe
  std::string action;        // the child's STANDIN_ACTION
  int childStatus;           // the child's wait status
};

void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.name; }

// What the launcher writes, run from the installation without settings.
std::string launcherTranscript(const harness::Installation& at, int status) {
  std::string end = "success to create child process,status is " + std::to_string(status) + ".\n";
  if ((status & 0x7f) != 0)
    end += "korvu  exited abnormally.\n";
  else if (status != 0)
    end += "korvu exited normally.\nSomething went wrong while running korvu,exit code is " +
           std::to_string(status >> 8) + ".\n";
  else
    end += "korvu exited normally.\nrun korvu successfully,exit code is 0.\n";
  return "KorvuLauncher started.\ncmd line: \n$HOME = " + at.home + " \nCan't load" + at.home +
         "/.config/korvu.conf\nXTH_HOME=" + at.home + "/.Korvu_Halls; QSG_INFO=1; LD_LIBRARY_PATH=" +
         at.install + "; " + at.install + "/korvu \"\" \n" + end + "KorvuLauncher exit.\n";
}

// What vopen writes, and its exit status.
std::string vopenOutput(int status) {
  std::string out = "cmd=xdg-open \"" + kUrl + "\"\n";
  if ((status & 0x7f) != 0) return out + "system() WIFEXITED(rtn)==false\n";
  if (status != 0) return out + "system() WEXITSTATUS(rtn)!=0\n";
  return out;
}

class CallerState : public ::testing::TestWithParam<CallerCase> {
 protected:
  harness::Installation at{kLauncherBinary, STANDIN_BINARY};
};

TEST_P(CallerState, ChildStartsAndItsEndIsReported) {
  const CallerCase& c = GetParam();
  const bool launcher = c.program == Program::Launcher;
  Command run = launcher ? at.launcher({}) : at.vopen(kVopenBinary, {kUrl});
  run.ignoredSignals = c.ignored;
  if (c.deadOutput) run.deadPipe = launcher ? 2 : 1;
  if (!c.action.empty()) run.env.push_back("STANDIN_ACTION=" + c.action);

  Result result = harness::run(run);

  const std::string child = launcher ? at.install + "/korvu" : at.bin + "/xdg-open";
  ASSERT_TRUE(harness::exists(child + ".record")) << "the child never started\n" << result.err;
  if (launcher) {
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.deadOutput ? "" : launcherTranscript(at, c.childStatus));
  } else {
    EXPECT_TRUE(result.exited(c.childStatus == 0 ? 1 : 0)) << "status " << result.status;
    EXPECT_EQ(result.out, c.deadOutput ? "" : vopenOutput(c.childStatus));
    EXPECT_EQ(result.err, "");
  }
  // The child gets the caller's SIGPIPE back, and SIGCHLD at its default.
  unsigned long long expectedIgnored = 0;
  for (int signal : c.ignored)
    if (signal != SIGCHLD) expectedIgnored |= harness::signalBit(signal);
  Record record = harness::readRecord(child);
  EXPECT_EQ(harness::standardSignals(record.ignored), expectedIgnored);
  EXPECT_EQ(record.blocked, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerState,
    ::testing::Values(
        CallerCase{"LauncherIntoADeadPipe", Program::Launcher, {}, true, "", 0},
        CallerCase{"LauncherIntoADeadPipeWithSigpipeIgnored", Program::Launcher, {SIGPIPE}, true,
                   "", 0},
        CallerCase{"LauncherWithSigchldIgnored", Program::Launcher, {SIGCHLD}, false, "", 0},
        CallerCase{"LauncherWithSigchldIgnoredClientFails", Program::Launcher, {SIGCHLD}, false,
                   "exit:3", 3 << 8},
        CallerCase{"LauncherWithSigchldIgnoredClientKilled", Program::Launcher, {SIGCHLD}, false,
                   "signal:9", 9},
        CallerCase{"LauncherIntoADeadPipeWithSigchldIgnored", Program::Launcher,
                   {SIGCHLD, SIGPIPE}, true, "", 0},
        CallerCase{"VopenIntoADeadPipe", Program::Vopen, {}, true, "", 0},
        CallerCase{"VopenIntoADeadPipeWithSigpipeIgnored", Program::Vopen, {SIGPIPE}, true, "", 0},
        CallerCase{"VopenWithSigchldIgnored", Program::Vopen, {SIGCHLD}, false, "", 0},
        CallerCase{"VopenWithSigchldIgnoredOpenerFails", Program::Vopen, {SIGCHLD}, false,
                   "exit:3", 3 << 8},
        CallerCase{"VopenWithSigchldIgnoredOpenerKilled", Program::Vopen, {SIGCHLD}, false,
                   "signal:9", 9}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

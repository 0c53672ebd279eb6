// The start-and-wait that both programs build on: called here directly, for
// the signal handling around the wait, what the child starts with and how its
// end is told; and through both programs, as desktop launchers, loggers and
// scripts sometimes start them (an output pipe whose reader has gone, SIGPIPE
// or SIGCHLD ignored), and with the start failing on purpose.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "spawn/spawn_and_wait.h"
#include "support/elf.h"
#include "support/files.h"
#include "support/installation.h"
#include "support/launcher_transcript.h"
#include "support/process.h"
#include "support/record.h"
#include "support/vopen_output.h"

using harness::Command;
using harness::Record;
using harness::Result;
using harness::TempDir;

namespace {

using harness::signalBit;

bool sameAction(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

// The signal state of this process, to compare before and after a call.
struct SignalState {
  struct sigaction actions[NSIG] = {};
  sigset_t mask;
  SignalState() {
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, nullptr, &actions[signal]);
    sigprocmask(SIG_SETMASK, nullptr, &mask);
  }
  bool operator==(const SignalState& other) const {
    for (int signal = 1; signal < NSIG; ++signal)
      if (!sameAction(actions[signal], other.actions[signal]) ||
          sigismember(&mask, signal) != sigismember(&other.mask, signal))
        return false;
    return true;
  }
  // Makes it this process's signal state again.
  void restore() const {
    for (int signal = 1; signal < NSIG; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &actions[signal], nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
  }
};

void setDisposition(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(signal, &action, nullptr), 0);
}

class SpawnAndWait : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string child = dir / "child";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  sigset_t noDefaults;
  SignalState before;  // as the test found it, put back at its end

  // Each test starts from signals at their defaults and none blocked,
  // whatever state the suite was started in (a script's background job,
  // nohup and many parents ignore SIGINT, SIGQUIT, SIGHUP or SIGPIPE).
  void SetUp() override {
    harness::copyExecutable(STANDIN_BINARY, child);
    sigemptyset(&noDefaults);
    for (int signal = 1; signal < 32; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) setDisposition(signal, SIG_DFL);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &noDefaults, nullptr), 0);
  }
  void TearDown() override { before.restore(); }

  spawn::ChildEnd start(const std::string& action, const sigset_t& childDefaults) {
    std::vector<std::string> childEnv = env;
    if (!action.empty()) childEnv.push_back("STANDIN_ACTION=" + action);
    std::vector<char*> envp;
    for (auto& entry : childEnv) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::string program = child;
    char* argv[] = {&program[0], nullptr};
    return spawn::spawnAndWait(child.c_str(), spawn::Lookup::ExactPath, argv, envp.data(),
                               childDefaults);
  }
};

struct CallersSignalsCase {
  const char* name;
  std::vector<int> ignored;  // by the caller
  std::vector<int> blocked;  // by the caller
};

void PrintTo(const CallersSignalsCase& c, std::ostream* os) { *os << c.name; }

class SpawnAndWaitWithCallersSignals
    : public SpawnAndWait, public ::testing::WithParamInterface<CallersSignalsCase> {};

// While it waits, the caller ignores SIGINT and SIGQUIT and blocks SIGCHLD,
// as system() does; the child starts with the caller's mask and dispositions,
// SIGCHLD at its default; afterwards everything is as it was.
TEST_P(SpawnAndWaitWithCallersSignals, HandlesSignalsAsSystemDoes) {
  const CallersSignalsCase& c = GetParam();
  unsigned long long ignored = 0, blocked = 0;
  for (int signal : c.ignored) {
    setDisposition(signal, SIG_IGN);
    ignored |= signalBit(signal);
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : c.blocked) {
    sigaddset(&mask, signal);
    blocked |= signalBit(signal);
  }
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, nullptr), 0);
  const SignalState callers;

  spawn::ChildEnd end = start("", noDefaults);

  EXPECT_TRUE(end.awaited);
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(SignalState() == callers) << "the caller's signal state was not put back";
  Record record = harness::readRecord(child);
  EXPECT_EQ(harness::standardSignals(record.ignored), ignored & ~signalBit(SIGCHLD));
  EXPECT_EQ(record.blocked, blocked);
  EXPECT_EQ(harness::standardSignals(record.parentIgnored),
            (ignored & ~signalBit(SIGCHLD)) | signalBit(SIGINT) | signalBit(SIGQUIT));
  EXPECT_EQ(record.parentBlocked, blocked | signalBit(SIGCHLD));
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SpawnAndWaitWithCallersSignals,
    ::testing::Values(CallersSignalsCase{"Defaults", {}, {}},
                      CallersSignalsCase{"InterruptIgnoredAndUserSignalBlocked", {SIGINT}, {SIGUSR1}},
                      CallersSignalsCase{"ChildSignalIgnoredAndBlocked", {SIGCHLD, SIGQUIT}, {SIGCHLD}}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal given back to its default for the child, as the programs do with
// the SIGPIPE that they ignore for themselves.
TEST_F(SpawnAndWait, GivesTheChildItsDefaultsBack) {
  sigset_t caller = spawn::ignoreBrokenPipes();
  EXPECT_TRUE(sigismember(&caller, SIGPIPE)) << "SIGPIPE was at its default before";
  sigset_t again = spawn::ignoreBrokenPipes();
  EXPECT_FALSE(sigismember(&again, SIGPIPE)) << "SIGPIPE, once ignored, is the caller's to keep";
  ASSERT_TRUE(start("", caller).awaited);
  EXPECT_EQ(harness::standardSignals(harness::readRecord(child).ignored), 0u);
  ASSERT_TRUE(start("", noDefaults).awaited);
  EXPECT_EQ(harness::standardSignals(harness::readRecord(child).ignored), signalBit(SIGPIPE));
}

int interruptions = 0;
void countInterruption(int) { ++interruptions; }

// A signal with a handler (no SA_RESTART) interrupts the wait; it is resumed,
// and the child's end is still collected.
TEST_F(SpawnAndWait, ResumesAnInterruptedWait) {
  setDisposition(SIGUSR2, countInterruption);
  interruptions = 0;
  spawn::ChildEnd end = start("signal-parent:" + std::to_string(SIGUSR2), noDefaults);
  EXPECT_EQ(interruptions, 1);
  EXPECT_TRUE(end.awaited);
  EXPECT_EQ(end.status, 0);
}

TEST_F(SpawnAndWait, TellsHowTheChildEnded) {
  struct Case {
    const char* action;
    int status;
  };
  for (const Case& c : {Case{"exit:0", 0}, Case{"exit:3", 3 << 8}, Case{"exit:255", 255 << 8},
                        Case{"signal:9", 9}, Case{"signal:15", 15}}) {
    SCOPED_TRACE(c.action);
    spawn::ChildEnd end = start(c.action, noDefaults);
    EXPECT_TRUE(end.awaited);
    EXPECT_EQ(end.status, c.status);
  }
}

// A program that can't be executed ends its child at once with 127.
TEST_F(SpawnAndWait, ReportsAProgramThatCannotBeExecutedAsExitCode127) {
  for (const std::string spoil : {"missing", "not-executable"}) {
    SCOPED_TRACE(spoil);
    if (spoil == "missing")
      unlink(child.c_str());
    else
      harness::writeFile(child, "no program\n", 0644);
    spawn::ChildEnd end = start("", noDefaults);
    EXPECT_TRUE(end.awaited);
    EXPECT_EQ(end.status, 127 << 8);
  }
}

// Through PATH, as vopen starts xdg-open: the caller's PATH is searched.
TEST_F(SpawnAndWait, FindsTheProgramThroughPath) {
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath != nullptr ? oldPath : "";
  ASSERT_EQ(setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1), 0);
  std::string name = "child";
  char* argv[] = {&name[0], nullptr};
  char* envp[] = {nullptr};
  spawn::ChildEnd end = spawn::spawnAndWait("child", spawn::Lookup::AlongPath, argv, envp, noDefaults);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(end.awaited);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(harness::readRecord(child).argv, std::vector<std::string>{"child"});
}

// Both programs, as their callers leave them: the child still starts, with
// the caller's SIGPIPE and a default SIGCHLD, and its end is reported as it
// was.
const std::string kLauncherBinary = harness::launcherUnderTest();
const std::string kVopenBinary = harness::vopenUnderTest();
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

// Either program, installed beside its stand-in child.
template <typename Case>
class BothPrograms : public ::testing::TestWithParam<Case> {
 protected:
  harness::Installation at;

  Command commandFor(Program program) const {
    return program == Program::Launcher ? at.launcher({}) : at.vopen(kVopenBinary, {kUrl});
  }
};

class CallerState : public BothPrograms<CallerCase> {};

TEST_P(CallerState, ChildStartsAndItsEndIsReported) {
  const CallerCase& c = GetParam();
  const bool launcher = c.program == Program::Launcher;
  Command run = commandFor(c.program);
  run.ignoredSignals = c.ignored;
  if (c.deadOutput) run.deadPipe = launcher ? 2 : 1;
  if (!c.action.empty()) run.env.push_back("STANDIN_ACTION=" + c.action);

  Result result = harness::run(run);

  const std::string child = launcher ? at.clientPath : at.openerPath;
  ASSERT_TRUE(harness::exists(child + ".record")) << "the child never started\n" << result.err;
  if (launcher) {
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              c.deadOutput ? "" : harness::launcherTranscript(at, "", c.childStatus).text());
  } else {
    EXPECT_TRUE(result.exited(c.childStatus == 0 ? 1 : 0)) << "status " << result.status;
    EXPECT_EQ(result.out, c.deadOutput ? "" : harness::vopenOutput(kUrl, c.childStatus));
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

// Every spawn error that means no child was created, and one that is the
// exec's own failure, injected into the start of both programs.
struct SpawnErrorCase {
  const char* name;
  Program program;
  int error;
  std::string end;  // the launcher's report of the client's end, or vopen's output
  int exitStatus;
};

void PrintTo(const SpawnErrorCase& c, std::ostream* os) { *os << c.name; }

class SpawnError : public BothPrograms<SpawnErrorCase> {};

TEST_P(SpawnError, IsReportedAsTheProgramReportsIt) {
  const SpawnErrorCase& c = GetParam();
  const bool launcher = c.program == Program::Launcher;
  // vopen's front passes the preload on to its Qt part, which starts the
  // opener.
  if (!harness::takesPreload(launcher ? kLauncherBinary : harness::qtPartOf(kVopenBinary)))
    GTEST_SKIP() << "statically linked: no failure can be injected";
  Command run = commandFor(c.program);
  harness::injectFaults(run, {"FAULT_SPAWN=" + std::to_string(c.error)});
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(c.exitStatus)) << "status " << result.status;
  if (launcher) {
    harness::LauncherTranscript expected = harness::launcherTranscript(at);
    expected.end = c.end;
    EXPECT_EQ(result.err, expected.text());
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_EQ(result.out, harness::vopenLogLine(kUrl) + c.end);
    EXPECT_EQ(result.err, "");
  }
}

const std::string kClientNotExecuted = harness::exitedWith(127);

INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnError,
    ::testing::Values(
        SpawnErrorCase{"LauncherOutOfProcesses", Program::Launcher, EAGAIN,
                       harness::kNoClientCreated, 0},
        SpawnErrorCase{"LauncherOutOfMemory", Program::Launcher, ENOMEM,
                       harness::kNoClientCreated, 0},
        SpawnErrorCase{"LauncherOutOfSpace", Program::Launcher, ENOSPC,
                       harness::kNoClientCreated, 0},
        SpawnErrorCase{"LauncherClientNotFound", Program::Launcher, ENOENT, kClientNotExecuted, 0},
        SpawnErrorCase{"VopenOutOfProcesses", Program::Vopen, EAGAIN, harness::kNoOpenerStarted, 0},
        SpawnErrorCase{"VopenOutOfMemory", Program::Vopen, ENOMEM, harness::kNoOpenerStarted, 0},
        SpawnErrorCase{"VopenOutOfSpace", Program::Vopen, ENOSPC, harness::kNoOpenerStarted, 0},
        SpawnErrorCase{"VopenOpenerNotFound", Program::Vopen, ENOENT,
                       harness::kOpenerExitedWithACode, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The start-and-wait that both programs build on, called here directly: the
// signal handling around the wait, what the child starts with, and how its
// end is told.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spawn/spawn_and_wait.h"
#include "support/harness.h"

using harness::Record;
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

  void SetUp() override {
    harness::copyExecutable(STANDIN_BINARY, child);
    sigemptyset(&noDefaults);
  }
  void TearDown() override {
    for (int signal = 1; signal < NSIG; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &before.actions[signal], nullptr);
    sigprocmask(SIG_SETMASK, &before.mask, nullptr);
  }

  spawn::ChildEnd start(const std::string& action, const sigset_t& childDefaults) {
    std::vector<std::string> childEnv = env;
    if (!action.empty()) childEnv.push_back("STANDIN_ACTION=" + action);
    std::vector<char*> envp;
    for (auto& entry : childEnv) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::string program = child;
    char* argv[] = {&program[0], nullptr};
    return spawn::spawnAndWait(child.c_str(), false, argv, envp.data(), childDefaults);
  }
};

// While it waits, the caller ignores SIGINT and SIGQUIT and blocks SIGCHLD,
// as system() does; the child starts with the caller's mask and dispositions,
// SIGCHLD at its default; afterwards everything is as it was.
TEST_F(SpawnAndWait, HandlesSignalsAsSystemDoes) {
  struct Case {
    const char* name;
    std::vector<int> ignored;  // by the caller
    std::vector<int> blocked;  // by the caller
  };
  const std::vector<Case> cases = {
      {"Defaults", {}, {}},
      {"InterruptIgnoredAndUserSignalBlocked", {SIGINT}, {SIGUSR1}},
      {"ChildSignalIgnoredAndBlocked", {SIGCHLD, SIGQUIT}, {SIGCHLD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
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
}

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
  spawn::ChildEnd end = spawn::spawnAndWait("child", true, argv, envp, noDefaults);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(end.awaited);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(harness::readRecord(child).argv, std::vector<std::string>{"child"});
}

}  // namespace

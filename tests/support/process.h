// Runs a program as users meet it: with a chosen argument vector (argument
// zero included), environment, working directory and signal state, and
// reads back what it printed.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Command {
  std::string program;              // executed directly, never through PATH
  std::vector<std::string> argv;    // argument zero included
  std::vector<std::string> env;     // the whole environment, NAME=value
  std::string cwd;                  // empty: the test's own
  std::vector<int> ignoredSignals;  // start with these ignored, all others at their defaults
  std::vector<int> blockedSignals;  // start with these blocked
  // 1 or 2: that descriptor is a pipe whose reader has gone, as when the
  // program's output went to a logger that has ended.
  int deadPipe = -1;
  // How standard error is read: a file by default; or a pipe left
  // non-blocking, as a caller that shares it with another program may
  // leave it, read as `errPipe` says.
  struct ErrPipeReader {
    std::chrono::milliseconds firstPause{0};  // before the first read
    size_t chunk = 4096;                      // the most taken at a time
    std::chrono::milliseconds pause{0};       // after each read
    bool atTheEnd = false;  // read only once the program and its children have ended
    // After this long (if not 0), whatever is left is read at once.
    std::chrono::milliseconds slowFor{0};
  };
  std::optional<ErrPipeReader> errPipe;
  bool ownProcessGroup = false;     // leader of a new process group
  // Started under a seccomp filter that refuses execveat with EPERM and
  // allows every other call, execve among them, as a sandbox may start it.
  bool refuseExecveat = false;
  // The limit on the stack's size, in bytes, when not 0: the kernel takes
  // arguments and environment of up to a quarter of it (and 6 MiB at most).
  size_t stackLimit = 0;
  // Called with the child's pid while it runs, before it is awaited.
  std::function<void(pid_t)> whileRunning;
};

struct Result {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
  bool exited(int code) const;
};

Result run(const Command& command);

// PATH, a private XDG_RUNTIME_DIR and the sanitizers' settings: what every
// program under test needs, whatever the test adds.
std::vector<std::string> baseEnvironment();

// The programs to test: the ones that KORVU_TEST_LAUNCHER and KORVU_TEST_VOPEN
// name, when they are set (to test the programs of an installed package),
// else the ones built beside the suite.
std::string launcherUnderTest();
std::string vopenUnderTest();

// Preloads the fault library (faults/faults.c) into the command's program
// and sets each of `faults` ("FAULT_...=value") for it: how a test makes a
// call of the program fail.
void injectFaults(Command& command, const std::vector<std::string>& faults);

// For Command::whileRunning: once the file appears, sends the signal to the
// command's whole process group, as a terminal does to its foreground job.
std::function<void(pid_t)> signalGroupOnceReady(const std::string& readyFile, int signal);

// Environment entries with the named ones left out, in their order.
std::vector<std::string> without(const std::vector<std::string>& env,
                                 const std::vector<std::string>& names);

}  // namespace harness

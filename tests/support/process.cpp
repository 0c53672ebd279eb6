/*
 * Starts a program in a forked child whose descriptors, signal state, limits and environment come
 * entirely from a Command, then collects its wait status and output in a Result. The child never
 * returns into the test: it either execs or leaves with _exit. Standard output goes to a temporary
 * file, and standard error to another file or, when asked for, to a pipe that the parent drains at
 * a chosen pace. The remaining functions build environments, pick the programs to test and prepare
 * Commands before they are run.
 */
#include "support/process.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

constexpr int kTimeoutSeconds = 60;

// The pointers lead into the given strings, so the vector must outlive them unchanged. The closing
// null is what execve takes as the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// _exit skips the exit handlers and the stdio buffers copied from the test process, which would
// otherwise run or be written twice. Once descriptor 2 is redirected, the message lands in the
// Result's err.
[[noreturn]] void failInChild(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  _exit(126);
}

// A pipe for standard error whose end the program gets is non-blocking.
struct ErrPipe {
  // Both ends stay -1 when there is no pipe, which makes run fall back to the file.
  int read = -1;
  int write = -1;
};

ErrPipe nonBlockingPipe() {
  int ends[2];
  ErrPipe errPipe;
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return errPipe;
  }
  errPipe = {ends[0], ends[1]};
  int flags = fcntl(errPipe.write, F_GETFL);
  // The flag belongs to the open pipe end, so the child's dup2 copy on descriptor 2 has it too.
  // The read end is separate and still blocks.
  EXPECT_EQ(fcntl(errPipe.write, F_SETFL, flags | O_NONBLOCK), 0) << std::strerror(errno);
  return errPipe;
}

// Reads the pipe to its end as the reader says.
std::string readErrPipe(int fd, const Command::ErrPipeReader& reader) {
  std::this_thread::sleep_for(reader.firstPause);
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  std::vector<char> buffer(std::max<size_t>(reader.chunk, 65536));
  for (;;) {
    // A slowFor of zero keeps the reader slow to the end. With a chunk of 100 and a slowFor of 200
    // ms, it takes at most 100 bytes per pause for 200 ms, then up to 65536 at a time without
    // pausing.
    const bool slow = reader.slowFor.count() == 0 ||
                      std::chrono::steady_clock::now() - start < reader.slowFor;
    ssize_t length = ::read(fd, buffer.data(), slow ? reader.chunk : buffer.size());
    if (length > 0) {
      text.append(buffer.data(), static_cast<size_t>(length));
      if (slow) std::this_thread::sleep_for(reader.pause);
    } else if (length == 0 || errno != EINTR) {
      return text;
    }
  }
}

#if defined(__x86_64__)
constexpr unsigned kNativeAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// A seccomp filter that refuses execveat with EPERM and allows every other
// call.
int refuseExecveat() {
  // Jump counts are relative to the next instruction. A foreign architecture falls through to the
  // first allow, since its call numbers mean something else; a native execveat falls through to
  // the EPERM return, and any other number skips one ahead to the last allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without this, an unprivileged process may not install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

void redirect(int target, const std::string& path, int flags) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0 || dup2(fd, target) < 0) failInChild(path.c_str());
  close(fd);
}

// Runs in the forked child: the state a user's shell would leave, then exec.
[[noreturn]] void becomeCommand(const Command& command, const std::string& outPath,
                                const std::string& errPath, int errPipe) {
  if (command.ownProcessGroup && setpgid(0, 0) != 0) failInChild("setpgid");
  redirect(0, "/dev/null", O_RDONLY);
  redirect(1, outPath, O_WRONLY | O_CREAT | O_TRUNC);
  if (errPipe >= 0) {
    if (dup2(errPipe, 2) < 0) failInChild("pipe for standard error");
  } else {
    redirect(2, errPath, O_WRONLY | O_CREAT | O_TRUNC);
  }
  // Comes after the redirections, because it also closes the pipe's original descriptors; the copy
  // on 2 remains.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) failInChild("chdir");

  // Replaces the output redirected above. The read end is closed before exec, so the program's
  // very first write already finds no reader.
  if (command.deadPipe >= 0) {
    int ends[2];
    if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], command.deadPipe) < 0)
      failInChild("dead pipe");
    close(ends[1]);
  }

  // Ignored signals and the blocked mask survive execve, so both are set in full here instead of
  // leaking in from the test runner.
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    bool ignored = false;
    for (int chosen : command.ignoredSignals) ignored = ignored || chosen == sig;
    action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : command.blockedSignals) sigaddset(&mask, sig);
  if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) failInChild("sigprocmask");

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = command.env;
  if (command.stackLimit != 0) {
    rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) != 0) failInChild("getrlimit");
    // Only the soft limit changes, capped at the hard one, beyond which setrlimit would fail.
    stack.rlim_cur = std::min<rlim_t>(command.stackLimit, stack.rlim_max);
    if (setrlimit(RLIMIT_STACK, &stack) != 0) failInChild("setrlimit");
  }
  if (command.refuseExecveat && refuseExecveat() != 0) failInChild("seccomp");
  execve(command.program.c_str(), pointersTo(argv).data(), pointersTo(env).data());
  failInChild(command.program.c_str());
}

// Polls every 2 ms. The clock counts whole seconds and must pass the deadline, so the kill comes
// 60 to 61 seconds after the start. The loop then goes on to reap the child, and the status
// returned shows SIGKILL.
int awaitWithDeadline(pid_t pid) {
  time_t deadline = std::time(nullptr) + kTimeoutSeconds;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
    if (std::time(nullptr) > deadline) {
      ADD_FAILURE() << "program still running after " << kTimeoutSeconds << " s; killed";
      kill(pid, SIGKILL);
    }
    usleep(2000);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The inherited settings come last, where they override equal ones in extra: "detect_leaks=0"
// gives "verify_asan_link_order=0:detect_leaks=0".
std::string inheritedOr(const char* name, const std::string& extra) {
  const char* value = std::getenv(name);
  std::string combined = extra;
  if (value != nullptr && *value != '\0') combined += std::string(":") + value;
  return combined;
}
#endif

std::string programUnderTest(const char* variable, const char* built) {
  const char* chosen = std::getenv(variable);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

}  // namespace

// False for any code when a signal ended the program, and also for the status -1 of a run that
// failed.
bool Result::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

Result run(const Command& command) {
  TempDir outputs;
  std::string outPath = outputs / "stdout";
  std::string errPath = outputs / "stderr";
  ErrPipe errPipe;
  if (command.errPipe) errPipe = nonBlockingPipe();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return Result();
  }
  if (pid == 0) becomeCommand(command, outPath, errPath, errPipe.write);
  Result result;
  std::thread slowReader;
  if (errPipe.write >= 0) {
    // While the parent held a write end, the reader would never see the end of the pipe.
    close(errPipe.write);
    // With atTheEnd, nothing is read until the program has ended, so it meets a full pipe once it
    // writes more than the pipe holds.
    if (!command.errPipe->atTheEnd)
      slowReader = std::thread([&] { result.err = readErrPipe(errPipe.read, *command.errPipe); });
  }
  if (command.ownProcessGroup) setpgid(pid, pid);  // also here: no race with whileRunning
  // Runs before the child is reaped, so the pid cannot have passed to another process.
  if (command.whileRunning) command.whileRunning(pid);
  result.status = awaitWithDeadline(pid);
  result.out = readFile(outPath);
  if (slowReader.joinable()) {
    slowReader.join();
  } else if (errPipe.read >= 0) {
    result.err = readErrPipe(errPipe.read, *command.errPipe);
  } else {
    result.err = readFile(errPath);
  }
  if (errPipe.read >= 0) close(errPipe.read);
  return result;
}

std::vector<std::string> baseEnvironment() {
  // Shared by all commands of this test process and removed when it exits.
  static TempDir runtimeDir;  // Qt wants a private runtime directory
  chmod(runtimeDir.path().c_str(), 0700);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtimeDir.path(),
  };
#if defined(__SANITIZE_ADDRESS__)
  // The fault library is preloaded ahead of the sanitizer runtime on purpose.
  env.push_back("ASAN_OPTIONS=" + inheritedOr("ASAN_OPTIONS", "verify_asan_link_order=0"));
  env.push_back("UBSAN_OPTIONS=" +
                inheritedOr("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"));
  const char* leakOptions = std::getenv("LSAN_OPTIONS");
  if (leakOptions != nullptr) env.push_back(std::string("LSAN_OPTIONS=") + leakOptions);
#endif
  return env;
}

std::string launcherUnderTest() { return programUnderTest("KORVU_TEST_LAUNCHER", LAUNCHER_BINARY); }

std::string vopenUnderTest() { return programUnderTest("KORVU_TEST_VOPEN", VOPEN_BINARY); }

// Appends to the environment, so command.env must be assigned before this call, not after.
void injectFaults(Command& command, const std::vector<std::string>& faults) {
  command.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  command.env.insert(command.env.end(), faults.begin(), faults.end());
}

// The negative pid addresses a process group, so the command needs ownProcessGroup. If the file
// never appears, the assertion leaves only this callback, and run still awaits the program.
std::function<void(pid_t)> signalGroupOnceReady(const std::string& readyFile, int signal) {
  return [readyFile, signal](pid_t pid) {
    ASSERT_TRUE(waitForFile(readyFile)) << readyFile << " did not appear";
    kill(-pid, signal);
  };
}

// The "=" is part of the comparison: the name "PATH" drops "PATH=/bin" but keeps "PATHS=1".
// Repeated entries of a name all go.
std::vector<std::string> without(const std::vector<std::string>& env,
                                 const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& entry : env) {
    bool named = false;
    for (const std::string& name : names)
      named = named || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!named) kept.push_back(entry);
  }
  return kept;
}

}  // namespace harness

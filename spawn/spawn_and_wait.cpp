#include "spawn/spawn_and_wait.h"

#include <cerrno>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace spawn {

namespace {

// The wait status of a child that could not execute its program.
constexpr int kExecFailedStatus = 127 << 8;

// glibc's posix_spawn reports a child that could not execute its program as
// an error return after collecting that child. Only these errors mean that no
// child could be created at all; every other one is the exec's own failure.
// (ENOMEM may also come from the exec; it is taken as "no child".)
bool spawnErrorMeansNoChild(int error) {
  return error == EAGAIN || error == ENOMEM || error == ENOSPC;
}

// The parent's side of system()'s signal handling, undone in reverse order
// by the destructor, as far as it was done.
class SignalsAroundTheWait {
 public:
  // Gives false when one of the calls failed.
  bool set() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // An ignored SIGCHLD (or SA_NOCLDWAIT) would make the kernel reap the
    // child itself, and the wait would find nothing to collect.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);

    setInt_ = sigaction(SIGINT, &ignore, &oldInt_) == 0;
    setQuit_ = setInt_ && sigaction(SIGQUIT, &ignore, &oldQuit_) == 0;
    setChild_ = setQuit_ && sigaction(SIGCHLD, &byDefault, &oldChild_) == 0;
    setMask_ = setChild_ && sigprocmask(SIG_BLOCK, &childSignal, &oldMask_) == 0;
    return setMask_;
  }

  ~SignalsAroundTheWait() {
    if (setMask_) sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    if (setChild_) sigaction(SIGCHLD, &oldChild_, nullptr);
    if (setQuit_) sigaction(SIGQUIT, &oldQuit_, nullptr);
    if (setInt_) sigaction(SIGINT, &oldInt_, nullptr);
  }

  const sigset_t& callersMask() const { return oldMask_; }
  bool callerIgnored(int signal) const {
    return (signal == SIGINT ? oldInt_ : oldQuit_).sa_handler == SIG_IGN;
  }

 private:
  struct sigaction oldInt_ = {}, oldQuit_ = {}, oldChild_ = {};
  sigset_t oldMask_ = {};
  bool setInt_ = false, setQuit_ = false, setChild_ = false, setMask_ = false;
};

// The child's signal settings. glibc's posix_spawn (and so its system())
// also sets its two reserved real-time signals, 32 and 33, ignored in the
// child, and sigaddset refuses them, so they can't be given back here.
int setChildSignals(posix_spawnattr_t& attr, const SignalsAroundTheWait& parent,
                    sigset_t defaults) {
  // SIGINT or SIGQUIT that the caller already ignored stays ignored, as with
  // system(). SIGCHLD is at its default already, for the wait: an ignored
  // one would break the child's own waiting as well.
  if (!parent.callerIgnored(SIGINT)) sigaddset(&defaults, SIGINT);
  if (!parent.callerIgnored(SIGQUIT)) sigaddset(&defaults, SIGQUIT);
  int error = posix_spawnattr_setsigmask(&attr, &parent.callersMask());
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (error == 0)
    error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return error;
}

ChildEnd awaitChild(pid_t pid) {
  ChildEnd end;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return end;
  }
  end.awaited = true;
  end.status = status;
  return end;
}

}  // namespace

sigset_t ignoreBrokenPipes() {
  sigset_t defaults;
  sigemptyset(&defaults);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old = {};
  if (sigaction(SIGPIPE, &ignore, &old) == 0 && old.sa_handler != SIG_IGN)
    sigaddset(&defaults, SIGPIPE);
  return defaults;
}

ChildEnd spawnAndWait(const char* program, Lookup lookup, char* const argv[],
                      char* const envp[], const sigset_t& childDefaults) {
  ChildEnd end;
  SignalsAroundTheWait signals;
  posix_spawnattr_t attr;
  if (!signals.set() || posix_spawnattr_init(&attr) != 0) return end;
  if (setChildSignals(attr, signals, childDefaults) != 0) {
    posix_spawnattr_destroy(&attr);
    return end;
  }
  pid_t pid = -1;
  int error = lookup == Lookup::AlongPath ? posix_spawnp(&pid, program, nullptr, &attr, argv, envp)
                         : posix_spawn(&pid, program, nullptr, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);

  if (error == 0) return awaitChild(pid);
  if (spawnErrorMeansNoChild(error)) return end;
  end.awaited = true;
  end.status = kExecFailedStatus;
  return end;
}

}  // namespace spawn

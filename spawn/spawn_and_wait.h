// Starting one program and waiting for its end, without a shell and with the
// signal handling of POSIX system(): what both KorvuLauncher and vopen do
// with their one child.
#pragma once

#include <signal.h>

namespace spawn {

// How the child ended, or that there was none to await.
struct ChildEnd {
  // False when no child could be created, or its end could not be collected.
  bool awaited = false;
  // The wait status, when awaited. A child that could not execute its
  // program ends with exit code 127.
  int status = 0;
};

// A write to a pipe whose reader has gone then fails with EPIPE instead of
// ending the program: the caller's output may be such a pipe, and its
// messages must not stop the run. Gives the signals that children are to get
// back at their defaults (SIGPIPE, unless the caller already ignored it).
sigset_t ignoreBrokenPipes();

// How the program to start is found.
enum class Lookup {
  ExactPath,  // by the path given, as it stands
  AlongPath,  // a bare name along PATH, as a shell finds it
};

// Starts `program` with `argv` and `envp`, found as `lookup` says, and waits for its end as system() does: from just before the
// start until the end has been awaited, SIGINT and SIGQUIT are ignored and
// SIGCHLD is blocked and at its default, and all three are restored
// afterwards; a wait that a signal interrupts is resumed. The child starts
// with the signal mask and the SIGINT and SIGQUIT dispositions that the
// caller had, with SIGCHLD and `childDefaults` at their defaults.
ChildEnd spawnAndWait(const char* program, Lookup lookup, char* const argv[],
                      char* const envp[], const sigset_t& childDefaults);

}  // namespace spawn

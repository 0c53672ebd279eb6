// Runs the real programs as users meet them: in a temporary directory, with a
// chosen argument vector (argument zero included), environment, working
// directory and signal state, and reads back what they printed and what the
// stand-ins recorded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

// A fresh directory below TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
  bool ownProcessGroup = false;     // leader of a new process group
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

// A temporary installation: the launcher with a stand-in client beside it in
// "install", a "home" with an empty ".config", and a stand-in xdg-open in
// "bin".
class Installation {
  TempDir dir_;  // first, since the paths below are made from it

 public:
  Installation(const std::string& launcherBinary, const std::string& standinBinary);
  const std::string& root() const { return dir_.path(); }
  const std::string install, home, bin;

  // The installed launcher, named by its path, with HOME set to the home.
  Command launcher(const std::vector<std::string>& arguments) const;
  // vopen, named by its path, with the stand-in opener first on PATH.
  Command vopen(const std::string& vopenBinary, const std::vector<std::string>& arguments) const;
};

// PATH, a private XDG_RUNTIME_DIR and the sanitizers' settings: what every
// program under test needs, whatever the test adds.
std::vector<std::string> baseEnvironment();

// The program to test: the one that the environment variable names, when it
// is set (to test the programs of an installed package), else the one built
// beside the suite.
std::string programUnderTest(const char* variable, const char* built);

// Whether the program has a dynamic loader that would take a preload library
// (a statically linked one has none).
bool takesPreload(const std::string& program);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
void copyExecutable(const std::string& from, const std::string& to);
// vopen's Qt part, which lies in "<front>.d/vopen".
std::string qtPartOf(const std::string& vopenFront);
// vopen as it is installed: the front as DIR/vopen, the Qt part as
// DIR/vopen.d/vopen.
void copyVopen(const std::string& vopenFront, const std::string& dir);
void makeDirectories(const std::string& path);
bool exists(const std::string& path);
// Waits up to ten seconds for a file to appear.
bool waitForFile(const std::string& path);
// For Command::whileRunning: once the file appears, sends the signal to the
// command's whole process group, as a terminal does to its foreground job.
std::function<void(pid_t)> signalGroupOnceReady(const std::string& readyFile, int signal);

// The shared libraries that the dynamic loader would load for a program or a
// library (its whole closure, as ldd lists them), by the names they are
// looked up with.
std::vector<std::string> neededLibraries(const std::string& file);

// An X server (Xvfb) of the test's own, for as long as the object lives.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty when the server did not start (the test has failed then).
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What a stand-in recorded in "<its path>.record".
struct Record {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::string fds;
  unsigned long long blocked = 0;  // SigBlk
  unsigned long long ignored = 0;  // SigIgn
  // The same of its parent while the stand-in ran (the parent was waiting).
  unsigned long long parentBlocked = 0;
  unsigned long long parentIgnored = 0;
  // Value of the first entry of that name; `found` tells whether there was one.
  std::string value(const std::string& name, bool* found = nullptr) const;
};

// Reads the record; a missing record fails the calling test.
Record readRecord(const std::string& standinPath);

// The signal's bit in a /proc/self/status mask.
unsigned long long signalBit(int signal);

// The mask without glibc's two reserved real-time signals (32 and 33), which
// glibc's posix_spawn sets ignored in every child it starts (its system()
// alike), and which no program can give back to its child.
unsigned long long standardSignals(unsigned long long mask);

// Environment entries with the named ones left out, in their order.
std::vector<std::string> without(const std::vector<std::string>& env,
                                 const std::vector<std::string>& names);

}  // namespace harness

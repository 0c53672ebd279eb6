// What the stand-in (tests/standin) recorded of its run: arguments,
// environment, working directory, open descriptors and signal state.
#pragma once

#include <string>
#include <vector>

namespace harness {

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
  std::vector<std::string> parentMapped;  // each file mapped into the parent, once
  std::vector<std::string> parentOpen;    // what each open descriptor of the parent names
  // Value of the first entry of that name; `found` tells whether there was one.
  std::string value(const std::string& name, bool* found = nullptr) const;
};

// Reads the record; a missing record fails the calling test.
Record readRecord(const std::string& standinPath);

// The signal's bit in a /proc/self/status mask.
unsigned long long signalBit(int signal);

// One mask of a status file such as /proc/PID/status ("SigCgt", say); 0
// where it can't be read.
unsigned long long statusMask(const std::string& statusFile, const std::string& field);

// The mask without glibc's two reserved real-time signals (32 and 33), which
// glibc's posix_spawn sets ignored in every child it starts (its system()
// alike), and which no program can give back to its child.
unsigned long long standardSignals(unsigned long long mask);

}  // namespace harness

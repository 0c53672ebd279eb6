// What KorvuLauncher writes on standard error, built from the parts that a
// test varies, so that every suite compares the launcher's whole output
// byte for byte.
#pragma once

#include "support/installation.h"

#include <string>
#include <utility>
#include <vector>

namespace harness {

using VariablePairs = std::vector<std::pair<std::string, std::string>>;

struct LauncherTranscript {
  std::string locate;            // finding the client's directory
  std::string argumentMessages;  // arguments too long or refused
  std::string arguments;         // the argument string
  std::string homeLines;         // home resolution and the "$HOME = " line
  std::string settingsLines;     // "Can't load..."
  VariablePairs pairs;           // the client's variables, in order
  std::string clientPath;
  std::string end;               // how the client ended

  // The settings file was read and set these variables, which come between
  // QSG_INFO and LD_LIBRARY_PATH.
  void settingsRead(const VariablePairs& variables);
  std::string text() const;
};

// What the launcher of the installation writes when it is started by its
// path, with HOME at the installation's home and no settings file there, and
// the client ends with the wait status.
LauncherTranscript launcherTranscript(const Installation& at, const std::string& arguments = "",
                                      int waitStatus = 0);

// How the launcher reports a client that ended with the wait status, and
// one that could not be created at all.
std::string clientEnd(int waitStatus);
extern const char kNoClientCreated[];
std::string exitedWith(int code);
std::string endedBySignal(int signal);
std::string homeLine(const std::string& home);
std::string cantLoad(const std::string& home);

}  // namespace harness

// What vopen prints on standard output, and what its opener gets, built in
// one place for every suite that compares them.
#pragma once

#include <string>
#include <vector>

namespace harness {

// The line vopen writes before it starts the opener.
std::string vopenLogLine(const std::string& url);
// The line after it, when the opener exited with a code other than 0, ended
// otherwise, or could not be started at all.
extern const char kOpenerExitedWithACode[];
extern const char kOpenerEndedAbnormally[];
extern const char kNoOpenerStarted[];
// All that vopen writes when the opener ended with the wait status.
std::string vopenOutput(const std::string& url, int waitStatus);
// The environment with each LD_LIBRARY_PATH entry cut down to an empty value
// where it stands: what vopen's front hands its Qt part, and the opener.
std::vector<std::string> withLibraryPathEmptied(std::vector<std::string> env);

}  // namespace harness

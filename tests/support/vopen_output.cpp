/*
 * Composes vopen's expected output as its log line plus at most one failure line chosen from the
 * wait status, and blanks library path entries in a copied environment.
 */
#include "support/vopen_output.h"

#include <sys/wait.h>

namespace harness {

const char kOpenerExitedWithACode[] = "system() WEXITSTATUS(rtn)!=0\n";
const char kOpenerEndedAbnormally[] = "system() WIFEXITED(rtn)==false\n";
const char kNoOpenerStarted[] = "system() rtn=-1\n";

std::string vopenLogLine(const std::string& url) { return "cmd=xdg-open \"" + url + "\"\n"; }

std::string vopenOutput(const std::string& url, int waitStatus) {
  const std::string out = vopenLogLine(url);
  // WEXITSTATUS means something only after a normal exit, so this test comes first: status 9 is
  // death by signal 9.
  if (!WIFEXITED(waitStatus)) return out + kOpenerEndedAbnormally;
  if (WEXITSTATUS(waitStatus) != 0) return out + kOpenerExitedWithACode;
  return out;
}

std::vector<std::string> withLibraryPathEmptied(std::vector<std::string> env) {
  for (std::string& entry : env)
    if (entry.compare(0, 16, "LD_LIBRARY_PATH=") == 0) entry = "LD_LIBRARY_PATH=";
  return env;
}

}  // namespace harness

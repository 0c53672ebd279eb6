#include "support/vopen_output.h"

#include <sys/wait.h>

namespace harness {

std::string vopenLogLine(const std::string& url) { return "cmd=xdg-open \"" + url + "\"\n"; }

std::string vopenOutput(const std::string& url, int waitStatus) {
  const std::string out = vopenLogLine(url);
  if (!WIFEXITED(waitStatus)) return out + "system() WIFEXITED(rtn)==false\n";
  if (WEXITSTATUS(waitStatus) != 0) return out + "system() WEXITSTATUS(rtn)!=0\n";
  return out;
}

std::vector<std::string> withLibraryPathEmptied(std::vector<std::string> env) {
  for (std::string& entry : env)
    if (entry.compare(0, 16, "LD_LIBRARY_PATH=") == 0) entry = "LD_LIBRARY_PATH=";
  return env;
}

}  // namespace harness

/*
 * Composes the text that the launcher is expected to print. launcherTranscript() fills in the
 * parts for a run without a settings file, a test changes the parts that its case affects, and
 * text() joins them in their fixed order.
 */
#include "support/launcher_transcript.h"

#include <sys/wait.h>

namespace harness {

const char kNoClientCreated[] = "fork() failed ,can't create child process.\n";

// Needs the first two pairs in place, as launcherTranscript() leaves them, since the insertion
// point is index 2. The "Can't load" line goes, as the file was found.
void LauncherTranscript::settingsRead(const VariablePairs& variables) {
  settingsLines.clear();
  pairs.insert(pairs.begin() + 2, variables.begin(), variables.end());
}

std::string LauncherTranscript::text() const {
  std::string line;
  for (const auto& pair : pairs) line += pair.first + "=" + pair.second + "; ";
  return "KorvuLauncher started.\n" + locate + argumentMessages + "cmd line: " + arguments +
         "\n" + homeLines + settingsLines + line + clientPath + " \"" + arguments + "\" \n" + end +
         "KorvuLauncher exit.\n";
}

LauncherTranscript launcherTranscript(const Installation& at, const std::string& arguments,
                                      int waitStatus) {
  LauncherTranscript t;
  t.arguments = arguments;
  t.homeLines = homeLine(at.home);
  t.settingsLines = cantLoad(at.home);
  t.pairs = {{"XTH_HOME", at.home + "/.Korvu_Halls"},
             {"QSG_INFO", "1"},
             {"LD_LIBRARY_PATH", at.install}};
  t.clientPath = at.clientPath;
  t.end = clientEnd(waitStatus);
  return t;
}

std::string clientEnd(int waitStatus) {
  std::string text =
      "success to create child process,status is " + std::to_string(waitStatus) + ".\n";
  if (!WIFEXITED(waitStatus)) return text + "korvu  exited abnormally.\n";
  text += "korvu exited normally.\n";
  const int code = WEXITSTATUS(waitStatus);
  if (code == 0) return text + "run korvu successfully,exit code is 0.\n";
  return text + "Something went wrong while running korvu,exit code is " +
         std::to_string(code) + ".\n";
}

// A wait status holds the exit code above its low eight bits: code 3 becomes 768, which is also
// the number printed.
std::string exitedWith(int code) { return clientEnd(code << 8); }

// A bare signal number is the status of a process killed without a core dump, so 9 takes the
// abnormal branch.
std::string endedBySignal(int signal) { return clientEnd(signal); }

std::string homeLine(const std::string& home) { return "$HOME = " + home + " \n"; }

std::string cantLoad(const std::string& home) {
  // Avoids a double slash: "/h" and "/h/" both give "/h/.config/korvu.conf", and an empty home
  // gives "/.config/korvu.conf".
  std::string base = (!home.empty() && home.back() == '/') ? home : home + "/";
  return "Can't load" + base + ".config/korvu.conf\n";
}

}  // namespace harness

// Both programs under valgrind's memcheck, over a representative set of
// runs: no invalid access, no use of uninitialised memory and no leak, in
// every build type. What the programs print is still compared.

#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/installation.h"
#include "support/launcher_transcript.h"
#include "support/process.h"
#include "support/vopen_output.h"

using harness::Command;
using harness::Result;

namespace {

// One finished run on two separate channels: `log` holds memcheck's own report, which expectClean
// judges, and `result` holds the program's status and output, which each test compares as if
// valgrind weren't there.
struct Memcheck {
  Result result;
  std::string log;
};

// Runs the command's program under memcheck; argument zero becomes the
// program's path, as valgrind starts it so.
Memcheck underMemcheck(const Command& command, const std::string& logPath) {
  // A copy, so that the environment and the other settings of the caller's command carry over;
  // just the program and its arguments change.
  Command run = command;
  run.program = VALGRIND_BINARY;
  // A memcheck error turns the exit status into 99, which no case here expects; otherwise the
  // program's own status comes through. The log goes to a file because the tests compare standard
  // error too. Without --trace-children, a program that is started by exec runs outside memcheck.
  run.argv = {"valgrind",
              "--tool=memcheck",
              "--error-exitcode=99",
              "--track-origins=yes",
              "--leak-check=full",
              "--show-leak-kinds=definite,indirect",
              "--errors-for-leak-kinds=definite,indirect",
              "--log-file=" + logPath,
              command.program};
  // Skips argument zero, so `command.argv` must hold at least one entry.
  run.argv.insert(run.argv.end(), command.argv.begin() + 1, command.argv.end());
  Memcheck checked;
  checked.result = harness::run(run);
  checked.log = harness::readFile(logPath);
  return checked;
}

void expectClean(const Memcheck& checked) {
  // The summary line has to be there, so an empty or cut-off log fails as well.
  EXPECT_NE(checked.log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos)
      << checked.log;
  // Matches a loss record ("... are definitely lost in loss record 1 of 2") but not the leak
  // summary's "definitely lost: 0 bytes in 0 blocks", which may stand in a good log.
  EXPECT_EQ(checked.log.find("definitely lost in"), std::string::npos) << checked.log;
}

class Memchecked : public ::testing::Test {
 protected:
  // Must stay the first member: `bin` binds to a part of it and `logPath` calls its root(), and
  // members are initialised in the order of their declaration.
  harness::Installation installed;
  const std::string& bin = installed.bin;
  const std::string logPath = installed.root() + "/memcheck.log";

  Command launcher(const std::vector<std::string>& arguments) const {
    return installed.launcher(arguments);
  }

  // vopen's Qt part, as its front starts it: with LD_LIBRARY_PATH emptied.
  // The front itself is statically linked, and memcheck can't follow the
  // static C library's own start-up; it is a few checked libc calls.
  Command vopen(const std::vector<std::string>& arguments) const {
    Command command = installed.vopen(harness::qtPartOf(harness::vopenUnderTest()), arguments);
    command.env.push_back("LD_LIBRARY_PATH=");
    return command;
  }
};

struct LauncherCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* settings;       // nullptr: no settings file
  const char* clientAction;   // STANDIN_ACTION
  bool withoutHome;
  // Encoded as waitpid gives it: an exit code sits in the second byte (3 << 8 is 768, exit code
  // 3), a killing signal in the low bits (9 is SIGKILL).
  int clientStatus;           // the client's wait status
};

// GoogleTest finds this by argument type and names the case in its messages, instead of dumping
// the struct's bytes.
void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class LauncherUnderMemcheck : public Memchecked,
                              public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherUnderMemcheck, RunsClean) {
  const LauncherCase& c = GetParam();
  if (c.settings != nullptr) harness::writeFile(installed.settingsPath, c.settings);
  Command command = launcher(c.arguments);
  if (c.clientAction != nullptr)
    command.env.push_back(std::string("STANDIN_ACTION=") + c.clientAction);
  if (c.withoutHome) command.env = harness::without(command.env, {"HOME"});
  Memcheck checked = underMemcheck(command, logPath);
  expectClean(checked);
  // The launcher ends with 0 however its client ended; the client's end shows up in the text on
  // standard error.
  EXPECT_TRUE(checked.result.exited(0));
  EXPECT_EQ(checked.result.out, "");
  const std::string& err = checked.result.err;
  // Just the first line and the ending are compared; what the launcher says in between about
  // settings or arguments is left open.
  EXPECT_EQ(err.rfind("KorvuLauncher started.\n", 0), 0u) << err;
  std::string ending = harness::clientEnd(c.clientStatus) + "KorvuLauncher exit.\n";
  // Has to stop the test here: with a shorter `err` the unsigned subtraction below would wrap
  // round to a huge offset and substr would throw.
  ASSERT_GE(err.size(), ending.size()) << err;
  EXPECT_EQ(err.substr(err.size() - ending.size()), ending) << err;
}

const std::string kLongArgument(5000, 'x');

// The broken settings hold an unclosed section header, a line without '=' and a line that is
// nothing but '='. Each case's name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, LauncherUnderMemcheck,
    ::testing::Values(
        LauncherCase{"AllSettings",
                     {"--room", "team"},
                     "[General]\nQSG_RENDER_LOOP = threaded\nenableQmlCache = no\n"
                     "scaleFactor = 1.5 ; panel\n",
                     nullptr, false, 0},
        LauncherCase{"RefusedAndLongArgumentsWithoutHome",
                     {"a$b", kLongArgument, "{x}", "fine"}, nullptr, nullptr, true, 0},
        LauncherCase{"BrokenSettingsAndAFailingClient", {"x"}, "[General\nfast please\n=\n",
                     "exit:3", false, 3 << 8},
        LauncherCase{"ClientKilled", {}, nullptr, "signal:9", false, 9}),
    [](const ::testing::TestParamInfo<LauncherCase>& info) { return info.param.name; });

TEST_F(Memchecked, LauncherWithoutItsClientOrAUsableHome) {
  // Mode 0644 leaves the file without an execute bit, so starting it fails, for root too.
  harness::writeFile(installed.clientPath, "not a program", 0644);
  Command command = launcher({"a"});
  // The old entry goes first, as a lookup would otherwise find it before the new one. At 5001
  // bytes the new path is beyond Linux's PATH_MAX of 4096, so no file below it can be opened.
  command.env = harness::without(command.env, {"HOME"});
  command.env.push_back("HOME=" + std::string(5001, 'h'));
  Memcheck checked = underMemcheck(command, logPath);
  expectClean(checked);
  EXPECT_TRUE(checked.result.exited(0));
  // A client that can't be started is reported as one that exited with 127, while the launcher
  // itself still ends with 0.
  EXPECT_NE(checked.result.err.find(harness::exitedWith(127)), std::string::npos)
      << checked.result.err;
}

struct VopenCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* openerAction;  // STANDIN_ACTION; "missing": no opener at all
  // Runs against the usual sense: 1 where the URL was opened, 0 where the opener failed or there
  // was no argument. An empty URL gives 1 as well, with nothing printed.
  int exitStatus;
  std::string out;
};

void PrintTo(const VopenCase& c, std::ostream* os) { *os << c.name; }

class VopenUnderMemcheck : public Memchecked, public ::testing::WithParamInterface<VopenCase> {};

TEST_P(VopenUnderMemcheck, RunsClean) {
  const VopenCase& c = GetParam();
  Command command = vopen(c.arguments);
  // Compared as a std::string, since == on two `const char*` would compare addresses.
  if (c.openerAction != nullptr && std::string(c.openerAction) == "missing") {
    unlink(installed.openerPath.c_str());
    // Relies on PATH being the first entry of the environment. Narrowed to `bin`, it leaves no
    // other xdg-open to be found.
    command.env.front() = "PATH=" + bin;
  } else if (c.openerAction != nullptr)
    command.env.push_back(std::string("STANDIN_ACTION=") + c.openerAction);
  // Awkward entries in every case, for the code that handles the environment: a name given twice,
  // and a value whose last byte is not valid UTF-8. Memcheck alone judges them here; the values
  // that the opener receives are not compared.
  command.env.push_back("DUPLICATE=first");
  command.env.push_back("DUPLICATE=second");
  command.env.push_back("LATIN1=caf\xe9");
  Memcheck checked = underMemcheck(command, logPath);
  expectClean(checked);
  EXPECT_TRUE(checked.result.exited(c.exitStatus)) << checked.result.status;
  EXPECT_EQ(checked.result.out, c.out);
  EXPECT_EQ(checked.result.err, "");
}

// A missing opener is expected to print the same line as one that exits with a code, whereas one
// killed by a signal has a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Runs, VopenUnderMemcheck,
    ::testing::Values(
        VopenCase{"Opened", {"https://example.org/a b?c=$d"}, nullptr, 1,
                  harness::vopenLogLine("https://example.org/a b?c=$d")},
        VopenCase{"QtOptionTakenOut", {"-reverse", "http://x/"}, nullptr, 1,
                  harness::vopenLogLine("http://x/")},
        VopenCase{"OpenerFails", {"http://x/"}, "exit:4", 0,
                  harness::vopenLogLine("http://x/") + harness::kOpenerExitedWithACode},
        VopenCase{"OpenerKilled", {"http://x/"}, "signal:15", 0,
                  harness::vopenLogLine("http://x/") + harness::kOpenerEndedAbnormally},
        VopenCase{"NoOpener", {"http://x/"}, "missing", 0,
                  harness::vopenLogLine("http://x/") + harness::kOpenerExitedWithACode},
        VopenCase{"NoArgument", {}, nullptr, 0, ""},
        VopenCase{"EmptyUrl", {""}, nullptr, 1, ""}),
    [](const ::testing::TestParamInfo<VopenCase>& info) { return info.param.name; });

}  // namespace

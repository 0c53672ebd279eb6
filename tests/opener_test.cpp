// vopen as users meet it: the real binary with a recording stand-in
// `xdg-open` first on PATH, its output compared byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.h"

using harness::Command;
using harness::Record;
using harness::Result;
using harness::TempDir;

namespace {

const std::string kVopenBinary = harness::programUnderTest("KORVU_TEST_VOPEN", VOPEN_BINARY);

const std::string kExitCodeNotZero = "system() WEXITSTATUS(rtn)!=0\n";
const std::string kEndedBySignal = "system() WIFEXITED(rtn)==false\n";
const std::string kNoChild = "system() rtn=-1\n";

const std::string kUrl = "http://example.org/a";

std::string logLine(const std::string& url) { return "cmd=xdg-open \"" + url + "\"\n"; }

// Entries of a NUL-separated file, as the fault library records them.
std::vector<std::string> entriesOf(const std::string& text) {
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

class Vopen : public ::testing::Test {
 protected:
  TempDir root;
  const std::string bin = root / "bin";
  const std::string opener = bin + "/xdg-open";

  void SetUp() override {
    harness::makeDirectories(bin);
    harness::copyExecutable(STANDIN_BINARY, opener);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = harness::baseEnvironment();
    env.front() = "PATH=" + bin + ":/usr/bin:/bin";
    return env;
  }

  Command command(const std::vector<std::string>& arguments) const {
    Command command;
    command.program = kVopenBinary;
    command.argv = {"vopen"};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.env = environment();
    command.cwd = root.path();
    return command;
  }

  bool openerStarted() const { return harness::exists(opener + ".record"); }
};

struct OutcomeCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string action;  // the stand-in's STANDIN_ACTION, or how the opener is spoiled
  int exitStatus;
  std::string out;
  bool started;        // whether the opener ran
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class VopenOutcome : public Vopen, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(VopenOutcome, ReportsThroughItsExitStatus) {
  const OutcomeCase& c = GetParam();
  Command run = command(c.arguments);
  if (c.action == "missing" || c.action == "not-executable") {
    run.env.front() = "PATH=" + bin;  // no other xdg-open along the way
    if (c.action == "missing")
      unlink(opener.c_str());
    else
      chmod(opener.c_str(), 0644);
  } else if (!c.action.empty()) {
    run.env.push_back("STANDIN_ACTION=" + c.action);
  }
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(c.exitStatus)) << "status " << result.status;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(openerStarted(), c.started);
  if (c.started) {
    EXPECT_EQ(harness::readRecord(opener).argv, (std::vector<std::string>{"xdg-open", kUrl}));
  }
}


INSTANTIATE_TEST_SUITE_P(
    Cases, VopenOutcome,
    ::testing::Values(
        OutcomeCase{"NoArgument", {}, "", 0, "", false},
        OutcomeCase{"OnlyQtOptions", {"-reverse"}, "", 0, "", false},
        OutcomeCase{"EmptyUrl", {""}, "", 1, "", false},
        OutcomeCase{"Opened", {kUrl}, "", 1, logLine(kUrl), true},
        OutcomeCase{"QtOptionTakenOut", {"-reverse", kUrl}, "", 1, logLine(kUrl), true},
        OutcomeCase{"SecondArgumentIgnored", {kUrl, "http://other.example"}, "", 1, logLine(kUrl),
                    true},
        OutcomeCase{"OpenerExits4", {kUrl}, "exit:4", 0, logLine(kUrl) + kExitCodeNotZero, true},
        OutcomeCase{"OpenerKilled", {kUrl}, "signal:9", 0, logLine(kUrl) + kEndedBySignal, true},
        OutcomeCase{"OpenerMissing", {kUrl}, "missing", 0, logLine(kUrl) + kExitCodeNotZero,
                    false},
        OutcomeCase{"OpenerNotExecutable", {kUrl}, "not-executable", 0,
                    logLine(kUrl) + kExitCodeNotZero, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The URL goes to the opener as one argument, byte for byte, and the log line
// shows it unchanged.
TEST_F(Vopen, HandsTheUrlOnByteForByte) {
  const std::vector<std::string> urls = {
      "http://example.org/a b",
      "http://example.org/?q=\"quoted\"&r='single'",
      "http://example.org/$HOME/${PATH}",
      "http://example.org/`id`",
      "http://example.org/back\\slash",
      "http://example.org/caf\xc3\xa9",
      "http://example.org/latin1-\xe9-byte",
      "-not-an-option",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    unlink((opener + ".record").c_str());
    Result result = harness::run(command({url}));
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    EXPECT_EQ(result.out, logLine(url));
    EXPECT_EQ(harness::readRecord(opener).argv, (std::vector<std::string>{"xdg-open", url}));
  }
}

// The log line is out before the opener prints anything of its own.
TEST_F(Vopen, LogLineComesBeforeTheOpenersOutput) {
  Command run = command({kUrl});
  run.env.push_back("STANDIN_REPORT=1");
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out.substr(0, logLine(kUrl).size()), logLine(kUrl));
  EXPECT_NE(result.out.find("[stand-in xdg-open]", logLine(kUrl).size()), std::string::npos)
      << result.out;
}

struct EnvironmentCase {
  const char* name;
  std::vector<std::string> inherited;  // added after the base environment
  std::vector<std::string> opener;     // what the opener gets in their place
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class VopenEnvironment : public Vopen, public ::testing::WithParamInterface<EnvironmentCase> {};

// The opener sees LD_LIBRARY_PATH empty and every other variable unchanged,
// and once it has ended vopen's own environment is exactly as it was.
TEST_P(VopenEnvironment, EmptiesOnlyTheLibraryPath) {
  const EnvironmentCase& c = GetParam();
  const std::string atExit = root / "environment-at-exit";
  Command run = command({kUrl});
  run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  run.env.push_back("FAULT_RECORD_ENV_AT_EXIT=" + atExit);
  const std::vector<std::string> before = run.env;
  run.env.insert(run.env.end(), c.inherited.begin(), c.inherited.end());

  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl));
  EXPECT_EQ(result.err, "");

  std::vector<std::string> expected = before;
  expected.insert(expected.end(), c.opener.begin(), c.opener.end());
  EXPECT_EQ(harness::readRecord(opener).env, expected);
  EXPECT_EQ(entriesOf(harness::readFile(atExit)), run.env) << "environment not restored";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VopenEnvironment,
    ::testing::Values(
        EnvironmentCase{"Absent", {"OTHER=1"}, {"OTHER=1"}},
        EnvironmentCase{"ListOfDirectories",
                        {"A=1", "LD_LIBRARY_PATH=/opt/korvu:/opt/korvu/lib", "B=2"},
                        {"A=1", "LD_LIBRARY_PATH=", "B=2"}},
        EnvironmentCase{"AlreadyEmpty", {"LD_LIBRARY_PATH="}, {"LD_LIBRARY_PATH="}},
        EnvironmentCase{"LineBreakInValue",
                        {"LD_LIBRARY_PATH=/opt/a\n/opt/b"},
                        {"LD_LIBRARY_PATH="}},
        EnvironmentCase{"SimilarNamesLeftAlone",
                        {"LD_LIBRARY_PATHS=/x", "XLD_LIBRARY_PATH=/y", "ld_library_path=/z",
                         "LD_LIBRARY_PATH_64=/w"},
                        {"LD_LIBRARY_PATHS=/x", "XLD_LIBRARY_PATH=/y", "ld_library_path=/z",
                         "LD_LIBRARY_PATH_64=/w"}},
        // A variable given twice reaches the opener once, with the later value.
        EnvironmentCase{"PresentTwice",
                        {"LD_LIBRARY_PATH=/a", "TWICE=first", "MID=m", "TWICE=second",
                         "LD_LIBRARY_PATH=/b"},
                        {"LD_LIBRARY_PATH=", "TWICE=second", "MID=m"}},
        EnvironmentCase{"BytesThatAreNotUtf8",
                        {"LATIN1_PATH=/home/r\xe9mi", "LD_LIBRARY_PATH=/opt/\xff"},
                        {"LATIN1_PATH=/home/r\xe9mi", "LD_LIBRARY_PATH="}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vopen, OpenerStartsWithTheSignalStateVopenHad) {
  {
    Result result = harness::run(command({kUrl}));
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    Record record = harness::readRecord(opener);
    EXPECT_EQ(harness::standardSignals(record.ignored), 0u) << "SIGINT or SIGQUIT left ignored";
    EXPECT_EQ(record.blocked, 0u) << "SIGCHLD left blocked";
  }
  {
    Command run = command({kUrl});
    run.ignoreSigint = true;
    run.blockedSignals = {SIGUSR1};
    Result result = harness::run(run);
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    Record record = harness::readRecord(opener);
    EXPECT_EQ(harness::standardSignals(record.ignored), harness::signalBit(SIGINT));
    EXPECT_EQ(record.blocked, harness::signalBit(SIGUSR1));
  }
}

// An interrupt typed at the terminal reaches the whole foreground group:
// the opener takes it, vopen waits on and reports.
TEST_F(Vopen, InterruptEndsTheOpenerButNotVopen) {
  Command run = command({kUrl});
  run.env.push_back("STANDIN_ACTION=wait");
  run.ownProcessGroup = true;
  run.whileRunning = harness::signalGroupOnceReady(opener + ".ready", SIGINT);
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(0)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl) + kEndedBySignal);
  EXPECT_EQ(result.err, "");
}

TEST_F(Vopen, GoesOnWhenAnEntryCannotBeAdded) {
  Command run = command({kUrl});
  run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  run.env.push_back("FAULT_PUTENV=REFUSED=");
  run.env.push_back("BEFORE=1");
  run.env.push_back("REFUSED=it's me");
  run.env.push_back("AFTER=2");
  run.env.push_back("LD_LIBRARY_PATH=/opt/korvu");
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl));
  EXPECT_EQ(result.err, "\"putenv failed for 'REFUSED=it's me'\"\n");
  std::vector<std::string> expected = harness::without(run.env, {"REFUSED"});
  expected.back() = "LD_LIBRARY_PATH=";
  EXPECT_EQ(harness::readRecord(opener).env, expected);
}

TEST_F(Vopen, ReportsAnOpenerThatCannotBeCreated) {
  const std::string atExit = root / "environment-at-exit";
  Command run = command({kUrl});
  run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  run.env.push_back("FAULT_SPAWN=11");  // EAGAIN: the process limit is reached
  run.env.push_back("FAULT_RECORD_ENV_AT_EXIT=" + atExit);
  run.env.push_back("LD_LIBRARY_PATH=/opt/korvu");
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(0)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl) + kNoChild);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(openerStarted());
  EXPECT_EQ(entriesOf(harness::readFile(atExit)), run.env) << "environment not restored";
}

// With the desktop's real xdg-open (xdg-utils): with no desktop session it
// hands the URL to $BROWSER, which must see LD_LIBRARY_PATH empty.
TEST_F(Vopen, RealXdgOpenStartsTheBrowserWithoutTheLibraryPath) {
  ASSERT_TRUE(harness::exists("/usr/bin/xdg-open")) << "xdg-utils is not installed";
  const std::string browser = bin + "/browser";
  harness::copyExecutable(STANDIN_BINARY, browser);
  unlink(opener.c_str());
  Command run = command({kUrl});
  run.env.front() = "PATH=/usr/bin:/bin";
  run.env.push_back("BROWSER=" + browser);
  run.env.push_back("LD_LIBRARY_PATH=/opt/korvu");
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl));
  Record record = harness::readRecord(browser);
  EXPECT_EQ(record.argv, (std::vector<std::string>{browser, kUrl}));
  bool found = false;
  EXPECT_EQ(record.value("LD_LIBRARY_PATH", &found), "");
  EXPECT_TRUE(found) << "LD_LIBRARY_PATH must be present, with an empty value";
}

// The path that users' desktops take: a real X server named by DISPLAY, on
// which Qt's default platform (xcb) connects.
TEST_F(Vopen, OpensWithARealDisplay) {
  ASSERT_TRUE(harness::exists("/usr/bin/Xvfb")) << "xvfb is not installed";
  int displayPipe[2];
  ASSERT_EQ(pipe(displayPipe), 0);
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    close(displayPipe[0]);
    if (dup2(displayPipe[1], 3) < 0) _exit(126);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
          "640x480x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(displayPipe[1]);
  std::string display;
  char c;
  while (read(displayPipe[0], &c, 1) == 1 && c != '\n') display += c;
  close(displayPipe[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  Command run = command({"-reverse", kUrl});
  run.env.push_back("DISPLAY=:" + display);
  Result result = harness::run(run);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, logLine(kUrl));
  EXPECT_EQ(result.err, "");
  Record record = harness::readRecord(opener);
  EXPECT_EQ(record.argv, (std::vector<std::string>{"xdg-open", kUrl}));
  EXPECT_EQ(record.value("DISPLAY"), ":" + display);
}

// Without any display, vopen must not abort in Qt's platform set-up.
TEST_F(Vopen, RunsWithoutADisplay) {
  const std::vector<std::vector<std::string>> settings = {
      {}, {"DISPLAY="}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}};
  for (const std::vector<std::string>& empty : settings) {
    SCOPED_TRACE(::testing::PrintToString(empty));
    Command run = command({kUrl});
    run.env.insert(run.env.end(), empty.begin(), empty.end());
    Result result = harness::run(run);
    EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, logLine(kUrl));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(harness::readRecord(opener).env, run.env) << "the opener's environment changed";
  }
}

// A platform that the user names is theirs: vopen does not swap it for one
// that needs no display, so X11 without a display fails as Qt lets it fail.
TEST_F(Vopen, KeepsThePlatformTheUserNames) {
  for (const std::vector<std::string>& choice :
       {std::vector<std::string>{"-platform", "xcb"}, std::vector<std::string>{"QT_QPA_PLATFORM=xcb"}}) {
    SCOPED_TRACE(choice.front());
    Command run = command({kUrl});
    if (choice.size() == 2)
      run.argv.insert(run.argv.begin() + 1, choice.begin(), choice.end());
    else
      run.env.push_back(choice.front());
    Result result = harness::run(run);
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGABRT)
        << "status " << result.status;
    EXPECT_NE(result.err.find("could not connect to display"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(openerStarted());
  }
}

}  // namespace

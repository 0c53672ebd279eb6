// vopen as users meet it: the real binary with a recording stand-in
// `xdg-open` first on PATH, its output compared byte for byte.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fuzz_seed.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/record.h"
#include "support/vopen_output.h"

using harness::Command;
using harness::Record;
using harness::Result;
using harness::kNoOpenerStarted;
using harness::kOpenerEndedAbnormally;
using harness::kOpenerExitedWithACode;
using harness::vopenLogLine;
using harness::withLibraryPathEmptied;

namespace {

const std::string kVopenBinary = harness::vopenUnderTest();
const std::string kUrl = "http://example.org/a";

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

// Every run of vopen in this suite is also a seed for its fuzz target.
Result runVopen(const Command& command) { return harness::runAndSeed(command, "opener"); }

class Vopen : public ::testing::Test {
 protected:
  const harness::Installation installed{LAUNCHER_BINARY, STANDIN_BINARY};
  const std::string& bin = installed.bin;
  const std::string& opener = installed.openerPath;

  // vopen by its bare name, as a shell finds it, from the installation's root.
  Command command(const std::vector<std::string>& arguments) const {
    Command command = installed.vopen(kVopenBinary, arguments);
    command.argv[0] = "vopen";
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
  Result result = runVopen(run);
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
        OutcomeCase{"Opened", {kUrl}, "", 1, vopenLogLine(kUrl), true},
        OutcomeCase{"QtOptionTakenOut", {"-reverse", kUrl}, "", 1, vopenLogLine(kUrl), true},
        OutcomeCase{"SecondArgumentIgnored", {kUrl, "http://other.example"}, "", 1,
                    vopenLogLine(kUrl), true},
        OutcomeCase{"OpenerExits1", {kUrl}, "exit:1", 0,
                    vopenLogLine(kUrl) + kOpenerExitedWithACode, true},
        OutcomeCase{"OpenerExits4", {kUrl}, "exit:4", 0,
                    vopenLogLine(kUrl) + kOpenerExitedWithACode, true},
        OutcomeCase{"OpenerKilled", {kUrl}, "signal:9", 0,
                    vopenLogLine(kUrl) + kOpenerEndedAbnormally, true},
        OutcomeCase{"OpenerMissing", {kUrl}, "missing", 0,
                    vopenLogLine(kUrl) + kOpenerExitedWithACode, false},
        OutcomeCase{"OpenerNotExecutable", {kUrl}, "not-executable", 0,
                    vopenLogLine(kUrl) + kOpenerExitedWithACode, false}),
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
    Result result = runVopen(command({url}));
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    EXPECT_EQ(result.out, vopenLogLine(url));
    EXPECT_EQ(harness::readRecord(opener).argv, (std::vector<std::string>{"xdg-open", url}));
  }
}

// The log line is out before the opener prints anything of its own.
TEST_F(Vopen, LogLineComesBeforeTheOpenersOutput) {
  Command run = command({kUrl});
  run.env.push_back("STANDIN_REPORT=1");
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out.substr(0, vopenLogLine(kUrl).size()), vopenLogLine(kUrl));
  EXPECT_NE(result.out.find("[stand-in xdg-open]", vopenLogLine(kUrl).size()), std::string::npos)
      << result.out;
}

struct EnvironmentCase {
  const char* name;
  std::vector<std::string> inherited;  // added after the base environment
  std::vector<std::string> opener;     // what the opener gets in their place
  // NAME=value that a library sets with setenv as vopen is loaded, which
  // leaves the environment's list in memory that putenv may move or free.
  std::string setOnLoad = "";
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class VopenEnvironment : public Vopen, public ::testing::WithParamInterface<EnvironmentCase> {};

// The opener sees LD_LIBRARY_PATH empty and every other variable unchanged,
// and once it has ended vopen's own environment is exactly as it was.
TEST_P(VopenEnvironment, EmptiesOnlyTheLibraryPath) {
  const EnvironmentCase& c = GetParam();
  const std::string atExit = installed / "environment-at-exit";
  Command run = command({kUrl});
  run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  run.env.push_back("FAULT_RECORD_ENV_AT_EXIT=" + atExit);
  if (!c.setOnLoad.empty()) run.env.push_back("FAULT_SETENV_ON_LOAD=" + c.setOnLoad);
  const std::vector<std::string> before = run.env;
  run.env.insert(run.env.end(), c.inherited.begin(), c.inherited.end());

  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, vopenLogLine(kUrl));
  EXPECT_EQ(result.err, "");

  std::vector<std::string> expected = before;
  expected.insert(expected.end(), c.opener.begin(), c.opener.end());
  // vopen's Qt part gets the environment with LD_LIBRARY_PATH already empty,
  // and leaves it so.
  std::vector<std::string> restored = withLibraryPathEmptied(run.env);
  if (!c.setOnLoad.empty()) {
    expected.push_back(c.setOnLoad);
    restored.push_back(c.setOnLoad);
  }
  EXPECT_EQ(harness::readRecord(opener).env, expected);
  EXPECT_EQ(entriesOf(harness::readFile(atExit)), restored) << "environment not restored";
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
                        {"LATIN1_PATH=/home/r\xe9mi", "LD_LIBRARY_PATH="}},
        // An entry without '=' sets nothing and must not unset the variable.
        EnvironmentCase{"EntryWithoutEquals",
                        {"FOO=bar", "FOO", "AFTER=1"},
                        {"FOO=bar", "AFTER=1"}},
        EnvironmentCase{"ChangedByALibraryOnLoad",
                        {"A=1", "LD_LIBRARY_PATH=/opt/korvu", "B=2"},
                        {"A=1", "LD_LIBRARY_PATH=", "B=2"},
                        "SET_ON_LOAD=by a library"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vopen, OpenerStartsWithTheSignalStateVopenHad) {
  {
    Result result = runVopen(command({kUrl}));
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    Record record = harness::readRecord(opener);
    EXPECT_EQ(harness::standardSignals(record.ignored), 0u) << "SIGINT or SIGQUIT left ignored";
    EXPECT_EQ(record.blocked, 0u) << "SIGCHLD left blocked";
  }
  {
    Command run = command({kUrl});
    run.ignoredSignals = {SIGINT};
    run.blockedSignals = {SIGUSR1};
    Result result = runVopen(run);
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
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(0)) << "status " << result.status;
  EXPECT_EQ(result.out, vopenLogLine(kUrl) + kOpenerEndedAbnormally);
  EXPECT_EQ(result.err, "");
}

// The one line that vopen writes on standard error goes through Qt's message
// log at the critical level, as Qt's logging is set up; Qt's own notices of
// the same run (no runtime directory here) do not appear.
TEST_F(Vopen, GoesOnWhenAnEntryCannotBeAdded) {
  const std::string message = "\"putenv failed for 'REFUSED=it's me'\"";
  struct Case {
    const char* name;
    std::vector<std::string> logging;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"QtsDefaults", {}, message + "\n"},
      {"MessagePattern", {"QT_MESSAGE_PATTERN=[%{type}] %{message}"}, "[critical] " + message + "\n"},
      {"WarningsFilteredOut", {"QT_LOGGING_RULES=*.warning=false;*.debug=false;*.info=false"},
       message + "\n"},
      {"CriticalFilteredOut", {"QT_LOGGING_RULES=*.critical=false"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((opener + ".record").c_str());
    Command run = command({kUrl});
    run.env = harness::without(run.env, {"XDG_RUNTIME_DIR"});
    run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
    run.env.push_back("FAULT_PUTENV=REFUSED=");
    run.env.insert(run.env.end(), c.logging.begin(), c.logging.end());
    run.env.push_back("BEFORE=1");
    run.env.push_back("REFUSED=it's me");
    run.env.push_back("AFTER=2");
    run.env.push_back("LD_LIBRARY_PATH=/opt/korvu");
    Result result = runVopen(run);
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    EXPECT_EQ(result.out, vopenLogLine(kUrl));
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> expected = harness::without(run.env, {"REFUSED"});
    expected.back() = "LD_LIBRARY_PATH=";
    EXPECT_EQ(harness::readRecord(opener).env, expected);
  }
}

TEST_F(Vopen, ReportsAnOpenerThatCannotBeCreated) {
  const std::string atExit = installed / "environment-at-exit";
  Command run = command({kUrl});
  run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  run.env.push_back("FAULT_SPAWN=11");  // EAGAIN: the process limit is reached
  run.env.push_back("FAULT_RECORD_ENV_AT_EXIT=" + atExit);
  run.env.push_back("LD_LIBRARY_PATH=/opt/korvu");
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(0)) << "status " << result.status;
  EXPECT_EQ(result.out, vopenLogLine(kUrl) + kNoOpenerStarted);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(openerStarted());
  EXPECT_EQ(entriesOf(harness::readFile(atExit)), withLibraryPathEmptied(run.env))
      << "environment not restored";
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
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, vopenLogLine(kUrl));
  Record record = harness::readRecord(browser);
  EXPECT_EQ(record.argv, (std::vector<std::string>{browser, kUrl}));
  bool found = false;
  EXPECT_EQ(record.value("LD_LIBRARY_PATH", &found), "");
  EXPECT_TRUE(found) << "LD_LIBRARY_PATH must be present, with an empty value";
}

struct QtSettingCase {
  const char* name;
  std::vector<std::string> options;  // before the URL
  std::vector<std::string> env;      // added to the environment
  std::vector<std::string> unset = {};  // taken out of it
};

void PrintTo(const QtSettingCase& c, std::ostream* os) { *os << c.name; }

class VopenUnderQtSettings : public Vopen, public ::testing::WithParamInterface<QtSettingCase> {};

// Whatever platform, theme or plugin folder the caller's environment or a
// link's text names, and wherever the display is, vopen runs on Qt's minimal
// platform without a theme: it opens the URL, hands the opener the variables
// unchanged and writes nothing on standard error, Qt's notices included.
TEST_P(VopenUnderQtSettings, OpensTheUrlOnTheMinimalPlatform) {
  const QtSettingCase& c = GetParam();
  Command run = command({});
  run.argv.insert(run.argv.end(), c.options.begin(), c.options.end());
  run.argv.push_back(kUrl);
  run.env = harness::without(run.env, c.unset);
  run.env.insert(run.env.end(), c.env.begin(), c.env.end());
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, vopenLogLine(kUrl));
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(openerStarted());
  Record record = harness::readRecord(opener);
  EXPECT_EQ(record.argv, (std::vector<std::string>{"xdg-open", kUrl}));
  EXPECT_EQ(record.env, run.env) << "the opener's environment changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VopenUnderQtSettings,
    ::testing::Values(
        QtSettingCase{"NoDisplay", {}, {}},
        QtSettingCase{"EmptyDisplay", {}, {"DISPLAY="}},
        QtSettingCase{"EmptyDisplaysAndPlatform", {}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}},
        QtSettingCase{"XcbWithoutADisplay", {}, {"QT_QPA_PLATFORM=xcb"}},
        QtSettingCase{"XcbWithADisplayThatHasGone", {}, {"QT_QPA_PLATFORM=xcb", "DISPLAY=:31999"}},
        QtSettingCase{"WaylandWithoutACompositor", {},
                      {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-31999"}},
        QtSettingCase{"PlatformThatDoesNotExist", {}, {"QT_QPA_PLATFORM=no-such-platform"}},
        QtSettingCase{"PlatformOption", {"-platform", "xcb"}, {"DISPLAY=:31999"}},
        QtSettingCase{"PlatformOptionWithTwoDashes", {"--platform", "xcb"}, {}},
        QtSettingCase{"GtkThemeVariableWithoutADisplay", {},
                      {"QT_QPA_PLATFORMTHEME=gtk3", "DISPLAY=:31999"}},
        QtSettingCase{"GtkThemeOptionWithoutADisplay", {"-platformtheme", "gtk3"},
                      {"DISPLAY=:31999"}},
        QtSettingCase{"PluginFolderOption", {"--platformpluginpath", "/no/such/plugins"}, {}},
        QtSettingCase{"PluginFolderVariable", {}, {"QT_QPA_PLATFORM_PLUGIN_PATH=/no/such/plugins"}},
        // Qt's own notices: under su, sudo or cron, in a shared runtime
        // directory, and (Qt 6.5 on) outside a UTF-8 locale.
        QtSettingCase{"NoRuntimeDirectory", {}, {}, {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"RuntimeDirectoryWithWrongPermissions", {}, {"XDG_RUNTIME_DIR=/tmp"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"CLocale", {}, {"LANG=C", "LC_ALL=C"}},
        QtSettingCase{"Latin1Locale", {}, {"LANG=de_DE.ISO-8859-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Qt's options are taken out as Qt takes them: one that takes a value with
// it, even a lone one at the end, which leaves nothing to be opened, and
// one that names another option as its value with that option.
TEST_F(Vopen, TakesQtsOptionsOutAsQtDoes) {
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string url;  // the URL opened, if any
  };
  const std::vector<Case> cases = {
      {{"-platform"}, 0, ""},
      {{"--platform"}, 0, ""},
      {{"-platformtheme"}, 0, ""},
      {{"-platform", kUrl}, 0, ""},
      {{"-platform", "-platform", kUrl}, 1, kUrl},
      {{"-qwindowtitle", "-platform", kUrl}, 1, kUrl},
      {{"-style", "-testability", kUrl}, 1, kUrl},
      {{"-testability", kUrl}, 1, kUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    unlink((opener + ".record").c_str());
    Result result = runVopen(command(c.arguments));
    EXPECT_TRUE(result.exited(c.exitStatus)) << "status " << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, c.url.empty() ? "" : vopenLogLine(c.url));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(openerStarted(), !c.url.empty());
  }
}

// vopen's Qt part started on its own, with a library path that holds a
// libqttestability, which Qt would load by its name for -testability: it
// loads nothing of it and still empties LD_LIBRARY_PATH for the opener.
TEST_F(Vopen, ItsQtPartAloneLoadsNothingANameAsksFor) {
  const std::string libraries = installed / "libraries";
  harness::makeDirectories(libraries);
  harness::copyExecutable(POISON_LIBRARY, libraries + "/libqttestability.so");
  Command run = command({"-testability", kUrl});
  run.program = run.argv[0] = harness::qtPartOf(kVopenBinary);
  run.env.push_back("LD_LIBRARY_PATH=" + libraries);
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, vopenLogLine(kUrl));
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(openerStarted());
  EXPECT_EQ(harness::readRecord(opener).env, withLibraryPathEmptied(run.env));
}

// When the front can't run the Qt part beside it, it says so in one line
// and reports that nothing was opened.
TEST_F(Vopen, SaysSoWhenItsQtPartCannotStart) {
  const std::string client = installed / "client";
  harness::copyVopen(kVopenBinary, client);
  const std::string qtPart = harness::qtPartOf(client + "/vopen");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NotExecutable", [&] { chmod(qtPart.c_str(), 0644); }, "Permission denied"},
      {"NotAProgram", [&] { harness::writeFile(qtPart, "no program\n", 0755); }, "Exec format error"},
      {"Missing", [&] { unlink(qtPart.c_str()); }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Command run = command({kUrl});
    run.program = run.argv[0] = client + "/vopen";
    Result result = runVopen(run);
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vopen: can't start " + qtPart + ": " + c.error + "\n");
    EXPECT_FALSE(openerStarted());
  }
}

}  // namespace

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
#include <memory>
#include <set>
#include <sstream>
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

// The environment with each LD_LIBRARY_PATH entry cut down to an empty value
// where it stands: what vopen's front hands its Qt part, and the opener.
std::vector<std::string> withLibraryPathEmptied(std::vector<std::string> env) {
  for (std::string& entry : env)
    if (entry.compare(0, 16, "LD_LIBRARY_PATH=") == 0) entry = "LD_LIBRARY_PATH=";
  return env;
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
        OutcomeCase{"OpenerExits1", {kUrl}, "exit:1", 0, logLine(kUrl) + kExitCodeNotZero, true},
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
  const std::string atExit = root / "environment-at-exit";
  Command run = command({kUrl});
  run.env.push_back(std::string("LD_PRELOAD=") + FAULTS_LIBRARY);
  run.env.push_back("FAULT_RECORD_ENV_AT_EXIT=" + atExit);
  if (!c.setOnLoad.empty()) run.env.push_back("FAULT_SETENV_ON_LOAD=" + c.setOnLoad);
  const std::vector<std::string> before = run.env;
  run.env.insert(run.env.end(), c.inherited.begin(), c.inherited.end());

  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl));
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
    Result result = harness::run(command({kUrl}));
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    Record record = harness::readRecord(opener);
    EXPECT_EQ(harness::standardSignals(record.ignored), 0u) << "SIGINT or SIGQUIT left ignored";
    EXPECT_EQ(record.blocked, 0u) << "SIGCHLD left blocked";
  }
  {
    Command run = command({kUrl});
    run.ignoredSignals = {SIGINT};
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
    Result result = harness::run(run);
    EXPECT_TRUE(result.exited(1)) << "status " << result.status;
    EXPECT_EQ(result.out, logLine(kUrl));
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> expected = harness::without(run.env, {"REFUSED"});
    expected.back() = "LD_LIBRARY_PATH=";
    EXPECT_EQ(harness::readRecord(opener).env, expected);
  }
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
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl));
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
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, logLine(kUrl));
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
    Result result = harness::run(command(c.arguments));
    EXPECT_TRUE(result.exited(c.exitStatus)) << "status " << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, c.url.empty() ? "" : logLine(c.url));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(openerStarted(), !c.url.empty());
  }
}

// On a system whose Qt lies elsewhere than on the machine that built vopen
// (tests/foreign-qt-layout says how that is made), vopen opens the URL from a
// clean environment and from a vendor's folder.
TEST(VopenOnAForeignQtLayout, OpensTheUrl) {
  Command layout;
  layout.program = FOREIGN_QT_LAYOUT;
  layout.argv = {layout.program, std::to_string(KORVU_QT_MAJOR), kVopenBinary, QT_CONTROL_BINARY,
                 STANDIN_BINARY, POISON_LIBRARY};
  layout.env = harness::baseEnvironment();
  Result result = harness::run(layout);
  if (result.exited(77)) GTEST_SKIP() << result.err;
  EXPECT_TRUE(result.exited(0)) << "status " << result.status << "\n" << result.out << result.err;
  EXPECT_NE(result.out.find("ok: vopen opens the URL from a vendor's folder"), std::string::npos)
      << result.out;
}

// vopen's Qt part started on its own, with a library path that holds a
// libqttestability, which Qt would load by its name for -testability: it
// loads nothing of it and still empties LD_LIBRARY_PATH for the opener.
TEST_F(Vopen, ItsQtPartAloneLoadsNothingANameAsksFor) {
  const std::string libraries = root / "libraries";
  harness::makeDirectories(libraries);
  harness::copyExecutable(POISON_LIBRARY, libraries + "/libqttestability.so");
  Command run = command({"-testability", kUrl});
  run.program = run.argv[0] = harness::qtPartOf(kVopenBinary);
  run.env.push_back("LD_LIBRARY_PATH=" + libraries);
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, logLine(kUrl));
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(openerStarted());
  EXPECT_EQ(harness::readRecord(opener).env, withLibraryPathEmptied(run.env));
}

// When the front can't run the Qt part beside it, it says so in one line
// and reports that nothing was opened.
TEST_F(Vopen, SaysSoWhenItsQtPartCannotStart) {
  const std::string client = root / "client";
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
    Result result = harness::run(run);
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vopen: can't start " + qtPart + ": " + c.error + "\n");
    EXPECT_FALSE(openerStarted());
  }
}

}  // namespace

namespace {

// glibc's own libraries: they must match the system's dynamic loader, so no
// vendor ships them.
bool isPartOfGlibc(const std::string& name) {
  for (const char* prefix : {"libc.so", "libm.so", "libdl.so", "libpthread.so", "librt.so", "ld-linux"})
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

// The client's folder as its vendor ships it: vopen beside the vendor's own
// Qt (5 and 6), C++ runtime, ICU, GLib and every other library that vopen
// and Qt's platform plugin load, a qt.conf that points Qt at the vendor's
// plugin folder, and the vendor's plugins there, beside vopen and beside its
// Qt part (where Qt looks last). Every one of them ends a process that loads
// it. With KORVU_TEST_CLIENT_DIR naming an installed client directory, that
// one is used, with the vopen in it, and what the test put there is removed
// again.
class ClientFolder {
 public:
  ClientFolder() {
    const char* installed = std::getenv("KORVU_TEST_CLIENT_DIR");
    if (installed != nullptr && *installed != '\0') {
      path = installed;
      vopen = path + "/vopen";
      EXPECT_TRUE(harness::exists(vopen)) << vopen;
    } else {
      path = scratch_ / "client";
      vopen = path + "/vopen";
      harness::copyVopen(kVopenBinary, path);
    }
    // Qt loads libqttestability by its name when asked to with -testability.
    std::set<std::string> libraries = {"libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Widgets.so.5",
                                       "libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6",
                                       "libstdc++.so.6",  "libgcc_s.so.1", "libqttestability.so"};
    for (const std::string& file :
         {harness::qtPartOf(vopen), std::string(QT_PLUGIN_DIR "/platforms/libqminimal.so")})
      for (const std::string& name : harness::neededLibraries(file))
        if (!isPartOfGlibc(name)) libraries.insert(name);
    for (const std::string& name : libraries) place(POISON_LIBRARY, path + "/" + name);

    place("", path + "/qt.conf", "[Paths]\nPrefix=" + path + "\nPlugins=plugins\n");
    std::istringstream plugins(POISON_PLUGINS);  // kind=file:kind=file...
    for (std::string plugin; std::getline(plugins, plugin, ':');) {
      std::string kind = plugin.substr(0, plugin.find('='));
      std::string file = plugin.substr(kind.size() + 1);
      for (const std::string& dir :
           {path + "/plugins/" + kind, path + "/" + kind, path + "/vopen.d/" + kind}) {
        makeDirectory(dir);
        place(file, dir + "/libpoison.so");
      }
    }
  }

  ~ClientFolder() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      if (unlink(it->c_str()) != 0 && rmdir(it->c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << *it;
    }
  }

  ClientFolder(const ClientFolder&) = delete;
  ClientFolder& operator=(const ClientFolder&) = delete;

  std::string path;
  std::string vopen;

 private:
  // A file of the test's own; one of the client's own is never replaced.
  void place(const std::string& from, const std::string& to, const std::string& content = "") {
    if (harness::exists(to)) {
      ADD_FAILURE() << to << " is already there";
      return;
    }
    if (from.empty())
      harness::writeFile(to, content);
    else
      harness::copyExecutable(from, to);
    placed_.push_back(to);
  }

  void makeDirectory(const std::string& dir) {
    std::string parent = dir.substr(0, dir.rfind('/'));
    if (!harness::exists(parent)) makeDirectory(parent);
    if (harness::exists(dir)) return;
    harness::makeDirectories(dir);
    placed_.push_back(dir);
  }

  TempDir scratch_;
  std::vector<std::string> placed_;
};

struct ClientFolderCase {
  const char* name;
  std::vector<std::string> env;  // added to the client's environment
  bool liveDisplay;              // DISPLAY names a running X server
  std::vector<std::string> options = {};  // Qt's, before the URL
};

// "@client" in the text stands for the client's folder.
std::string inFolder(std::string text, const std::string& folder) {
  size_t at = text.find("@client");
  if (at != std::string::npos) text.replace(at, 7, folder);
  return text;
}

void PrintTo(const ClientFolderCase& c, std::ostream* os) { *os << c.name; }

class ClientsFolder : public Vopen {
 protected:
  ClientFolder folder;

  // vopen as the client starts it: from the client's folder, by its path,
  // with LD_LIBRARY_PATH naming that folder.
  Command fromTheClient(const std::vector<std::string>& arguments) const {
    Command run = command(arguments);
    run.program = run.argv[0] = folder.vopen;
    run.cwd = folder.path;
    run.env.push_back("LD_LIBRARY_PATH=" + folder.path);
    return run;
  }
};

class VopenInTheClientsFolder : public ClientsFolder,
                                public ::testing::WithParamInterface<ClientFolderCase> {};

// vopen runs on the libraries and plugins it was built against, connects to
// no display, and hands the opener the client's environment with only
// LD_LIBRARY_PATH emptied.
TEST_P(VopenInTheClientsFolder, OpensTheUrlOnItsOwnLibraries) {
  const ClientFolderCase& c = GetParam();
  std::unique_ptr<harness::XServer> server;
  std::vector<std::string> arguments;
  for (const std::string& option : c.options) arguments.push_back(inFolder(option, folder.path));
  arguments.push_back(kUrl);
  Command run = fromTheClient(arguments);
  if (c.liveDisplay) {
    ASSERT_TRUE(harness::exists("/usr/bin/Xvfb")) << "xvfb is not installed";
    server = std::make_unique<harness::XServer>();
    ASSERT_FALSE(server->display().empty());
    run.env.push_back("DISPLAY=" + server->display());
  }
  for (const std::string& entry : c.env) {  // in place of the client's own value
    run.env = harness::without(run.env, {entry.substr(0, entry.find('='))});
    run.env.push_back(inFolder(entry, folder.path));
  }
  Result result = harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status;
  EXPECT_EQ(result.out, logLine(kUrl));
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(openerStarted()) << "no opener ran";
  Record record = harness::readRecord(opener);
  EXPECT_EQ(record.argv, (std::vector<std::string>{"xdg-open", kUrl}));
  EXPECT_EQ(record.env, withLibraryPathEmptied(run.env));
  EXPECT_EQ(record.cwd, folder.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VopenInTheClientsFolder,
    ::testing::Values(
        ClientFolderCase{"NoDisplay", {}, false},
        ClientFolderCase{"DisplayWhoseServerHasGone", {"DISPLAY=:31999"}, false},
        ClientFolderCase{"WaylandWithoutX", {"WAYLAND_DISPLAY=wayland-0"}, false},
        ClientFolderCase{"PluginPathsOfTheClient",
                         {"QT_PLUGIN_PATH=@client/plugins",
                          "QT_QPA_PLATFORM_PLUGIN_PATH=@client/plugins/platforms",
                          "QT_STYLE_OVERRIDE=breeze"},
                         false},
        // Qt's GTK theme opens the display itself and ends the process when
        // it can't; the client's folder has a "gtk3" theme plugin too.
        ClientFolderCase{"GtkThemeWithoutADisplay",
                         {"DISPLAY=:31999", "QT_QPA_PLATFORMTHEME=gtk3"},
                         false},
        // The client's own platform choice, and a plugin only the client has.
        ClientFolderCase{"ClientsPlatformWithoutADisplay", {"QT_QPA_PLATFORM=xcb"}, false},
        ClientFolderCase{"ClientsPlatformPlugin",
                         {"QT_QPA_PLATFORM=vendor", "QT_QPA_PLATFORM_PLUGIN_PATH=@client/platforms"},
                         false},
        ClientFolderCase{"ClientsPluginFolderNamedInTheLink",
                         {},
                         false,
                         {"-platformpluginpath", "@client/platforms", "-platform", "vendor"}},
        // Qt would load libqttestability from any folder on the library
        // path, the working folder through an empty entry of it included.
        ClientFolderCase{"TestabilityNamedInTheLink",
                         {"LD_LIBRARY_PATH=:@client"},
                         false,
                         {"-testability"}},
        // Qt's xcb platform would take DESKTOP_STARTUP_ID out.
        ClientFolderCase{"LiveDisplayWithStartupTokens",
                         {"DESKTOP_STARTUP_ID=korvu-42_TIME1234 \t\xe9",
                          "XDG_ACTIVATION_TOKEN=token:0123456789abcdef",
                          "QT_QPA_PLATFORMTHEME=gtk3", "QT_PLUGIN_PATH=@client/plugins",
                          "QT_QPA_PLATFORM=xcb"},
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder is what it claims to be: a program that does not empty
// LD_LIBRARY_PATH first dies of the vendor's libraries, vopen's Qt part run
// directly among them too, and a plain Qt program dies of the vendor's
// platform plugin when it is named.
TEST_F(ClientsFolder, EndsWhatTakesItsFiles) {
  const std::string unpinned = folder.path + "/unpinned-program";
  harness::copyExecutable(STANDIN_BINARY, unpinned);
  for (const std::string& program : {unpinned, harness::qtPartOf(folder.vopen)}) {
    SCOPED_TRACE(program);
    Command plain = fromTheClient({kUrl});
    plain.program = plain.argv[0] = program;
    Result result = harness::run(plain);
    EXPECT_FALSE(result.exited(0) || result.exited(1)) << "status " << result.status;
    EXPECT_FALSE(harness::exists(unpinned + ".record"));
    EXPECT_FALSE(openerStarted());
  }
  unlink(unpinned.c_str());

  Command control = command({"-platformpluginpath", folder.path + "/platforms", "-platform", "vendor"});
  control.program = control.argv[0] = QT_CONTROL_BINARY;
  control.env.push_back("LC_ALL=C.UTF-8");  // no locale notice of Qt 6.5 on
  Result result = harness::run(control);
  EXPECT_TRUE(result.exited(99)) << "status " << result.status;
  EXPECT_EQ(result.err, "poison: " + folder.path + "/platforms/libpoison.so was loaded\n");
}

}  // namespace

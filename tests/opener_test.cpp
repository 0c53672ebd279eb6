// vopen as users meet it: the real binary with a recording stand-in
// `xdg-open` first on PATH, its output compared byte for byte.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/fuzz_seed.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/record.h"
#include "support/vopen_output.h"
#include "support/xserver.h"

#include "opener/qt_arguments.h"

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
// The kernel takes an entry of up to 32 pages, its closing NUL included.
const std::string kLongestQtEntry = "QT_LONG=" + std::string(32 * 4096 - 1 - 8, 'q');

// Entries of a NUL-separated text, as the fault library records them and
// qt_control prints them.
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

// A folder of locales, for LOCPATH, with the locale LANGUAGE.CHARSET in it
// (de_DE.ISO-8859-1, say), made with localedef, so that a test needs no
// locale of the machine's.
void makeLocale(const std::string& folder, const std::string& language, const std::string& charset) {
  const std::string made = folder + "/" + language + "." + charset;
  if (harness::exists(made + "/LC_CTYPE")) return;
  harness::makeDirectories(folder);
  Command define;
  define.program = "/usr/bin/localedef";
  define.argv = {"localedef", "-i", language, "-f", charset, made};
  define.env = harness::baseEnvironment();
  harness::run(define);
  ASSERT_TRUE(harness::exists(made + "/LC_CTYPE")) << "localedef made no locale " << made;
}

void makeLatin1Locale(const std::string& folder) { makeLocale(folder, "de_DE", "ISO-8859-1"); }

// vopen's Qt loads one plugin of its own: the minimal platform.
bool isAPluginButTheMinimalPlatform(const std::string& mappedFile) {
  return mappedFile.find("/plugins/") != std::string::npos &&
         mappedFile != std::string(QT_PLUGIN_DIR) + "/platforms/libqminimal.so";
}

// Every run of vopen in this suite is also a seed for its fuzz target.
Result runVopen(const Command& command) { return harness::runAndSeed(command, "opener"); }

class Vopen : public ::testing::Test {
 protected:
  const harness::Installation installed;
  const std::string& bin = installed.bin;
  const std::string& opener = installed.openerPath;

  // vopen by its bare name, as a shell finds it, from the installation's root.
  Command command(const std::vector<std::string>& arguments) const {
    Command command = installed.vopen(kVopenBinary, arguments);
    command.argv[0] = "vopen";
    return command;
  }

  bool openerStarted() const { return harness::exists(opener + ".record"); }

  // A shell script, run in a mount namespace of its own (as root, or as the
  // root of a user namespace), with vopen's path as $0 and the URL as $1.
  Command inAMountNamespaceOfItsOwn(const std::string& script) const {
    Command run = command({kUrl});
    run.program = "/usr/bin/unshare";
    run.argv = {"unshare", getuid() == 0 ? "--mount" : "--map-root-user", "--mount", "sh", "-c",
                script, kVopenBinary, kUrl};
    return run;
  }

  // vopen opened the URL: exit status 1, its log line alone on standard
  // output, nothing on standard error, and the opener got the URL.
  void expectOpened(const Result& result, const std::string& url) const {
    EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, vopenLogLine(url));
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(openerStarted());
    EXPECT_EQ(harness::readRecord(opener).argv, (std::vector<std::string>{"xdg-open", url}));
  }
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
  harness::injectFaults(run, {"FAULT_RECORD_ENV_AT_EXIT=" + atExit});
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
        // Qt starts without its variables; the opener gets them, and vopen
        // has them back.
        EnvironmentCase{"QtsVariables",
                        {"QT_QPA_PLATFORM=xcb", "A=1", "QT_STYLE_OVERRIDE=adwaita", "SNAP=/snap/x",
                         "QT_MESSAGE_PATTERN=%{message}", "QSG_INFO=1",
                         "LD_LIBRARY_PATH=/opt/korvu"},
                        {"QT_QPA_PLATFORM=xcb", "A=1", "QT_STYLE_OVERRIDE=adwaita", "SNAP=/snap/x",
                         "QT_MESSAGE_PATTERN=%{message}", "QSG_INFO=1", "LD_LIBRARY_PATH="}},
        // Qt's variables first and last, and the longest entry that the
        // kernel takes: each is back where it stood, unchanged.
        EnvironmentCase{"QtsVariablesFirstAndLast",
                        {"QT_SCALE_FACTOR=2", "A=1", "QSG_RENDER_LOOP=basic"},
                        {"QT_SCALE_FACTOR=2", "A=1", "QSG_RENDER_LOOP=basic"}},
        EnvironmentCase{"LongestQtVariable", {kLongestQtEntry, "A=1"}, {kLongestQtEntry, "A=1"}},
        // An entry that looks like one of Qt's variables behind a prefix is
        // an entry like any other.
        EnvironmentCase{"NamedLikeAVariableSetAside",
                        {"VOPEN_QT_VARIABLE=QT_STYLE_OVERRIDE=adwaita", "B=2"},
                        {"VOPEN_QT_VARIABLE=QT_STYLE_OVERRIDE=adwaita", "B=2"}},
        EnvironmentCase{"ChangedByALibraryOnLoad",
                        {"A=1", "LD_LIBRARY_PATH=/opt/korvu", "B=2"},
                        {"A=1", "LD_LIBRARY_PATH=", "B=2"},
                        "SET_ON_LOAD=by a library"},
        EnvironmentCase{"ChangedByALibraryOnLoadBesideQtsVariables",
                        {"QT_A=1", "B=2", "QSG_C=3"},
                        {"QT_A=1", "B=2", "QSG_C=3"},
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
      // Qt would end the program at this message, or at its own notice
      // that there is no runtime directory.
      {"FatalCriticals", {"QT_FATAL_CRITICALS=1"}, message + "\n"},
      {"FatalWarnings", {"QT_FATAL_WARNINGS=1"}, message + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((opener + ".record").c_str());
    Command run = command({kUrl});
    run.env = harness::without(run.env, {"XDG_RUNTIME_DIR"});
    harness::injectFaults(run, {"FAULT_STRDUP=REFUSED="});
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

// Names of `size` bytes, `count` of them (a power of two), that share one
// value of the C++ library's string hash (libstdc++'s _Hash_bytes), as
// whoever sets the client's variables could choose them. The hash takes 8
// bytes at a time: it xors f(block) = shiftMix(block * kMul) * kMul into its
// state and multiplies the state by kMul. Flipping the top bit of f(block)
// flips just the top bit of the state after the multiplication (kMul is
// odd), whatever the state, and the next block's f with its top bit flipped
// undoes it: each pair of blocks may stand for its partner wherever it
// stands. Pairs whose bytes hold no NUL and no '=' make names.
std::vector<std::string> namesThatShareAHash(size_t count, size_t size) {
  constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  const uint64_t inverse = [] {
    uint64_t x = kMul;  // Newton's iteration for the inverse modulo 2^64
    for (int i = 0; i < 6; ++i) x *= 2 - kMul * x;
    return x;
  }();
  auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  auto f = [&](uint64_t block) { return shiftMix(block * kMul) * kMul; };
  auto fromF = [&](uint64_t y) { return shiftMix(y * inverse) * inverse; };
  auto bytesOf = [](uint64_t block) { return std::string(reinterpret_cast<const char*>(&block), 8); };
  auto nameable = [](const std::string& bytes) {
    return bytes.find('\0') == std::string::npos && bytes.find('=') == std::string::npos;
  };
  std::mt19937_64 random(42);
  std::vector<std::pair<std::string, std::string>> pairs;  // two 16-byte halves each
  while (pairs.size() * 16 < size) {
    const uint64_t first = random() | 0x4040404040404040, second = random() | 0x4040404040404040;
    const std::string a = bytesOf(first) + bytesOf(second);
    const std::string b = bytesOf(fromF(f(first) ^ (uint64_t{1} << 63))) +
                          bytesOf(fromF(f(second) ^ (uint64_t{1} << 63)));
    if (nameable(a) && nameable(b)) pairs.emplace_back(a, b);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    std::string name;
    for (size_t bit = 0; bit < pairs.size(); ++bit)
      name += (i >> bit & 1) != 0 ? pairs[bit].second : pairs[bit].first;
    names.push_back(name.substr(0, size));
  }
  return names;
}

// Names of `size` random letters, `count` of them.
std::vector<std::string> randomNames(size_t count, size_t size) {
  std::mt19937 random(7);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    std::string name;
    for (size_t j = 0; j < size; ++j) name += static_cast<char>('A' + random() % 26);
    names.push_back(name);
  }
  return names;
}

// Short names, "V0" to "V<count - 1>".
std::vector<std::string> numberedNames(size_t count, size_t) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back("V" + std::to_string(i));
  return names;
}

using Names = std::vector<std::string> (*)(size_t count, size_t size);

struct EnvironmentSizeCase {
  const char* name;
  Names names, yardstick;  // what is measured, and what it is held against
  size_t count, yardstickCount, size;
  double mostTimes;  // how many times as long as the yardstick it may take
};

void PrintTo(const EnvironmentSizeCase& c, std::ostream* os) { *os << c.name; }

class VopenEnvironmentSize : public Vopen, public ::testing::WithParamInterface<EnvironmentSizeCase> {
 protected:
  // The best of three runs with a variable of each name, each set to "x";
  // every run hands each of them to the opener.
  double bestOfThree(const std::vector<std::string>& names) {
    Command run = command({kUrl});
    run.stackLimit = 64 << 20;  // room for 6 MiB of them
    for (const std::string& name : names) run.env.push_back(name + "=x");
    std::chrono::duration<double> best = std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
      unlink((opener + ".record").c_str());
      const auto start = std::chrono::steady_clock::now();
      Result result = harness::run(run);
      best = std::min<std::chrono::duration<double>>(best, std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
      EXPECT_EQ(harness::readRecord(opener).env, run.env);
    }
    return best.count();
  }
};

// vopen's time grows with its environment's size, not with its square,
// whatever the names: the opener's environment is built in one pass, and
// names chosen to share a hash take no longer than random ones.
TEST_P(VopenEnvironmentSize, TakesTimeThatNoChoiceOfNamesMakesQuadratic) {
  const EnvironmentSizeCase& c = GetParam();
  const std::vector<std::string> measured = c.names(c.count, c.size);
  if (c.names == namesThatShareAHash) {
    const size_t hash = std::hash<std::string_view>{}(measured.front());
    for (const std::string& name : measured)
      ASSERT_EQ(std::hash<std::string_view>{}(name), hash) << "the names do not share a hash";
  }
  const double yardstick = bestOfThree(c.yardstick(c.yardstickCount, c.size));
  const double taken = bestOfThree(measured);
  EXPECT_LT(taken, c.mostTimes * yardstick) << taken << " s, against " << yardstick << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Environments, VopenEnvironmentSize,
    ::testing::Values(
        // 60,000 variables take at most ten times what 6,000 take; one putenv
        // an entry took some seconds for them, a hundred times as long.
        EnvironmentSizeCase{"TenTimesAsManyVariables", numberedNames, numberedNames, 60000, 6000, 0, 10},
        // 16,384 names of 224 bytes that share one hash value, against as
        // many random ones: a hash table took twelve times as long.
        EnvironmentSizeCase{"NamesThatShareAHash", namesThatShareAHash, randomNames, 16384, 16384, 224,
                            3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vopen, ReportsAnOpenerThatCannotBeCreated) {
  const std::string atExit = installed / "environment-at-exit";
  Command run = command({kUrl});
  // EAGAIN: the process limit is reached
  harness::injectFaults(run, {"FAULT_SPAWN=11", "FAULT_RECORD_ENV_AT_EXIT=" + atExit});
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

class VopenUnderQtSettings : public Vopen, public ::testing::WithParamInterface<QtSettingCase> {
 protected:
  VopenUnderQtSettings() {
    // A runtime directory as a sandbox has it, and one of the same kind
    // where Qt makes its own below TMPDIR.
    for (const std::string& runtime : {sandboxedRuntime, sandboxedTemporary + "/runtime-" + userName()}) {
      harness::makeDirectories(runtime);
      chmod(runtime.c_str(), 0700);
      harness::writeFile(runtime + "/flatpak-info", "[Application]\nname=org.example.Korvu\n");
    }
    harness::makeDirectories(emptyTemporary);
    // A session bus that takes every connection and never answers.
    silentBus_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", silentBus.c_str());
    EXPECT_EQ(bind(silentBus_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(silentBus_, 64), 0);
  }
  ~VopenUnderQtSettings() override { close(silentBus_); }

  static std::string userName() {
    const passwd* user = getpwuid(geteuid());
    return user != nullptr ? user->pw_name : "";
  }

  // A file that the caller names: a FIFO, which holds whoever opens it to
  // read, until the test's deadline.
  const std::string namedFile = installed / "named-by-the-caller";
  const std::string sandboxedRuntime = installed / "sandboxed-runtime";
  const std::string sandboxedTemporary = installed / "sandboxed-temporary";
  // Directories that must stay as they are: one that is not there, and an
  // empty one.
  const std::string missing = installed / "no-such-runtime";
  const std::string emptyTemporary = installed / "empty-temporary";
  const std::string silentBus = installed / "silent-bus";
  // A folder of locales (LOCPATH) with a Latin-1 one, made by the test, so
  // that the row needs no locale of the machine's.
  const std::string latin1Locales = installed / "latin1-locales";


  // The case's locale, for the plain run that vopen's is held against: a
  // locale maps the C library's converter for its character set.
  static std::vector<std::string> localeOf(const std::vector<std::string>& env) {
    std::vector<std::string> locale;
    for (const std::string& entry : env)
      if (entry.rfind("LANG=", 0) == 0 || entry.rfind("LC_", 0) == 0 || entry.rfind("LOCPATH=", 0) == 0)
        locale.push_back(entry);
    return locale;
  }

  std::string filled(std::string text) const {
    if (text.find("{latin1-locales}") != std::string::npos) makeLatin1Locale(latin1Locales);
    for (const auto& [mark, path] : std::vector<std::pair<std::string, std::string>>{
             {"{file}", namedFile},
             {"{sandboxed-runtime}", sandboxedRuntime},
             {"{sandboxed-temporary}", sandboxedTemporary},
             {"{missing}", missing},
             {"{empty-temporary}", emptyTemporary},
             {"{silent-bus}", silentBus},
             {"{latin1-locales}", latin1Locales}}) {
      size_t at = text.find(mark);
      if (at != std::string::npos) text.replace(at, mark.size(), path);
    }
    return text;
  }

 private:
  int silentBus_ = -1;
};

// Whatever a link's text or the caller's environment names for Qt (a
// platform, theme, style, plugin or file, a fatal end to Qt's notices), and
// wherever the display is, Qt inside vopen acts on none of it: while the
// opener runs, vopen has no plugin mapped but Qt's minimal platform, no
// library beyond those of a run with nothing set, no socket and no file that
// the caller named open. It opens the URL, hands the opener the variables
// unchanged and writes nothing on standard error, Qt's notices included.
TEST_P(VopenUnderQtSettings, OpensTheUrlOnTheMinimalPlatform) {
  const QtSettingCase& c = GetParam();
  ASSERT_EQ(mkfifo(namedFile.c_str(), 0600), 0);
  Command plain = command({kUrl});
  for (const std::string& entry : localeOf(c.env)) plain.env.push_back(filled(entry));
  Result plainRun = runVopen(plain);
  ASSERT_TRUE(plainRun.exited(1)) << plainRun.err;
  const std::vector<std::string> plainMapped = harness::readRecord(opener).parentMapped;
  unlink((opener + ".record").c_str());

  Command run = command({});
  for (const std::string& option : c.options) run.argv.push_back(filled(option));
  run.argv.push_back(kUrl);
  run.env = harness::without(run.env, c.unset);
  for (const std::string& entry : c.env) run.env.push_back(filled(entry));
  ASSERT_NO_FATAL_FAILURE(expectOpened(runVopen(run), kUrl));
  Record record = harness::readRecord(opener);
  EXPECT_EQ(record.env, run.env) << "the opener's environment changed";

  for (const std::string& file : record.parentMapped) {
    EXPECT_FALSE(isAPluginButTheMinimalPlatform(file)) << file << " is mapped";
    bool library = file.find(".so") != std::string::npos;
    EXPECT_TRUE(!library || std::find(plainMapped.begin(), plainMapped.end(), file) !=
                                plainMapped.end())
        << file << " is mapped";
  }
  for (const std::string& file : record.parentOpen) {
    EXPECT_NE(file.rfind("socket:", 0), 0u) << "a socket is open";
    EXPECT_NE(file, namedFile) << "the file that the caller named is open";
  }
  EXPECT_FALSE(harness::exists(missing)) << "Qt made the runtime directory that the caller named";
  EXPECT_TRUE(std::filesystem::is_empty(emptyTemporary)) << "Qt made a directory below TMPDIR";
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
        QtSettingCase{"PortalThemeVariable", {}, {"QT_QPA_PLATFORMTHEME=xdgdesktopportal"}},
        // Qt takes the desktop portal's theme inside a snap.
        QtSettingCase{"InsideASnap", {}, {"SNAP=/snap/korvu/1"}},
        QtSettingCase{"PluginFolderOption", {"--platformpluginpath", "/no/such/plugins"}, {}},
        QtSettingCase{"PluginFolderVariable", {}, {"QT_QPA_PLATFORM_PLUGIN_PATH=/no/such/plugins"}},
        // Generic plugins: a TUIO listener on UDP port 3333, evdev's udev
        // and netlink sockets.
        QtSettingCase{"GenericPluginOption", {"-plugin", "tuiotouch"}, {}},
        QtSettingCase{"GenericPluginOptionWithTwoDashes", {"--plugin", "evdevkeyboard"}, {}},
        QtSettingCase{"GenericPluginVariable", {},
                      {"QT_QPA_GENERIC_PLUGINS=tuiotouch,evdevkeyboard,evdevmouse"}},
        QtSettingCase{"StyleOption", {"-style", "adwaita"}, {}},
        QtSettingCase{"StyleOptionWithItsValueJoined", {"-style=adwaita"}, {}},
        QtSettingCase{"StyleVariable", {}, {"QT_STYLE_OVERRIDE=adwaita"}},
        QtSettingCase{"WindowIconOption", {"-qwindowicon", "{file}"}, {}},
        QtSettingCase{"X11IconOptionOnXcb", {"-platform", "xcb", "-icon", "{file}"}, {}},
        QtSettingCase{"StyleSheetOption", {"-stylesheet", "{file}"}, {}},
        QtSettingCase{"StyleSheetOptionWithItsValueJoined", {"--stylesheet={file}"}, {}},
        QtSettingCase{"LoggingSettingsFile", {}, {"QT_LOGGING_CONF={file}"}},
        QtSettingCase{"QmlDebuggerThatWaits", {"-qmljsdebugger=port:3768,block"}, {}},
        QtSettingCase{"SessionToRestore", {"-session", "1_2"}, {}},
        QtSettingCase{"WidgetCount", {"-widgetcount"}, {}},
        QtSettingCase{"TestabilityVariable", {}, {"QT_LOAD_TESTABILITY=1"}},
        QtSettingCase{"InputMethodVariable", {}, {"QT_IM_MODULE=ibus"}},
        QtSettingCase{"PluginDebugging", {}, {"QT_DEBUG_PLUGINS=1"}},
        // A non-zero seed makes Qt write a notice of its own on standard error.
        QtSettingCase{"HashSeed", {}, {"QT_HASH_SEED=1"}},
        // Read, and cut up where it stands, as Qt 6 loads.
        QtSettingCase{"CpuFeaturesTurnedOff", {}, {"QT_NO_CPU_FEATURE=avx512f avx2"}},
        // Qt's own notices: under su, sudo or cron, in a shared runtime
        // directory, and (Qt 6.5 on) outside a UTF-8 locale; also when the
        // caller asks Qt to end the program at the first one.
        QtSettingCase{"NoRuntimeDirectory", {}, {}, {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"RuntimeDirectoryWithWrongPermissions", {}, {"XDG_RUNTIME_DIR=/tmp"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"FatalWarningsWithoutARuntimeDirectory", {}, {"QT_FATAL_WARNINGS=1"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"FatalWarningsInASharedRuntimeDirectory", {},
                      {"QT_FATAL_WARNINGS=1", "XDG_RUNTIME_DIR=/tmp"}, {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"FatalCriticals", {}, {"QT_FATAL_CRITICALS=1", "QT_LOAD_TESTABILITY=1"}},
        // A sandbox's file in the runtime directory: Qt would load the
        // desktop portal's theme, which waits on the session bus for good.
        // Qt makes no runtime directory of its own either.
        QtSettingCase{"SandboxFileInTheRuntimeDirectory", {},
                      {"XDG_RUNTIME_DIR={sandboxed-runtime}",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path={silent-bus}"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"SandboxFileWhereQtMakesItsRuntimeDirectory", {},
                      {"TMPDIR={sandboxed-temporary}",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path={silent-bus}"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"RuntimeDirectoryThatIsNotThere", {},
                      {"XDG_RUNTIME_DIR={missing}", "TMPDIR={empty-temporary}"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"NoRuntimeDirectoryAndATemporaryOne", {}, {"TMPDIR={empty-temporary}"},
                      {"XDG_RUNTIME_DIR"}},
        QtSettingCase{"CLocale", {}, {"LANG=C", "LC_ALL=C"}},
        QtSettingCase{"Latin1Locale", {}, {"LOCPATH={latin1-locales}", "LANG=de_DE.ISO-8859-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Qt's options, each with a value that Qt can act on harmlessly, so that Qt
// itself can be asked what it leaves. A value of "" marks an option that
// takes none; "-name=" forms carry theirs.
const std::vector<std::pair<std::string, std::string>> kQtOptions = {
    {"-platformpluginpath", "/nonexistent"}, {"-platform", "offscreen"},
    {"-platformtheme", "none"},              {"-qwindowgeometry", "10x10"},
    {"-qwindowtitle", "title"},              {"-qwindowicon", "/nonexistent.png"},
    {"-geometry", "10x10"},                  {"-title", "title"},
    {"-icon", "/nonexistent.png"},           {"-display", "{display}"},
    {"-name", "name"},                       {"-nograb", ""},
    {"-dograb", ""},                         {"-visual", "0x21"},
    {"-qmljsdebugger", "port:3768"},         {"-qmljsdebugger=port:3768", ""},
    {"-plugin", "nosuchplugin"},             {"-reverse", ""},
    {"-session", "id_key"},                  {"-testability", ""},
    {"-style", "fusion"},                    {"-style=fusion", ""},
    {"-style=", ""},                         {"-qdevel", ""},
    {"-qdebug", ""},                         {"-stylesheet", "/nonexistent.qss"},
    {"-stylesheet=/nonexistent.qss", ""},    {"-widgetcount", ""},
};

// The command lines to hold against Qt: each option of the table with its
// value (also spelt with two dashes), lone at the end, after the URL, and
// (where Qt takes any value) taking the URL or another option as its value;
// then options of different passes together, the platforms that change what
// Qt takes, and what only looks like an option.
std::vector<std::vector<std::string>> commandLinesForQt() {
  std::vector<std::vector<std::string>> lines;
  for (const auto& [option, value] : kQtOptions) {
    std::vector<std::string> withValue = {option};
    if (!value.empty()) withValue.push_back(value);
    std::vector<std::string> line = withValue;
    line.push_back(kUrl);
    lines.push_back(line);
    line[0] = "-" + option;
    lines.push_back(line);
    lines.push_back(withValue);
    lines.push_back({option});
    line = {kUrl};
    line.insert(line.end(), withValue.begin(), withValue.end());
    lines.push_back(line);
    // A platform named by a URL or an option does not exist: Qt would end.
    if (!value.empty() && option != "-platform") {
      lines.push_back({option, kUrl});
      lines.push_back({option, "-reverse", kUrl});
    }
  }
  const std::vector<std::vector<std::string>> more = {
      {"-style", "-platform", "minimal", kUrl},
      {"-plugin", "-qmljsdebugger", "port:1", kUrl},
      {"-qmljsdebugger", "-plugin", kUrl},
      {"-session", "-style", "fusion", kUrl},
      {"-stylesheet", "-style", "fusion", kUrl},
      {"-stylesheet", "-reverse", kUrl},
      {"-qwindowtitle", "-platform", kUrl},
      {"-style", "-testability", kUrl},
      {"-platform", "xcb", "-title", "title", "-geometry", "10x10", "-icon", "icon", kUrl},
      {"-title", "title", "-platform", "xcb", kUrl},
      {"-platform", "xcb", "-platform", "minimal", "-title", "title", kUrl},
      {"-platform", "XCB", "-title", "title", "-display", "{display}", kUrl},
      {"-platform", "xcb", "-display", "{display}", "-name", "name", "-nograb", "-dograb",
       "-visual", "0x21", kUrl},
      {"--platform", "xcb", "--display", "{display}", "--nograb", kUrl},
      {"-platform", "xcb", "-style", "-display", "{display}", kUrl},
      {"-platform", "xcb", kUrl, "-display"},
      {"-platform", "offscreen;xcb", "-display", "{display}", kUrl},
      // Qt goes down a list of platforms to the first that loads, and xcb
      // takes its own options out even where it then can't reach the display.
      {"-platform", "nosuch;xcb;minimal", "-display", ":4242", kUrl},
      {"-platform", "nosuch;xcb;minimal", "-display", "{display}", "--dograb", kUrl},
      {"-platform", "wayland;xcb;minimal", "-nograb", kUrl},
      {"-platform", "nosuch:option;XCB;minimal", "-name", "name", kUrl},
      {"-platform", "minimal;xcb", "-display", "{display}", kUrl},
      {"-platform", ";xcb", "-display", "{display}", kUrl},
      // Where Qt 5 and 6 part ways: Qt 5 has no vkkhrdisplay platform, and
      // Qt 6 drops an empty name before a ':' where Qt 5 takes it for one.
      {"-platform", "vkkhrdisplay;xcb;minimal", "-display", ":4242", kUrl},
      {"-platform", ":xcb;minimal", "-display", ":4242", kUrl},
      {"-platform", "::xcb;minimal", "-display", ":4242", kUrl},
      {"-platform", ":minimal;xcb", "-display", "{display}", kUrl},
      {"-platform", ":;xcb;minimal", "-display", ":4242", kUrl},
      // A platform's options after its name; a theme or a plugin folder
      // named like xcb is no platform.
      {"-platform", "xcb:foo", "-title", "title", "-geometry", "10x10", "-icon", "icon",
       "-display", "{display}", kUrl},
      {"-platformtheme", "xcb", "-title", "title", "-display", "{display}", kUrl},
      {"-platformpluginpath", "xcbplugins", "-geometry", "10x10", "-nograb", kUrl},
      {"-platformx", kUrl},
      {"---platform", "minimal", kUrl},
      {"-", kUrl},
      {"--", kUrl},
      {"-reverse=1", kUrl},
      {"-Reverse", kUrl},
      {"", "-reverse", kUrl},
  };
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// vopen held against a plain Qt program, qt_control, on the same command
// lines.
class VopenBesideQt : public Vopen {
 protected:
  // In a folder of its own: Qt also looks for plugins beside the program.
  const std::string qtControl = installed / "control/qt_control";

  void SetUp() override {
    harness::makeDirectories(installed / "control");
    harness::copyExecutable(QT_CONTROL_BINARY, qtControl);
  }

  // vopen leaves exactly what Qt leaves of `line`, both run with `env`
  // added, and opens the first of that.
  void expectToLeaveWhatQtLeaves(const std::vector<std::string>& line,
                                 const std::vector<std::string>& env = {}) const {
    SCOPED_TRACE(::testing::PrintToString(line));
    Command control;
    control.program = qtControl;
    control.argv = {control.program};
    control.argv.insert(control.argv.end(), line.begin(), line.end());
    control.env = harness::baseEnvironment();
    control.env.push_back("QT_QPA_PLATFORM=minimal");
    control.env.insert(control.env.end(), env.begin(), env.end());
    Result byQt = harness::run(control);
    ASSERT_TRUE(byQt.exited(0)) << "status " << byQt.status << "\n" << byQt.err;
    std::vector<std::string> leftByQt = entriesOf(byQt.out);

    std::vector<std::string> argv = control.argv;
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(&argument[0]);
    std::vector<char*> left =
        vopen::argumentsLeftByQt(static_cast<int>(argv.size()), pointers.data());
    EXPECT_EQ(std::vector<std::string>(left.begin() + 1, left.end() - 1), leftByQt);

    unlink((opener + ".record").c_str());
    Command run = command(line);
    run.env.insert(run.env.end(), env.begin(), env.end());
    Result result = runVopen(run);
    if (leftByQt.empty() || leftByQt[0].empty()) {
      EXPECT_TRUE(result.exited(leftByQt.empty() ? 0 : 1)) << "status " << result.status;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      EXPECT_FALSE(openerStarted());
    } else {
      expectOpened(result, leftByQt[0]);
    }
  }
};

// vopen never hands the caller's arguments to Qt, which would act on its
// options; it leaves exactly what Qt itself leaves of the same command line
// all the same, as a plain Qt program shows it on vopen's platform, and opens
// the first of that.
TEST_F(VopenBesideQt, LeavesWhatQtLeaves) {
  harness::XServer server;  // for the command lines that name xcb
  ASSERT_FALSE(server.display().empty());
  for (std::vector<std::string> line : commandLinesForQt()) {
    for (std::string& argument : line)
      if (argument == "{display}") argument = server.display();
    expectToLeaveWhatQtLeaves(line, {"DISPLAY=" + server.display()});
  }
}

struct LocaleCase {
  const char* name;
  const char* language;
  const char* charset;
  std::vector<std::string> line;
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class VopenBesideQtInALocale : public VopenBesideQt, public ::testing::WithParamInterface<LocaleCase> {};

// Qt lowers a platform's name the same way in every locale, before it looks
// for its plugin: a name in capitals that loads anywhere ends Qt's walk down
// the list in a Turkish locale too (where the C library's lower case of
// 'I' is 'I', or a dotless i), and xcb after it takes nothing out.
TEST_P(VopenBesideQtInALocale, ComparesPlatformNamesAsQtDoes) {
  const LocaleCase& c = GetParam();
  const std::string locales = installed / "locales";
  ASSERT_NO_FATAL_FAILURE(makeLocale(locales, c.language, c.charset));
  expectToLeaveWhatQtLeaves(c.line, {"LOCPATH=" + locales,
                                     "LANG=" + std::string(c.language) + "." + c.charset});
}

const std::vector<std::string> kMinimalBeforeXcb = {"-platform", "MINIMAL;xcb", "-display", ":4242", kUrl};
const std::vector<std::string> kLinuxfbBeforeXcb = {"-platform", "LINUXFB;xcb", "-display", ":4242", kUrl};
// A platform of Qt 6's alone: on Qt 5, Qt goes on to xcb.
const std::vector<std::string> kVkkhrdisplayBeforeXcb = {"-platform", "VKKHRDISPLAY;xcb;minimal",
                                                          "-display", ":4242", kUrl};

INSTANTIATE_TEST_SUITE_P(
    Locales, VopenBesideQtInALocale,
    ::testing::Values(
        LocaleCase{"MinimalInCapitalsTurkishUtf8", "tr_TR", "UTF-8", kMinimalBeforeXcb},
        LocaleCase{"MinimalInCapitalsTurkishLatin5", "tr_TR", "ISO-8859-9", kMinimalBeforeXcb},
        LocaleCase{"LinuxfbInCapitalsTurkishUtf8", "tr_TR", "UTF-8", kLinuxfbBeforeXcb},
        LocaleCase{"LinuxfbInCapitalsTurkishLatin5", "tr_TR", "ISO-8859-9", kLinuxfbBeforeXcb},
        LocaleCase{"VkkhrdisplayInCapitalsTurkishUtf8", "tr_TR", "UTF-8", kVkkhrdisplayBeforeXcb},
        LocaleCase{"VkkhrdisplayInCapitalsTurkishLatin5", "tr_TR", "ISO-8859-9", kVkkhrdisplayBeforeXcb}),
    [](const auto& info) { return std::string(info.param.name); });

// The environment that vopen's Qt starts with, as Qt's own start meets it
// (the fault library reads it as QApplication's constructor is entered),
// whatever Qt then does with it: none of the caller's Qt variables, nor the
// caller's runtime or temporary folder, nor the C library's converters;
// in their stead a runtime and a temporary folder that are no directory;
// what shapes vopen's own message stays; and the root as the working
// directory. The opener gets the caller's environment whole.
TEST_F(Vopen, StartsItsQtWithoutTheCallersVariables) {
  const std::string atQtStart = installed / "environment-at-qt-start";
  Command run = command({kUrl});
  harness::injectFaults(run, {"FAULT_RECORD_ENV_AT_QT_START=" + atQtStart});
  const std::vector<std::string> kept = run.env;
  const std::vector<std::string> callers = {
      "XDG_RUNTIME_DIR=" + installed / "runtime", "TMPDIR=" + installed / "temporary",
      "GCONV_PATH=" + installed / "converters", "QT_QPA_PLATFORM=xcb", "QSG_INFO=1", "SNAP=/snap/korvu/1",
      "QT_MESSAGE_PATTERN=%{message}", "LD_LIBRARY_PATH=/opt/korvu", "AFTER=1"};
  run.env = harness::without(run.env, {"XDG_RUNTIME_DIR"});
  run.env.insert(run.env.end(), callers.begin(), callers.end());
  expectOpened(runVopen(run), kUrl);
  EXPECT_EQ(harness::readRecord(opener).env, withLibraryPathEmptied(run.env));

  std::vector<std::string> expected = harness::without(kept, {"XDG_RUNTIME_DIR"});
  expected.insert(expected.end(), {"QT_MESSAGE_PATTERN=%{message}", "LD_LIBRARY_PATH=", "AFTER=1",
                                   "XDG_RUNTIME_DIR=/dev/null", "TMPDIR=/dev/null", "cwd=/"});
  EXPECT_EQ(entriesOf(harness::readFile(atQtStart)), expected);
}

// Where Qt would end the program because the platform named does not exist,
// vopen takes that option and its value out all the same, and stays on its
// own platform.
TEST_F(Vopen, TakesOutAPlatformThatDoesNotExist) {
  struct Case {
    std::vector<std::string> arguments;
    std::string url;  // the URL opened, if any
  };
  const std::vector<Case> cases = {
      {{"-platform", kUrl}, ""},
      {{"--platform", kUrl}, ""},
      {{"-platform", "-platform", kUrl}, kUrl},
      {{"-platform", "no-such-platform", kUrl}, kUrl},
      {{"-platform", "wayland", "-title", "title", kUrl}, "-title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    unlink((opener + ".record").c_str());
    Result result = runVopen(command(c.arguments));
    EXPECT_TRUE(result.exited(c.url.empty() ? 0 : 1)) << "status " << result.status;
    EXPECT_EQ(result.out, c.url.empty() ? "" : vopenLogLine(c.url));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(openerStarted(), !c.url.empty());
  }
}

// vopen's Qt part started on its own, with a library path that holds a
// libqttestability, which Qt would load by its name for -testability, and
// with Qt's variables that load plugins: it loads nothing of it, and still
// hands the opener every variable with LD_LIBRARY_PATH emptied.
TEST_F(Vopen, ItsQtPartAloneLoadsNothingANameAsksFor) {
  const std::string libraries = installed / "libraries";
  harness::makeDirectories(libraries);
  harness::copyExecutable(POISON_LIBRARY, libraries + "/libqttestability.so");
  Command run = command({"-testability", kUrl});
  run.program = run.argv[0] = harness::qtPartOf(kVopenBinary);
  run.env.push_back("LD_LIBRARY_PATH=" + libraries);
  run.env.push_back("QT_LOAD_TESTABILITY=1");
  run.env.push_back("QT_QPA_GENERIC_PLUGINS=tuiotouch");
  run.env.push_back("QT_STYLE_OVERRIDE=adwaita");
  ASSERT_NO_FATAL_FAILURE(expectOpened(runVopen(run), kUrl));
  Record record = harness::readRecord(opener);
  EXPECT_EQ(record.env, withLibraryPathEmptied(run.env));
  for (const std::string& file : record.parentMapped)
    EXPECT_FALSE(isAPluginButTheMinimalPlatform(file)) << file << " is mapped";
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

// The front runs "<its own path>.d/vopen", whatever it is called, as long as
// that path is one the system takes (PATH_MAX): one byte longer, and it says
// so.
TEST_F(Vopen, RunsTheQtPartNamedAfterItself) {
  const std::string renamed = installed / "renamed";
  harness::makeDirectories(renamed + "/vopen-2.d");
  harness::copyExecutable(kVopenBinary, renamed + "/vopen-2");
  harness::copyExecutable(STANDIN_BINARY, renamed + "/vopen-2.d/vopen");
  Command run = command({kUrl});
  run.program = run.argv[0] = renamed + "/vopen-2";
  Result result = runVopen(run);
  EXPECT_TRUE(result.exited(0)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(harness::readRecord(renamed + "/vopen-2.d/vopen").argv,
            (std::vector<std::string>{run.argv[0], kUrl}));

  // Folders of 200 bytes a name, down to a front whose Qt part's path is
  // PATH_MAX - 1 bytes long, and a byte longer.
  const std::string suffix = ".d/vopen";
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra == 0 ? "JustFits" : "OneByteLonger");
    std::string folder = installed / ("deep" + std::to_string(extra));
    const size_t frontLength = PATH_MAX - 1 - suffix.size() + extra;
    while (folder.size() + 1 + 200 + 1 + 8 < frontLength) folder += "/" + std::string(200, 'd');
    folder += "/" + std::string(frontLength - folder.size() - 1 - 6, 'e');
    harness::makeDirectories(folder);
    const std::string front = folder + "/vopen";
    ASSERT_EQ(front.size(), frontLength);
    harness::copyExecutable(kVopenBinary, front);
    if (extra == 0) {
      harness::makeDirectories(front + ".d");
      harness::copyExecutable(harness::qtPartOf(kVopenBinary), front + suffix);
    }
    unlink((opener + ".record").c_str());
    Command deep = command({kUrl});
    deep.program = deep.argv[0] = front;
    result = runVopen(deep);
    if (extra == 0) {
      expectOpened(result, kUrl);
    } else {
      EXPECT_TRUE(result.exited(0)) << "status " << result.status;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "vopen: can't find its own path: File name too long\n");
      EXPECT_FALSE(openerStarted());
    }
  }
}

// Whether unshare could not make a mount namespace here.
bool noMountNamespace(const Result& result) {
  return result.exited(1) && result.out.empty() && result.err.find("unshare") == 0;
}

// vopen run where the system fails it, in a mount namespace of its own: the
// front can't read its own path (an empty /proc), or Qt can't start (no
// platform plugin in the system's Qt). vopen says so in one line, opens
// nothing and ends with 0, as any failure ends: Qt would end the process
// with SIGABRT.
TEST_F(Vopen, SaysSoWhereTheSystemFailsIt) {
  const std::string empty = installed / "empty";
  harness::makeDirectories(empty);
  struct Case {
    const char* name;
    std::string mount;  // the command that spoils the system
    std::string err;    // what standard error begins with
  };
  const std::vector<Case> cases = {
      {"NoProc", "mount -t tmpfs tmpfs /proc", "vopen: can't find its own path: No such file or directory\n"},
      {"NoPlatformPlugin", "mount --bind \"$EMPTY\" " + std::string(QT_PLUGIN_DIR) + "/platforms",
       "vopen: Qt failed: This application failed to start because no Qt platform plugin could be "
       "initialized."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command run = inAMountNamespaceOfItsOwn(c.mount + " && exec \"$0\" \"$1\"");
    run.env.push_back("EMPTY=" + empty);
    Result result = harness::run(run);
    if (noMountNamespace(result)) GTEST_SKIP() << "no mount namespace here: " << result.err;
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(openerStarted());
  }
}

// The system as a locked-down machine has it, in a mount namespace of its
// own: a user database that never answers (a directory service that hangs,
// as a FIFO over /etc/passwd does), a /dev without a null device (a tmpfs
// over it, as some containers have), where Qt would make a directory in its
// place. vopen's Qt looks no user up and makes nothing: it opens the URL at
// once, and /dev is as it was.
TEST_F(Vopen, OpensTheUrlOnALockedDownSystem) {
  const std::string fifo = installed / "user-database";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = installed / "vopen-out";
  struct Case {
    const char* name;
    std::string mount;  // the command that locks the system down
    std::string after;  // what the script prints once vopen has ended
  };
  const std::vector<Case> cases = {
      {"UserDatabaseThatNeverAnswers", "mount --bind \"$FIFO\" /etc/passwd", ""},
      {"DevWithoutANullDevice", "mount -t tmpfs tmpfs /dev", "ls -A /dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((opener + ".record").c_str());
    for (const std::vector<std::string>& unset : {std::vector<std::string>{}, {"XDG_RUNTIME_DIR", "TMPDIR"}}) {
      Command run = inAMountNamespaceOfItsOwn(c.mount + " && \"$0\" \"$1\" >\"$OUT\" 2>&1; echo $?; " +
                                              c.after);
      run.env = harness::without(run.env, unset);
      run.env.push_back("FIFO=" + fifo);
      run.env.push_back("OUT=" + out);
      const auto start = std::chrono::steady_clock::now();
      Result result = harness::run(run);
      if (noMountNamespace(result)) GTEST_SKIP() << "no mount namespace here: " << result.err;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(result.out, "1\n") << "vopen's status, then what it made in /dev";
      EXPECT_EQ(harness::readFile(out), vopenLogLine(kUrl));
      ASSERT_TRUE(openerStarted());
      EXPECT_EQ(harness::readRecord(opener).argv, (std::vector<std::string>{"xdg-open", kUrl}));
    }
  }
}

// A vendor that ships its own C library may set GCONV_PATH for its client,
// naming converters built for that library. vopen's Qt, which runs on the
// system's C library, reads no list of converters from there, even in a
// locale whose character set needs one: here the list is a FIFO, which holds
// whoever opens it. The opener gets GCONV_PATH as the caller had it.
TEST_F(Vopen, ReadsNoConvertersThatTheCallerNames) {
  const std::string locales = installed / "locales";
  ASSERT_NO_FATAL_FAILURE(makeLatin1Locale(locales));
  const std::string converters = installed / "converters";
  harness::makeDirectories(converters);
  ASSERT_EQ(mkfifo((converters + "/gconv-modules").c_str(), 0600), 0);

  Command run = command({kUrl});
  run.env.push_back("LOCPATH=" + locales);
  run.env.push_back("LANG=de_DE.ISO-8859-1");
  run.env.push_back("GCONV_PATH=" + converters);
  expectOpened(runVopen(run), kUrl);
  EXPECT_EQ(harness::readRecord(opener).env, run.env);
}

// vopen under limits that a sandbox sets (tests/sandbox/sandbox.c), from
// the installation's root.
Result runInASandbox(const Command& vopen, const std::vector<std::string>& limits) {
  Command run = vopen;
  run.program = SANDBOX_BINARY;
  run.argv = {"sandbox"};
  run.argv.insert(run.argv.end(), limits.begin(), limits.end());
  run.argv.insert(run.argv.end(), {kVopenBinary, kUrl});
  return harness::run(run);
}

// How the front starts its Qt part, and where.
struct FrontCase {
  const char* name;
  bool execveatRefused;  // by a sandbox's seccomp filter
  // The environment filled to the very byte that the kernel takes for the
  // front's start, with the front at the end of a folder whose path is
  // longer than the opener's, or started by a short relative path.
  enum class Filled { No, FrontInALongFolder, FrontByAShortPath } filled;
  // The Qt part's file replaced, by a rename, between the front's open of
  // it and its start (strace holds that start).
  bool qtPartReplaced = false;
};

void PrintTo(const FrontCase& c, std::ostream* os) { *os << c.name; }

class VopenFront : public Vopen, public ::testing::WithParamInterface<FrontCase> {
 protected:
  const std::string folder = installed / "a-folder-whose-path-is-longer-than-the-openers";

  void SetUp() override {
    harness::copyVopen(kVopenBinary, folder);
    ASSERT_GT(folder.size(), opener.size());
  }

  // The opener that the case's front finds: by a path no longer than the
  // front's own, so that it has the room that the front had.
  std::string openerFound() const {
    return GetParam().filled == FrontCase::Filled::FrontByAShortPath ? folder + "/xdg-open" : opener;
  }

  // The front, as the case starts it, with `count` more entries of 1 KiB,
  // then one of `padding` bytes more.
  Command front(size_t count, size_t padding) const {
    const FrontCase& c = GetParam();
    Command run = command({kUrl});
    run.program = folder + "/vopen";
    if (c.filled == FrontCase::Filled::FrontByAShortPath) {
      // Started as "./././vopen" from its folder, the opener found there by
      // an empty entry of PATH, as "xdg-open": its name, three bytes longer
      // than "vopen", and its path take no more room than the front's.
      harness::copyExecutable(STANDIN_BINARY, openerFound());
      run.cwd = folder;
      run.program = "./././vopen";
      run.env.front() = "PATH=:/usr/bin:/bin";
    }
    run.refuseExecveat = c.execveatRefused;
    for (size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "QT_FILLER_%06zu=", i);
      run.env.push_back(name + std::string(1024 - std::strlen(name), 'f'));
    }
    if (c.filled != FrontCase::Filled::No) run.env.push_back("QT_PADDING=" + std::string(padding, 'p'));
    return run;
  }

  bool frontStarts(size_t count, size_t padding) const {
    Result result = harness::run(front(count, padding));
    return !(result.exited(126) && result.err.find("Argument list too long") != std::string::npos);
  }

  // The most entries of 1 KiB with which the kernel starts the front, then
  // the longest padding after one entry fewer: the front starts with one
  // byte more of it no longer.
  Command frontFilledToTheByte() const {
    size_t starts = 0, refused = 1;
    while (frontStarts(refused, 0)) starts = refused, refused *= 2;
    while (refused - starts > 1) {
      size_t middle = (starts + refused) / 2;
      (frontStarts(middle, 0) ? starts : refused) = middle;
    }
    EXPECT_GT(starts, 100u);
    size_t fits = 0, tooLong = 3 * 1024;
    EXPECT_TRUE(frontStarts(starts - 1, fits));
    EXPECT_FALSE(frontStarts(starts - 1, tooLong));
    while (tooLong - fits > 1) {
      size_t middle = (fits + tooLong) / 2;
      (frontStarts(starts - 1, middle) ? fits : tooLong) = middle;
    }
    return front(starts - 1, fits);
  }

  // The front run under strace, which refuses its execveat and holds its
  // start by path for 2 s, while the Qt part's file is replaced by a
  // stand-in that would leave a record.
  Result runWhileItsQtPartIsReplaced(Command& run) const {
    const std::string qtPart = harness::qtPartOf(folder + "/vopen");
    const std::string replacement = qtPart + ".new";
    harness::copyExecutable(STANDIN_BINARY, replacement);
    const std::string trace = installed / "trace";
    // LeakSanitizer does not work under ptrace; the other tests look for
    // leaks.
    for (std::string& entry : run.env)
      if (entry.rfind("ASAN_OPTIONS=", 0) == 0) entry += ":detect_leaks=0";
    Command traced = run;
    traced.program = "/usr/bin/strace";
    traced.argv = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,execveat",
                   "-e", "inject=execveat:error=EPERM", "-e", "inject=execve:delay_enter=2000000:when=1",
                   run.program};
    traced.argv.insert(traced.argv.end(), run.argv.begin() + 1, run.argv.end());
    traced.whileRunning = [&](pid_t) {
      for (int i = 0; i < 1000 && harness::readFile(trace).find("(INJECTED)") == std::string::npos; ++i)
        usleep(10000);
      EXPECT_EQ(rename(replacement.c_str(), qtPart.c_str()), 0) << std::strerror(errno);
    };
    Result result = harness::run(traced);
    const std::string calls = harness::readFile(trace);
    EXPECT_NE(calls.find("EPERM (Operation not permitted) (INJECTED)"), std::string::npos)
        << "strace refused no execveat";
    EXPECT_NE(calls.find("(DELAYED)"), std::string::npos) << "strace held no start";
    EXPECT_FALSE(harness::exists(qtPart + ".record")) << "the file put at the Qt part's path ran";
    return result;
  }
};

// The front starts its Qt part through a descriptor for its file: by
// execveat, or by the descriptor's own path where a sandbox refuses that
// call. So the part starts wherever the front starts (its path is longer
// than the front's, but the descriptor's is not), the environment filled
// to the byte included, and a file put at the part's path after the front
// opened it never runs. The URL is opened with every entry handed on.
TEST_P(VopenFront, StartsItsQtPartWhereverItStarts) {
  const FrontCase& c = GetParam();
  ASSERT_TRUE(!c.qtPartReplaced || harness::exists("/usr/bin/strace")) << "strace is not installed";
  Command run = c.filled == FrontCase::Filled::No ? front(0, 0) : frontFilledToTheByte();
  unlink((openerFound() + ".record").c_str());
  Result result = c.qtPartReplaced ? runWhileItsQtPartIsReplaced(run) : harness::run(run);
  EXPECT_TRUE(result.exited(1)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, vopenLogLine(kUrl));
  EXPECT_EQ(result.err, "");
  Record record = harness::readRecord(openerFound());
  EXPECT_EQ(record.argv, (std::vector<std::string>{"xdg-open", kUrl}));
  EXPECT_EQ(record.env, run.env);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, VopenFront,
    ::testing::Values(
        FrontCase{"ByExecveat", false, FrontCase::Filled::No},
        FrontCase{"WhereExecveatIsRefused", true, FrontCase::Filled::No},
        FrontCase{"FilledToTheByteInALongFolder", false, FrontCase::Filled::FrontInALongFolder},
        FrontCase{"FilledToTheByteInALongFolderWhereExecveatIsRefused", true,
                  FrontCase::Filled::FrontInALongFolder},
        FrontCase{"FilledToTheByteByAShortPath", false, FrontCase::Filled::FrontByAShortPath},
        FrontCase{"FilledToTheByteByAShortPathWhereExecveatIsRefused", true,
                  FrontCase::Filled::FrontByAShortPath},
        // strace refuses the execveat itself.
        FrontCase{"QtPartReplacedBeforeItsStartWhereExecveatIsRefused", false, FrontCase::Filled::No,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// A table of descriptors with few left: vopen opens the URL wherever its
// Qt part can start, and where it can't it ends with 0 and one line of its
// own, never by a signal.
TEST_F(Vopen, NeverEndsByASignalForWantOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime tests whether memory can be read through a
  // pipe of its own: with no descriptor left for it, it takes a sound
  // object for a broken one. The plain and Qt 6 builds run this.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  const int enough = 8;
  for (int left = 0; left <= enough; ++left) {
    SCOPED_TRACE(std::to_string(left) + " descriptors free");
    unlink((opener + ".record").c_str());
    Result result = runInASandbox(command({kUrl}), {"--free-descriptors", std::to_string(left)});
    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status << "\n" << result.err;
    if (left == enough || WEXITSTATUS(result.status) == 1) {
      expectOpened(result, kUrl);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("vopen: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(openerStarted());
  }
}

// Without XDG_RUNTIME_DIR and TMPDIR, Qt would make its runtime directory,
// "runtime-<user>", in the system's temporary folder. vopen's Qt makes none:
// run where that folder is a fresh one of its own, vopen leaves it empty.
TEST_F(Vopen, MakesNoRuntimeDirectoryInTheSystemsTemporaryFolder) {
  Command run = inAMountNamespaceOfItsOwn(
      "mount -t tmpfs tmpfs /tmp && \"$0\" \"$1\" >/dev/null 2>&1; ls -A /tmp");
  run.env = harness::without(run.env, {"XDG_RUNTIME_DIR", "TMPDIR"});
  Result result = harness::run(run);
  if (noMountNamespace(result)) GTEST_SKIP() << "no mount namespace here: " << result.err;
  EXPECT_TRUE(result.exited(0)) << "status " << result.status << "\n" << result.err;
  EXPECT_EQ(result.out, "") << "vopen's Qt made these in the temporary folder";
}

// When vopen's Qt part is replaced or removed just after it started, as an
// upgrade or the package's removal may do, Qt can't find the program's folder
// by its file. It never takes the working directory for it, the client's
// folder, where the vendor keeps plugins, nor the folder where PATH finds
// a program of its bare name: nothing opens the plugin folder there or a
// file in it, as the kernel reports it; so too where the client's folder
// may be searched but not read.
TEST_F(Vopen, ReadsNoPluginOfTheWorkingFolderWhenItsQtPartIsGone) {
  const std::string client = installed / "client";
  harness::copyVopen(kVopenBinary, client);
  const std::string qtPart = harness::qtPartOf(client + "/vopen");
  const std::string successor = qtPart + ".new";
  const std::string plugins = client + "/platforms";
  harness::makeDirectories(plugins);
  harness::copyExecutable(std::string(QT_PLUGIN_DIR) + "/platforms/libqoffscreen.so",
                          plugins + "/libqvendor.so");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, plugins.c_str(), IN_OPEN | IN_ACCESS), 0);
  struct Case {
    const char* name;
    std::string from, to;  // renamed as the Qt part loads; removed where `to` is empty
    bool searchOnly;       // the working folder may be searched, not read
  };
  for (const Case& c : {Case{"Replaced", successor, qtPart, false}, Case{"Removed", qtPart, "", false},
                        Case{"ReplacedInASearchOnlyFolder", successor, qtPart, true}}) {
    SCOPED_TRACE(c.name);
    harness::copyExecutable(harness::qtPartOf(kVopenBinary), qtPart);
    harness::copyExecutable(harness::qtPartOf(kVopenBinary), successor);
    unlink((opener + ".record").c_str());
    Command run = command({kUrl});
    run.program = client + "/vopen";
    run.cwd = client;
    // The client's folder first on PATH too, where Qt would find a program
    // that it knows by its bare name.
    for (std::string& entry : run.env)
      if (entry.rfind("PATH=", 0) == 0) entry.insert(5, client + ":");
    harness::injectFaults(run, {"FAULT_RENAME_ON_LOAD=" + c.from + ":" + c.to});
    if (c.searchOnly) run.env.push_back("FAULT_SEARCH_ONLY=" + std::filesystem::canonical(client).string());
    expectOpened(runVopen(run), kUrl);
    EXPECT_FALSE(harness::exists(c.from)) << c.from << " is still there";
    EXPECT_EQ(harness::readRecord(opener).cwd, client);
    alignas(inotify_event) char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the working folder's plugins were read";
  }
  close(watch);
}

// An upgrade replaces the front with a rename while the client may be
// starting it: the running front is then a file that has gone, which the
// kernel names with " (deleted)" after it. It still runs the Qt part beside
// its successor. A front whose own name ends so, and is there, runs its own.
TEST_F(Vopen, FindsItsQtPartWhileBeingReplaced) {
  const std::string client = installed / "client";
  harness::copyVopen(kVopenBinary, client);
  harness::copyExecutable(kVopenBinary, client + "/vopen.new");
  // Elsewhere, where the replaced front above would not find its Qt part.
  const std::string oddName = installed / "odd/vopen (deleted)";
  harness::makeDirectories(oddName + ".d");
  harness::copyExecutable(kVopenBinary, oddName);
  harness::copyExecutable(harness::qtPartOf(kVopenBinary), harness::qtPartOf(oddName));
  // The shell holds the front open, renames its successor over it and runs
  // the file that it holds.
  const std::string replaceAndRun =
      "exec 3<\"$0\" && mv \"$0.new\" \"$0\" && exec /proc/self/fd/3 \"$1\"";
  const std::string runAsIs = "exec \"$0\" \"$1\"";
  struct Case {
    const char* name;
    std::string front;
    std::string script;
  };
  for (const Case& c : {Case{"Replaced", client + "/vopen", replaceAndRun},
                        Case{"NamedSo", oddName, runAsIs}}) {
    SCOPED_TRACE(c.name);
    unlink((opener + ".record").c_str());
    Command run = command({});
    run.program = "/bin/sh";
    run.argv = {"sh", "-c", c.script, c.front, kUrl};
    expectOpened(runVopen(run), kUrl);
  }
  EXPECT_FALSE(harness::exists(client + "/vopen.new")) << "the front was not replaced";
}

}  // namespace

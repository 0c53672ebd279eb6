// KorvuLauncher as users meet it: the real binary copied into a temporary
// install directory beside a recording stand-in `korvu`, its standard error
// compared byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/elf.h"
#include "support/files.h"
#include "support/fuzz_seed.h"
#include "support/installation.h"
#include "support/launcher_transcript.h"
#include "support/process.h"
#include "support/record.h"

using harness::Command;
using harness::Record;
using harness::Result;

namespace {

const std::string kLauncherBinary = harness::launcherUnderTest();

// A statically linked launcher (as the package ships it) takes no preload
// library, so the failures that one injects can't be made with it; the
// dynamically linked builds of the suite cover them.
const bool kLauncherTakesPreload = harness::takesPreload(kLauncherBinary);
#define SKIP_UNLESS_PRELOAD_WORKS()                                          \
  if (!kLauncherTakesPreload)                                                \
  GTEST_SKIP() << kLauncherBinary << " is statically linked: no failure can be injected"

using Pairs = harness::VariablePairs;
using Transcript = harness::LauncherTranscript;
using harness::cantLoad;
using harness::endedBySignal;
using harness::exitedWith;
using harness::homeLine;

// Every run of the launcher in this suite is also a seed for its fuzz target.
Result launch(const Command& command) { return harness::runAndSeed(command, "launcher"); }

class Launcher : public ::testing::Test {
 protected:
  const harness::Installation installed;
  const std::string& install = installed.install;
  const std::string& home = installed.home;
  const std::string& elsewhere = installed.elsewhere;  // the user's current directory
  const std::string& launcher = installed.launcherPath;
  const std::string& client = installed.clientPath;

  Command command(const std::vector<std::string>& arguments) const {
    return installed.launcher(arguments);
  }

  void writeSettings(const std::string& content) const {
    harness::writeFile(installed.settingsPath, content);
  }

  // What a run without a settings file writes, found at the first guess.
  Transcript plainRun(const std::string& arguments = "", int exitCode = 0) const {
    return harness::launcherTranscript(installed, arguments, exitCode << 8);
  }

  // What a run writes whose settings file asks for the basic render loop.
  Transcript basicRenderLoopRun() const {
    Transcript t = plainRun();
    t.settingsRead({{"QSG_RENDER_LOOP", "basic"}});
    return t;
  }

  // Runs the launcher, where a preload library can count the writes to its
  // standard error, with each of them counted, and expects every write to
  // end a line: a line split among writes may be broken up by another
  // program's output on the same standard error.
  Result launchCountingWrites(Command run) const {
    if (!kLauncherTakesPreload) return launch(run);
    const std::string record = installed / "writes-to-standard-error";
    unlink(record.c_str());
    harness::injectFaults(run, {"FAULT_RECORD_WRITES=" + record});
    Result result = launch(run);
    // Each write ends a line (a newline inside an argument aside, every
    // line of the launcher ends with its only one), and together they make
    // the whole output.
    size_t written = 0;
    for (size_t size : writesOfTheFirstProcess(harness::readFile(record))) {
      written += size;
      EXPECT_TRUE(written > 0 && written <= result.err.size() && result.err[written - 1] == '\n')
          << "a write of " << size << " bytes ends inside a line, at byte " << written;
    }
    EXPECT_EQ(written, result.err.size());
    return result;
  }

  // The sizes of the writes recorded for the process that wrote first (the
  // launcher, before its client exists).
  static std::vector<size_t> writesOfTheFirstProcess(const std::string& record) {
    std::istringstream lines(record);
    long first = -1, pid = 0;
    size_t bytes = 0;
    std::vector<size_t> sizes;
    while (lines >> pid >> bytes) {
      if (first < 0) first = pid;
      if (pid == first) sizes.push_back(bytes);
    }
    return sizes;
  }

  static void expectLauncherOutput(const Result& result, const Transcript& expected) {
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected.text());
  }
};

TEST_F(Launcher, StartsTheClientAsConfigured) {
  writeSettings(
      "[General]\nQSG_RENDER_LOOP = threaded\nenableQmlCache = no\n"
      "scaleFactor = 1.5 ; laptop panel\n");
  Command run = command({"a", "b"});
  // Inherited values of the client's variables are replaced where they stand;
  // a stale duplicate is not left behind for the dynamic linker to find.
  run.env = harness::baseEnvironment();
  // Names that merely begin like the client's variables are other variables.
  std::vector<std::string> inherited = {"LD_LIBRARY_PATH=/old/libs", "HOME=" + home,
                                        "QSG_INFO=0", "OTHER=kept as it is",
                                        "QT_SCALE_FACTOR_ROUNDING_POLICY=PassThrough",
                                        "XTH_HOME_BACKUP=/backup", "LD_LIBRARY_PATHS=/other",
                                        "LD_LIBRARY_PATH=/older/libs"};
  run.env.insert(run.env.end(), inherited.begin(), inherited.end());

  Result result = launch(run);

  Transcript expected = plainRun("a b ");
  expected.settingsRead(
      {{"QSG_RENDER_LOOP", "threaded"}, {"QML_DISABLE_DISK_CACHE", "1"}, {"QT_SCALE_FACTOR", "1.5"}});
  expectLauncherOutput(result, expected);

  Record record = harness::readRecord(client);
  EXPECT_EQ(record.argv, (std::vector<std::string>{client, "a b "}));
  std::vector<std::string> env = harness::baseEnvironment();
  for (const std::string& entry :
       {"LD_LIBRARY_PATH=" + install, "HOME=" + home, std::string("QSG_INFO=1"),
        std::string("OTHER=kept as it is"),
        std::string("QT_SCALE_FACTOR_ROUNDING_POLICY=PassThrough"),
        std::string("XTH_HOME_BACKUP=/backup"), std::string("LD_LIBRARY_PATHS=/other"),
        "XTH_HOME=" + home + "/.Korvu_Halls",
        std::string("QSG_RENDER_LOOP=threaded"), std::string("QML_DISABLE_DISK_CACHE=1"),
        std::string("QT_SCALE_FACTOR=1.5")})
    env.push_back(entry);
  EXPECT_EQ(record.env, env);
  EXPECT_EQ(record.cwd, install);
  EXPECT_EQ(record.fds, "0,1,2");
  EXPECT_EQ(record.blocked, 0u);
  EXPECT_EQ(harness::standardSignals(record.ignored), 0u);
}

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string messages;  // the lines for the arguments left out, in order
  std::string accepted;  // the argument string
};

// An argument whose line is more than a pipe holds.
const std::string kFarOverBudget(100000, 'w');

std::string tooLong(const std::string& argument) { return "command is too long: " + argument + "\n"; }
std::string refused(const std::string& argument) {
  return "injection vulnerability is found, argv[i] =  " + argument + "\n";
}

std::vector<ArgumentCase> argumentCases() {
  const std::string full(4094, 'x');
  const std::string over(4095, 'y');
  const std::string overWithDollar = std::string(4094, 'z') + "$";
  return {
      {"None", {}, "", ""},
      {"TwoJoined", {"a", "b"}, "", "a b "},
      {"BlankInside", {"a b"}, "", "a b "},
      {"EmptyTakesABlank", {"", "c"}, "", " c "},
      {"FullBudget", {full}, "", full + " "},
      {"NothingAfterFullBudget", {full, ""}, tooLong(""), full + " "},
      {"OneOverBudget", {over}, tooLong(over), ""},
      {"DroppedUsesNoBudget", {over, "a", "b"}, tooLong(over), "a b "},
      {"FarOverBudget", {kFarOverBudget, "a"}, tooLong(kFarOverBudget), "a "},
      {"LengthBeforeCharacters", {overWithDollar}, tooLong(overWithDollar), ""},
      {"HarmlessCharacters", {"}", ";", "back\\slash", "new\nline", "a&b|c>d"}, "",
       "} ; back\\slash new\nline a&b|c>d "},
      {"RefusedCharacters",
       {"{x", "it's", "say \"hi\"", "`id`", "$HOME", "kept"},
       refused("{x") + refused("it's") + refused("say \"hi\"") + refused("`id`") +
           refused("$HOME"),
       "kept "},
  };
}

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class LauncherArguments : public Launcher, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(LauncherArguments, JoinsWhatFitsAndRefusesTheRest) {
  const ArgumentCase& c = GetParam();
  Result result = launchCountingWrites(command(c.arguments));
  Transcript expected = plainRun(c.accepted);
  expected.argumentMessages = c.messages;
  expectLauncherOutput(result, expected);
  EXPECT_EQ(harness::readRecord(client).argv, (std::vector<std::string>{client, c.accepted}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherArguments, ::testing::ValuesIn(argumentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  const char* action;  // STANDIN_ACTION, or how the client is spoiled
  std::string end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LauncherClientEnd : public Launcher, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LauncherClientEnd, ReportsHowTheClientEnded) {
  const EndCase& c = GetParam();
  Command run = command({});
  std::string action = c.action;
  if (action == "missing") {
    unlink(client.c_str());
  } else if (action == "not-executable") {
    chmod(client.c_str(), 0644);
  } else if (action == "not-a-program") {
    harness::writeFile(client, "this is no program\n", 0755);
  } else {
    run.env.push_back("STANDIN_ACTION=" + action);
  }
  Result result = launch(run);
  Transcript expected = plainRun();
  if (action == "missing")  // not at the first guess, and not beside the executable either
    expected.locate = "korvu not exist at current directory - " + install + "\nkorvu path is: " +
                      install + "\n";
  expected.end = c.end;
  expectLauncherOutput(result, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherClientEnd,
    ::testing::Values(EndCase{"Success", "exit:0", exitedWith(0)},
                      EndCase{"ExitCode1", "exit:1", exitedWith(1)},
                      EndCase{"ExitCode3", "exit:3", exitedWith(3)},
                      EndCase{"ExitCode255", "exit:255", exitedWith(255)},
                      EndCase{"Killed", "signal:9", endedBySignal(9)},
                      EndCase{"Terminated", "signal:15", endedBySignal(15)},
                      EndCase{"Missing", "missing", exitedWith(127)},
                      EndCase{"NotExecutable", "not-executable", exitedWith(127)},
                      EndCase{"NotAProgram", "not-a-program", exitedWith(127)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launcher, ClientStartsWithTheSignalStateTheLauncherHad) {
  {
    Result result = launch(command({}));
    expectLauncherOutput(result, plainRun());
    Record record = harness::readRecord(client);
    EXPECT_EQ(harness::standardSignals(record.ignored), 0u) << "SIGINT or SIGQUIT left ignored";
    EXPECT_EQ(record.blocked, 0u) << "SIGCHLD left blocked";
  }
  {
    Command run = command({});
    run.ignoredSignals = {SIGINT};
    run.blockedSignals = {SIGUSR1};
    Result result = launch(run);
    expectLauncherOutput(result, plainRun());
    Record record = harness::readRecord(client);
    EXPECT_EQ(harness::standardSignals(record.ignored), harness::signalBit(SIGINT));
    EXPECT_EQ(record.blocked, harness::signalBit(SIGUSR1));
  }
}

// An interrupt typed at the terminal goes to the whole foreground group: the
// client takes it with its own disposition, the launcher stays to report.
TEST_F(Launcher, InterruptEndsTheClientButNotTheLauncher) {
  Command run = command({});
  run.env.push_back("STANDIN_ACTION=wait");
  run.ownProcessGroup = true;
  run.whileRunning = harness::signalGroupOnceReady(client + ".ready", SIGINT);
  Result result = launch(run);
  Transcript expected = plainRun();
  expected.end = endedBySignal(SIGINT);
  expectLauncherOutput(result, expected);
}

// The children of a process, by their pids.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::istringstream children(harness::readFile("/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(pid) + "/children"));
  std::vector<pid_t> pids;
  for (pid_t child; children >> child;) pids.push_back(child);
  return pids;
}

// The launcher's child that runs the client (a shell may have left others).
pid_t clientOf(pid_t launcher) {
  for (pid_t child : childrenOf(launcher))
    if (harness::readFile("/proc/" + std::to_string(child) + "/comm") == "korvu\n") return child;
  return -1;
}

// What the launcher holds open, by the targets of its descriptors.
std::vector<std::string> openFilesOf(pid_t pid) {
  std::vector<std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code error;
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return targets;
}

struct WaitCase {
  const char* name;
  bool fromAShell;  // started by exec from a shell that left a child running
  void (*meanwhile)(pid_t launcher, pid_t client);
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class LauncherWaiting : public Launcher, public ::testing::WithParamInterface<WaitCase> {};

// The launcher waits for its own client, however long it runs, until it has
// ended: not when the client or the launcher is stopped and continued, and
// not when another child of the launcher's process ends (a shell that execs
// the launcher may leave one behind). Meanwhile it holds no settings file
// open. The client is ended by SIGTERM at last.
TEST_P(LauncherWaiting, WaitsForItsOwnClientUntilItEnds) {
  const WaitCase& c = GetParam();
  writeSettings("[General]\nQSG_RENDER_LOOP = basic\n");
  const std::string settings = home + "/.config/korvu.conf";
  Command run = command({});
  run.env.push_back("STANDIN_ACTION=wait");
  if (c.fromAShell) {
    run.program = "/bin/sh";
    run.argv = {"sh", "-c", "sleep 0.2 & exec \"$0\"", launcher};
  }
  run.whileRunning = [&](pid_t launcherPid) {
    ASSERT_TRUE(harness::waitForFile(client + ".ready"));
    pid_t clientPid = clientOf(launcherPid);
    ASSERT_GT(clientPid, 0) << "no client among the launcher's children";
    for (const std::string& target : openFilesOf(launcherPid))
      EXPECT_NE(target, settings) << "the settings file is still open";
    c.meanwhile(launcherPid, clientPid);
    usleep(50000);
    EXPECT_EQ(clientOf(launcherPid), clientPid) << "the launcher no longer waits for its client";
    kill(clientPid, SIGTERM);
  };
  Result result = launch(run);
  Transcript expected = basicRenderLoopRun();
  expected.end = endedBySignal(SIGTERM);
  expectLauncherOutput(result, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, LauncherWaiting,
    ::testing::Values(WaitCase{"LauncherStoppedAndContinued", false,
                               [](pid_t launcher, pid_t) {
                                 kill(launcher, SIGSTOP);
                                 usleep(50000);
                                 kill(launcher, SIGCONT);
                               }},
                      WaitCase{"ClientStoppedAndContinued", false,
                               [](pid_t, pid_t client) {
                                 kill(client, SIGSTOP);
                                 usleep(100000);
                                 kill(client, SIGCONT);
                               }},
                      WaitCase{"AnotherChildEnds", true, [](pid_t, pid_t) { usleep(400000); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launcher, ReportsAChildThatCannotBeCreated) {
  SKIP_UNLESS_PRELOAD_WORKS();
  Command run = command({"a"});
  harness::injectFaults(run, {"FAULT_SPAWN=11"});  // EAGAIN: the process limit is reached
  Result result = launch(run);
  Transcript expected = plainRun("a ");
  expected.end = "fork() failed ,can't create child process.\n";
  expectLauncherOutput(result, expected);
  EXPECT_FALSE(harness::exists(client + ".record"));
}

// `text` with each mark ("{root}", say) replaced by what it stands for.
std::string withMarksReplaced(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
  for (const auto& [mark, path] : marks)
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
  return text;
}

struct LocateCase {
  const char* name;
  std::string argv0;   // {launcher} and {root} stand for their paths
  std::string cwd;     // {elsewhere} or {root}
  std::string locate;  // what the launcher says while it looks; {elsewhere} and {install} too
};

void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }

class LauncherLocating : public Launcher, public ::testing::WithParamInterface<LocateCase> {
 protected:
  void SetUp() override {
    harness::makeDirectories(installed / "bin");
    ASSERT_EQ(symlink(launcher.c_str(), (installed / "bin/KorvuLauncher").c_str()), 0);
  }

  std::string filled(const std::string& text) const {
    return withMarksReplaced(text, {{"{launcher}", launcher},
                                    {"{root}", installed.root()},
                                    {"{elsewhere}", elsewhere},
                                    {"{install}", install}});
  }
};

// How the launcher directory is settled from argument zero, the current
// directory and the running executable.
TEST_P(LauncherLocating, FindsTheClientBesideItself) {
  const LocateCase& c = GetParam();
  Command run = command({});
  run.argv[0] = filled(c.argv0);
  run.cwd = filled(c.cwd);
  Result result = launch(run);
  Transcript expected = plainRun();
  expected.locate = filled(c.locate);
  expectLauncherOutput(result, expected);
  EXPECT_EQ(harness::readRecord(client).cwd, install);
}

const std::string kNotHere = "korvu not exist at current directory - ";
const std::string kFoundInstall = "korvu path is: {install}\n";

INSTANTIATE_TEST_SUITE_P(
    ArgumentZero, LauncherLocating,
    ::testing::Values(
        LocateCase{"AbsolutePath", "{launcher}", "{elsewhere}", ""},
        LocateCase{"RelativePath", "install/KorvuLauncher", "{root}", ""},
        LocateCase{"ThroughALink", "{root}/bin/KorvuLauncher", "{elsewhere}", ""},
        LocateCase{"BareNameFromPath", "KorvuLauncher", "{elsewhere}",
                   kNotHere + "{elsewhere}\n" + kFoundInstall},
        LocateCase{"EmptyName", "", "{elsewhere}", kNotHere + "\n" + kFoundInstall}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare name was found through PATH: a `korvu` in the directory where the
// user happens to stand must not be started, not even when the running
// executable can't be found.
TEST_F(Launcher, NeverStartsAClientFromTheCurrentDirectory) {
  const std::string planted = elsewhere + "/korvu";
  harness::copyExecutable(STANDIN_BINARY, planted);
  harness::copyExecutable(kLauncherBinary, elsewhere + "/KorvuLauncher");
  const std::string notHere = "korvu not exist at current directory - " + elsewhere + "\n";
  // A bare name, and a path whose canonical form fails where the part that
  // was resolved is the current directory.
  for (const char* argv0 : {"KorvuLauncher", "nosuchdir/KorvuLauncher"}) {
    SCOPED_TRACE(argv0);
    unlink((client + ".record").c_str());
    Command run = command({});
    run.argv[0] = argv0;
    Result result = launch(run);
    Transcript expected = plainRun();
    expected.locate = notHere + "korvu path is: " + install + "\n";
    expectLauncherOutput(result, expected);
    EXPECT_EQ(harness::readRecord(client).cwd, install);
    EXPECT_FALSE(harness::exists(planted + ".record"));
  }
  SKIP_UNLESS_PRELOAD_WORKS();
  {
    Command run = command({});
    run.argv[0] = "KorvuLauncher";
    harness::injectFaults(run, {"FAULT_READLINK_EXE=1"});
    Result result = launch(run);
    Transcript expected = plainRun();
    expected.locate = notHere + "Fail to readlink /proc/self/exe!\n";
    expected.pairs.back().second = "";
    expected.clientPath = "/korvu";
    expected.end = exitedWith(127);
    expectLauncherOutput(result, expected);
  }
  EXPECT_FALSE(harness::exists(planted + ".record"));
}

TEST_F(Launcher, FallsBackToTheExecutableWhereverTheClientIsMissing) {
  // A launcher named by its path, with no client beside it.
  const std::string lonely = installed / "lonely";
  harness::makeDirectories(lonely);
  harness::copyExecutable(kLauncherBinary, lonely + "/KorvuLauncher");
  Command run = command({});
  run.program = run.argv[0] = lonely + "/KorvuLauncher";
  Result result = launch(run);
  Transcript expected = plainRun();
  expected.locate = "korvu not exist at current directory - " + lonely + "\nkorvu path is: " +
                    lonely + "\n";
  expected.pairs.back().second = lonely;
  expected.clientPath = lonely + "/korvu";
  expected.end = exitedWith(127);
  expectLauncherOutput(result, expected);

  // Started by a name in another folder that holds no client either: the
  // executable's folder is used all the same, and the launcher changes into
  // it (a relative HOME is taken from there).
  const std::string other = installed / "other";
  harness::makeDirectories(other);
  Command byOtherName = run;
  byOtherName.argv[0] = other + "/KorvuLauncher";
  harness::copyExecutable(kLauncherBinary, byOtherName.argv[0]);
  byOtherName.env = harness::without(byOtherName.env, {"HOME"});
  byOtherName.env.push_back("HOME=.");
  Transcript fromOther = expected;
  fromOther.locate = "korvu not exist at current directory - " + other + "\nkorvu path is: " +
                     lonely + "\n";
  fromOther.homeLines = homeLine(lonely);
  fromOther.settingsLines = cantLoad(lonely);
  fromOther.pairs = {{"XTH_HOME", lonely + "/.Korvu_Halls"}, {"QSG_INFO", "1"},
                     {"LD_LIBRARY_PATH", lonely}};
  expectLauncherOutput(launch(byOtherName), fromOther);

  // The link to the executable can't be read, or its target fills the whole
  // buffer (4096 bytes or more): the first guess stays.
  SKIP_UNLESS_PRELOAD_WORKS();
  expected.locate = "korvu not exist at current directory - " + lonely +
                    "\nFail to readlink /proc/self/exe!\n";
  for (const char* fault : {"FAULT_READLINK_EXE=1", "FAULT_READLINK_EXE=long"}) {
    SCOPED_TRACE(fault);
    Command faulty = run;
    harness::injectFaults(faulty, {fault});
    expectLauncherOutput(launch(faulty), expected);
  }

  // An empty argument zero, from the root folder, on a stack that holds old
  // bytes: the first guess is empty, and so stays the launcher directory.
  // Its change fails, so a relative HOME is taken from the root folder.
  Command fromRoot = command({});
  fromRoot.argv[0] = "";
  fromRoot.cwd = "/";
  fromRoot.env = harness::baseEnvironment();
  fromRoot.env.push_back("HOME=proc");
  harness::injectFaults(fromRoot, {"FAULT_READLINK_EXE=1", "FAULT_DIRTY_STACK=1"});
  Transcript inRoot = plainRun();
  inRoot.locate = "korvu not exist at current directory - \nFail to readlink /proc/self/exe!\n";
  inRoot.homeLines = homeLine("/proc");
  inRoot.settingsLines = cantLoad("/proc");
  inRoot.pairs = {{"XTH_HOME", "/proc/.Korvu_Halls"}, {"QSG_INFO", "1"}, {"LD_LIBRARY_PATH", ""}};
  inRoot.clientPath = "/korvu";
  inRoot.end = exitedWith(127);
  expectLauncherOutput(launch(fromRoot), inRoot);
}

TEST_F(Launcher, PassesOddCharactersInPathsThrough) {
  const std::string odd = installed / "a b\"c'd$e`f\\g;h";
  harness::makeDirectories(odd + "/home");
  harness::makeDirectories(odd + "/install");
  harness::copyExecutable(kLauncherBinary, odd + "/install/KorvuLauncher");
  harness::copyExecutable(STANDIN_BINARY, odd + "/install/korvu");
  Command run = command({});
  run.program = run.argv[0] = odd + "/install/KorvuLauncher";
  run.env = harness::baseEnvironment();
  run.env.push_back("HOME=" + odd + "/home");
  Result result = launch(run);
  Transcript expected;
  expected.homeLines = homeLine(odd + "/home");
  expected.settingsLines = cantLoad(odd + "/home");
  expected.pairs = {{"XTH_HOME", odd + "/home/.Korvu_Halls"},
                    {"QSG_INFO", "1"},
                    {"LD_LIBRARY_PATH", odd + "/install"}};
  expected.clientPath = odd + "/install/korvu";
  expected.end = exitedWith(0);
  expectLauncherOutput(result, expected);
  Record record = harness::readRecord(odd + "/install/korvu");
  EXPECT_EQ(record.value("XTH_HOME"), odd + "/home/.Korvu_Halls");
  EXPECT_EQ(record.value("LD_LIBRARY_PATH"), odd + "/install");
}

// A start line beyond 8191 characters is written whole, and the client gets
// its argument and environment unshortened.
TEST_F(Launcher, WritesALongStartLineWhole) {
  std::string deepHome = installed.root();
  while (deepHome.size() < 4000) deepHome += "/" + std::string(200, 'h');
  const std::string argument(4094, 'a');
  Command run = command({argument});
  run.env = harness::baseEnvironment();
  run.env.push_back("HOME=" + deepHome);  // its parent does not exist: taken as it is
  Result result = launchCountingWrites(run);
  Transcript expected = plainRun(argument + " ");
  expected.homeLines = homeLine(deepHome);
  expected.settingsLines = cantLoad(deepHome);
  expected.pairs.front().second = deepHome + "/.Korvu_Halls";
  expectLauncherOutput(result, expected);
  ASSERT_GT(result.err.size(), 8192u);
  Record record = harness::readRecord(client);
  EXPECT_EQ(record.value("XTH_HOME"), deepHome + "/.Korvu_Halls");
  EXPECT_EQ(record.argv.at(1), argument + " ");
}

// The lines of a transcript, each with its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

// Whether `written` holds the transcript's lines in their order, each whole
// or, at most `mostCut` of them, only its beginning, ended by a line feed
// of its own: none glued onto another. Lines may be missing.
::testing::AssertionResult noLineGluedOntoAnother(const std::string& written,
                                                 const std::string& transcript, size_t mostCut) {
  const std::vector<std::string> lines = linesOf(transcript);
  size_t next = 0, cut = 0;
  for (const std::string& piece : linesOf(written)) {
    if (piece.back() != '\n')
      return ::testing::AssertionFailure() << "the output ends inside a line: " << piece.substr(0, 80);
    const std::string text = piece.substr(0, piece.size() - 1);
    size_t found = next;
    while (found < lines.size() && lines[found] != piece) ++found;
    if (found == lines.size()) {
      found = next;
      while (found < lines.size() && lines[found].compare(0, text.size(), text) != 0) ++found;
      if (found == lines.size())
        return ::testing::AssertionFailure()
               << "no line of the transcript, nor its beginning, in its place: " << text.substr(0, 80);
      ++cut;
    }
    next = found + 1;
  }
  if (cut > mostCut) return ::testing::AssertionFailure() << cut << " lines cut short";
  return ::testing::AssertionSuccess();
}

// Readers of a standard error left non-blocking by the caller, a pipe that
// it shares with another program.
using Reader = Command::ErrPipeReader;
using std::chrono::milliseconds;
const Reader kDrainedSoon{milliseconds(300), 4096, milliseconds(2)};
// 1 KiB every 0.1 s: a line longer than the pipe holds takes seconds, more
// than the patience, though the reader never stops.
const Reader kTrickling{milliseconds(0), 1024, milliseconds(100)};
// 4 KiB every 1.9 s, just within the patience each time, for 12 s; then
// at once.
const Reader kALittleNowAndThen{milliseconds(0), 4096, milliseconds(1900), false, milliseconds(12000)};
const Reader kStopsAndComesBack{milliseconds(2500), 65536, milliseconds(0)};
const Reader kComesBackAfterAPause{milliseconds(3000), 65536, milliseconds(0)};
const Reader kBackWithinThePatience{milliseconds(1200), 65536, milliseconds(0)};
const Reader kAtTheEnd{milliseconds(0), 65536, milliseconds(0), true};

// 100 arguments of 4,095 bytes, each over the budget alone: 400 KB of
// lines, each longer than a pipe takes in one piece.
std::vector<std::string> manyLongArguments() {
  std::vector<std::string> arguments(100, std::string(4095, 'l'));
  arguments.push_back("a");
  return arguments;
}

// How the launcher's lines arrive.
enum class Arrives {
  Whole,            // every line, whole and in order
  TheBeginning,     // the first lines whole, the rest not at all
  NoneGlued,        // lines whole or cut short and ended, the client's end whole
};

struct NonBlockingCase {
  const char* name;
  Reader reader;
  std::vector<std::string> arguments;
  std::string clientAction;  // STANDIN_ACTION
  // The launcher handles a signal (as a library may make it), which comes
  // every 10 ms until the client starts: its waits for the reader are
  // interrupted again and again.
  bool interrupted;
  Arrives arrives;
  size_t mostCut;  // lines cut short, for NoneGlued
  milliseconds clientStartsWithin;
};

void PrintTo(const NonBlockingCase& c, std::ostream* os) { *os << c.name; }

class LauncherOnANonBlockingStandardError
    : public Launcher, public ::testing::WithParamInterface<NonBlockingCase> {};

// A write that the full pipe takes in part or refuses is carried on once
// there is room, so that a reader that keeps up gets every line whole and
// in order; one that is slow or stops holds the client's start for a few
// seconds at most (10 s at the very most), however long the lines; a line
// given up on midway is ended before the next begins, and later lines are
// whole or left out; a signal that interrupts a wait neither shortens nor
// stretches it. Once the reader comes back, it sees how the client ended.
TEST_P(LauncherOnANonBlockingStandardError, NeverGluesALineOntoAnother) {
  const NonBlockingCase& c = GetParam();
  if (c.interrupted) SKIP_UNLESS_PRELOAD_WORKS();
  std::vector<std::string> arguments = c.arguments;
  Transcript expected = plainRun("a ");
  arguments.pop_back();
  for (const std::string& argument : arguments) expected.argumentMessages += tooLong(argument);
  Command run = command(c.arguments);
  run.errPipe = c.reader;
  if (!c.clientAction.empty()) run.env.push_back("STANDIN_ACTION=" + c.clientAction);
  if (c.interrupted) harness::injectFaults(run, {"FAULT_HANDLE_SIGNAL=" + std::to_string(SIGUSR1)});
  const std::string clientRecord = client + ".record";
  std::chrono::steady_clock::duration clientStartedAfter{};
  run.whileRunning = [&](pid_t launcherPid) {
    const auto start = std::chrono::steady_clock::now();
    // Signals come only once the launcher catches them: before, they would end it.
    const std::string status = "/proc/" + std::to_string(launcherPid) + "/status";
    bool catches = false;
    while (!harness::exists(clientRecord) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      if (c.interrupted) {
        catches = catches || (harness::statusMask(status, "SigCgt") & harness::signalBit(SIGUSR1)) != 0;
        if (catches) kill(launcherPid, SIGUSR1);
      }
      usleep(10000);
    }
    clientStartedAfter = std::chrono::steady_clock::now() - start;
  };
  Result result = launch(run);
  EXPECT_TRUE(result.exited(0)) << "status " << result.status;
  EXPECT_EQ(harness::readRecord(client).argv, (std::vector<std::string>{client, "a "}));
  EXPECT_LT(clientStartedAfter, c.clientStartsWithin)
      << "the client started after "
      << std::chrono::duration_cast<milliseconds>(clientStartedAfter).count() << " ms";
  const std::string text = expected.text();
  switch (c.arrives) {
    case Arrives::Whole:
      EXPECT_EQ(result.err, text);
      break;
    case Arrives::TheBeginning:
      EXPECT_EQ(result.err, text.substr(0, result.err.size()));
      EXPECT_GE(result.err.size(), 4096u) << "the first lines, at least, fit in the pipe";
      break;
    case Arrives::NoneGlued: {
      EXPECT_TRUE(noLineGluedOntoAnother(result.err, text, c.mostCut)) << result.err.substr(0, 200);
      const std::string end = text.substr(text.find("success to create child process"));
      ASSERT_GE(result.err.size(), end.size());
      EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << "how the client ended";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, LauncherOnANonBlockingStandardError,
    ::testing::Values(
        // A pipe drained soon after it filled holds the launch up no longer.
        NonBlockingCase{"DrainedSoon", kDrainedSoon, {kFarOverBudget, "a"}, "", false,
                        Arrives::Whole, 0, milliseconds(1500)},
        NonBlockingCase{"Trickling", kTrickling, {kFarOverBudget, "a"}, "", false, Arrives::Whole,
                        0, milliseconds(7000)},
        // A reader that comes only once everything has ended holds the
        // launcher up once, for the patience.
        NonBlockingCase{"ReadAtTheEnd", kAtTheEnd, {kFarOverBudget, "a"}, "", false,
                        Arrives::TheBeginning, 0, milliseconds(4000)},
        NonBlockingCase{"StopsAndComesBack", kStopsAndComesBack, {kFarOverBudget, "a"},
                        "sleep:3000", false, Arrives::NoneGlued, 1, milliseconds(4000)},
        NonBlockingCase{"ComesBackWhileTheClientRuns", kComesBackAfterAPause,
                        {kFarOverBudget, "a"}, "sleep:4000", false, Arrives::NoneGlued, 1,
                        milliseconds(4000)},
        NonBlockingCase{"TakesALittleNowAndThen", kALittleNowAndThen, manyLongArguments(), "",
                        false, Arrives::NoneGlued, 1, milliseconds(10000)},
        NonBlockingCase{"InterruptedWhileTheReaderPauses", kBackWithinThePatience,
                        {kFarOverBudget, "a"}, "", true, Arrives::Whole, 0, milliseconds(4000)},
        NonBlockingCase{"InterruptedWhileTheReaderIsAway", kAtTheEnd, {kFarOverBudget, "a"}, "",
                        true, Arrives::TheBeginning, 0, milliseconds(4000)}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the kernel resolves an absolute HOME that exists, the launcher's
// home is the kernel's name for it; where the kernel refuses its links
// (ELOOP), HOME is taken as given.
void expectTheKernelAgrees(const std::string& home, const std::string& resolved) {
  if (home.empty() || home[0] != '/') return;
  const int file = open(home.c_str(), O_PATH | O_CLOEXEC);
  if (file < 0) {
    if (errno == ELOOP) {
      EXPECT_EQ(resolved, home) << "the kernel refuses this path's links";
    }
    return;
  }
  char kernels[PATH_MAX] = {};
  const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(file)).c_str(), kernels, sizeof kernels - 1);
  close(file);
  ASSERT_GT(length, 0);
  EXPECT_EQ(resolved, std::string(kernels, static_cast<size_t>(length))) << "the kernel's name for it";
}

struct HomeCase {
  const char* name;
  std::string home;      // value of HOME; {root}, {home} and {install} stand for their paths
  std::string resolved;  // expected home path
  std::string unsearchable = "";  // a directory that can't be searched, if any
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

// A home below the installation, where links of every kind lead.
class LauncherHome : public Launcher, public ::testing::WithParamInterface<HomeCase> {
 protected:
  const std::string real = installed / "real";

  void SetUp() override {
    harness::makeDirectories(real + "/user");
    harness::makeDirectories(installed / "parent/sub");
    ASSERT_EQ(symlink((real + "/user").c_str(), (installed / "home-link").c_str()), 0);
    ASSERT_EQ(symlink("real", (installed / "via").c_str()), 0);
    ASSERT_EQ(symlink("gone", (installed / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("no/such/place", (installed / "dangling-deep").c_str()), 0);
    ASSERT_EQ(symlink("loop", (installed / "loop").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (installed / "loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (installed / "loop-b").c_str()), 0);
    // Leads into that loop from outside it.
    ASSERT_EQ(symlink("./loop-a", (installed / "into-the-loop").c_str()), 0);
    // Names itself further down: the walk never comes back to where it was,
    // it only grows.
    ASSERT_EQ(symlink("deeper/..", (installed / "deeper").c_str()), 0);
    ASSERT_EQ(symlink((install + "/korvu").c_str(), (installed / "file-link").c_str()), 0);
    // Chains of links to the real home, as long as the kernel follows in one
    // path and longer.
    for (int length : {40, 41, 300}) {
      const std::string chain = installed / ("chain" + std::to_string(length) + "-");
      for (int i = 0; i < length; ++i) {
        std::string target = i + 1 < length ? chain + std::to_string(i + 1) : real + "/user";
        ASSERT_EQ(symlink(target.c_str(), (chain + std::to_string(i)).c_str()), 0);
      }
    }
    // Links that each name the one before twice: the walk doubles with every
    // link, so that one without a bound on the links it follows takes hours.
    ASSERT_EQ(symlink(".", (installed / "double0").c_str()), 0);
    for (int i = 1; i <= 30; ++i) {
      const std::string before = "double" + std::to_string(i - 1);
      ASSERT_EQ(symlink((before + "/" + before).c_str(), (installed / ("double" + std::to_string(i))).c_str()), 0);
    }
    // Links nested 17 deep, each target as long as a link holds, most of it
    // "./": the kernel resolves them, though what is left to resolve grows
    // past 64 KiB on the way.
    const std::string longDots = [] {
      std::string dots;
      while (dots.size() + 2 < PATH_MAX - 16) dots += "./";
      return dots;
    }();
    for (int i = 0; i < 17; ++i) {
      const std::string target = longDots + (i + 1 < 17 ? "nested" + std::to_string(i + 1) : "real/user");
      ASSERT_EQ(symlink(target.c_str(), (installed / ("nested" + std::to_string(i))).c_str()), 0);
    }
    // Relative links of the same text at different depths, each leading one
    // folder up: no walk comes back where it was.
    harness::makeDirectories(installed / "p/q/r");
    ASSERT_EQ(symlink("../up", (installed / "p/q/r/up").c_str()), 0);
    ASSERT_EQ(symlink("../up", (installed / "p/q/up").c_str()), 0);
    ASSERT_EQ(symlink("../real/user", (installed / "p/up").c_str()), 0);
    harness::makeDirectories(installed / "locked/user");
  }

  std::string filled(const std::string& text) const {
    return withMarksReplaced(text, {{"{root}", installed.root()}, {"{home}", home}, {"{install}", install}});
  }
};

const std::string kJustFitsAPath = "/no-such-dir/" + std::string(4095 - 13, 'f');

// HOME as the user has it, and the home path that the launcher makes of it.
TEST_P(LauncherHome, ResolvesTheHomeDirectory) {
  const HomeCase& c = GetParam();
  const std::string given = filled(c.home), resolved = filled(c.resolved);
  Command run = command({});
  run.env = harness::baseEnvironment();
  run.env.push_back("HOME=" + given);
  if (!c.unsearchable.empty()) {
    SKIP_UNLESS_PRELOAD_WORKS();
    harness::injectFaults(run, {"FAULT_UNSEARCHABLE=" + filled(c.unsearchable)});
  }
  Result result = launch(run);
  Transcript expected = plainRun();
  expected.homeLines = homeLine(resolved);
  expected.settingsLines = cantLoad(resolved);
  expected.pairs.front().second = resolved + "/.Korvu_Halls";
  expectLauncherOutput(result, expected);
  if (c.unsearchable.empty()) expectTheKernelAgrees(given, resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, LauncherHome,
    ::testing::Values(
        HomeCase{"Plain", "{home}", "{home}"},
        HomeCase{"IsALink", "{root}/home-link", "{root}/real/user"},
        HomeCase{"PassesThroughALink", "{root}/via/user", "{root}/real/user"},
        HomeCase{"MissingLastComponent", "{root}/via/nobody", "{root}/real/nobody"},
        HomeCase{"MissingLastComponentWithATrailingSlash", "{root}/via/nobody/", "{root}/real/nobody"},
        HomeCase{"RelativeLinksOfTheSameTextAtDifferentDepths", "{root}/p/q/r/up", "{root}/real/user"},
        HomeCase{"LinkToAMissingLastComponent", "{root}/dangling", "{root}/gone"},
        HomeCase{"MissingParent", "{root}/no/such/home", "{root}/no/such/home"},
        HomeCase{"LinkToAMissingParent", "{root}/dangling-deep", "{root}/dangling-deep"},
        HomeCase{"LinkLoop", "{root}/loop", "{root}/loop"},
        HomeCase{"Root", "/", "/"},
        HomeCase{"TrailingSlash", "{home}/", "{home}"},
        HomeCase{"DotsAndRepeatedSlashes", "{root}//parent/./sub/../../home", "{home}"},
        HomeCase{"DotDotAtTheRoot", "/..{home}", "{home}"},
        HomeCase{"LastComponentLinksToAFile", "{root}/file-link", "{install}/korvu"},
        HomeCase{"ThroughAFileIsTakenAsItIs", "{install}/korvu/x", "{install}/korvu/x"},
        HomeCase{"RelativeToTheLauncherDirectory", ".", "{install}"},
        HomeCase{"Empty", "", ""},
        HomeCase{"TooLongIsLeftEmpty", "/" + std::string(5000, 'l'), ""},
        HomeCase{"FitsAPathExactly", kJustFitsAPath, kJustFitsAPath},
        HomeCase{"OneByteTooLongForAPath", kJustFitsAPath + "f", ""},
        HomeCase{"LoopOfTwoLinks", "{root}/loop-a", "{root}/loop-a"},
        HomeCase{"LoopOfTwoLinksBeforeAComponent", "{root}/loop-b/user", "{root}/loop-b/user"},
        HomeCase{"LinkIntoALoop", "{root}/into-the-loop", "{root}/into-the-loop"},
        HomeCase{"LinkThatNamesItselfBelow", "{root}/deeper", "{root}/deeper"},
        HomeCase{"ChainOf40Links", "{root}/chain40-0", "{root}/real/user"},
        HomeCase{"ChainOf41LinksTheKernelRefuses", "{root}/chain41-0", "{root}/chain41-0"},
        HomeCase{"ChainOf300LinksThroughAComponent", "{root}/chain300-0/", "{root}/chain300-0/"},
        HomeCase{"LinksThatDoubleTheWalk", "{root}/double30", "{root}/double30"},
        HomeCase{"NestedLinksWithLongTargets", "{root}/nested0", "{root}/real/user"},
        HomeCase{"BehindADirectoryThatCannotBeSearched", "{root}/locked/./user/",
                 "{root}/locked/./user/", "{root}/locked"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launcher, GoesOnWithoutHome) {
  Command run = command({});
  run.env = harness::baseEnvironment();
  Result result = launch(run);
  Transcript expected = plainRun();
  expected.homeLines = "getenv $HOME return NULL \n$HOME =  \n";
  expected.settingsLines = "Can't load/.config/korvu.conf\n";
  expected.pairs.front().second = "/.Korvu_Halls";
  expectLauncherOutput(result, expected);
  bool found = true;
  harness::readRecord(client).value("HOME", &found);
  EXPECT_FALSE(found) << "HOME must not be invented for the client";
}

struct SettingsCase {
  const char* name;
  std::string file;
  Pairs optional;  // the pairs between QSG_INFO and LD_LIBRARY_PATH
};

std::string pad(size_t length) { return std::string(length, 'x'); }
// The text followed by 'x' up to the length in bytes.
std::string fitted(const std::string& text, size_t length) {
  return text + pad(length - text.size());
}

// Comment lines of 100 bytes, at least `size` bytes of them.
std::string comments(size_t size) {
  std::string text;
  while (text.size() < size) text += ";" + pad(98) + "\n";
  return text;
}

// Comment lines, then the line so that it begins a few bytes before the end
// of the first 8 KiB read of a file that starts with "[General]\n".
std::string acrossTheFirstRead(const std::string& line) {
  const size_t start = 8192 - 10 - 7;
  std::string text = comments(start - 200);
  text += fitted(";", start - text.size() - 1) + "\n";
  return text + line;
}

// The largest settings file that the launcher reads.
constexpr off_t kSettingsFileLimit = 16 << 20;

// A file of `size` bytes that holds nothing but NUL bytes up to `tail` at its
// end. Gives 0 when it was made.
int sparseFile(const std::string& path, off_t size, const std::string& tail) {
  harness::writeFile(path, "");
  if (truncate(path.c_str(), size - static_cast<off_t>(tail.size())) != 0) return -1;
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return -1;
  bool written = std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
  return std::fclose(file) == 0 && written ? 0 : -1;
}

std::vector<SettingsCase> settingsCases() {
  const Pairs none;
  const Pairs threaded = {{"QSG_RENDER_LOOP", "threaded"}};
  const Pairs basic = {{"QSG_RENDER_LOOP", "basic"}};
  const Pairs noCache = {{"QML_DISABLE_DISK_CACHE", "1"}};
  auto scale = [](const std::string& text) { return Pairs{{"QT_SCALE_FACTOR", text}}; };
  const std::string g = "[General]\n";
  return {
      {"Empty", "", none},
      {"NoGeneralSection", "[Other]\nQSG_RENDER_LOOP = threaded\nscaleFactor = 2\n", none},
      {"KeysAboveAnySection", "QSG_RENDER_LOOP = threaded\n[General]\n", none},
      {"AllThree",
       g + "QSG_RENDER_LOOP = threaded\nenableQmlCache = no\nscaleFactor = 1.5 ; laptop panel\n",
       {{"QSG_RENDER_LOOP", "threaded"}, {"QML_DISABLE_DISK_CACHE", "1"}, {"QT_SCALE_FACTOR", "1.5"}}},
      {"Basic", g + "QSG_RENDER_LOOP = basic\n", basic},
      {"NamesIgnoreCase", "[general]\nqsg_render_loop = threaded\n", threaded},
      {"ValuesKeepCase", g + "QSG_RENDER_LOOP = Threaded\n", none},
      {"Auto", g + "QSG_RENDER_LOOP = AUTO\n", none},
      {"EmptyRenderLoop", g + "QSG_RENDER_LOOP =\n", none},
      {"CommentAfterBlank", g + "QSG_RENDER_LOOP = basic ; old choice\n", basic},
      {"SemicolonInsideValue", g + "QSG_RENDER_LOOP = basic;old\n", none},
      {"ColonSeparator", g + "QSG_RENDER_LOOP: basic\n", basic},
      {"CommentLines", g + "; QSG_RENDER_LOOP = basic\n# scaleFactor = 2\n", none},
      {"CrLfLineEnds", "[General]\r\nQSG_RENDER_LOOP = threaded\r\nscaleFactor = 2\r\n",
       {{"QSG_RENDER_LOOP", "threaded"}, {"QT_SCALE_FACTOR", "2"}}},
      {"BadLineChangesNothing", g + "fast please\nQSG_RENDER_LOOP = basic\n", basic},
      {"RepeatedRenderLoop", g + "QSG_RENDER_LOOP = basic\nQSG_RENDER_LOOP = threaded\n", none},
      {"RepeatedSection", g + "QSG_RENDER_LOOP = basic\n[Other]\n" + g + "QSG_RENDER_LOOP = basic\n",
       none},
      {"ContinuationLine", g + "QSG_RENDER_LOOP = basic\n  more\n", none},
      {"CacheFalse", g + "enableQmlCache = False\n", noCache},
      {"CacheNO", g + "enableQmlCache = NO\n", noCache},
      {"CacheOff", g + "enableQmlCache = Off\n", noCache},
      {"CacheZero", g + "enableQmlCache = 0\n", noCache},
      {"CacheTRUE", g + "enableQmlCache = TRUE\n", none},
      {"CacheTwo", g + "enableQmlCache = 2\n", none},
      {"CacheMaybe", g + "enableQmlCache = maybe\n", none},
      {"CacheEmpty", g + "enableQmlCache =\n", none},
      {"CacheFalseTwice", g + "enableQmlCache = false\nenableQmlCache = false\n", none},
      {"ScaleTwo", g + "scaleFactor = 2\n", scale("2")},
      {"ScaleOnePointOne", g + "scaleFactor = 1.1\n", scale("1.1")},
      {"ScaleFourThirds", g + "scaleFactor = 1.3333333333\n", scale("1.33333")},
      {"ScaleLarge", g + "scaleFactor = 1234567\n", scale("1.23457e+06")},
      {"ScaleRoundsUp", g + "scaleFactor = 999999.9\n", scale("1e+06")},
      {"ScaleJustAboveOne", g + "scaleFactor = 1.000001\n", scale("1")},
      {"ScaleOneInSinglePrecision", g + "scaleFactor = 1.00000001\n", none},
      {"ScaleOne", g + "scaleFactor = 1\n", none},
      {"ScaleHalf", g + "scaleFactor = 0.5\n", none},
      {"ScaleZero", g + "scaleFactor = 0\n", none},
      {"ScaleNegative", g + "scaleFactor = -3\n", none},
      {"ScaleNaN", g + "scaleFactor = nan\n", none},
      {"ScaleBeyondFloat", g + "scaleFactor = 1e39\n", scale("inf")},
      {"ScaleBeyondFloat40", g + "scaleFactor = 1e40\n", scale("inf")},
      {"ScaleTrailingText", g + "scaleFactor = 1.5x\n", scale("1.5")},
      {"ScaleComma", g + "scaleFactor = 1,5\n", none},
      {"ScaleNoNumber", g + "scaleFactor = x\n", none},
      {"ScaleEmpty", g + "scaleFactor =\n", none},
      {"ScaleRepeated", g + "scaleFactor = 2\nscaleFactor = 3\n", scale("2")},
      {"ScaleEmptyThenSet", g + "scaleFactor =\nscaleFactor = 3\n", scale("3")},
      // inih holds 199 bytes of a line: a longer line is passed over whole,
      // neither continuing the value above it nor setting what its tail says.
      {"LongCommentDoesNotContinue", g + "QSG_RENDER_LOOP = basic\n;" + pad(198) + " more\n",
       basic},
      {"LongCommentDoesNotSet", g + ";" + pad(198) + "scaleFactor = 3\n", none},
      {"LongLineInTheMiddle", g + "QSG_RENDER_LOOP = basic\n;" + pad(300) + "\nscaleFactor = 2\n",
       {{"QSG_RENDER_LOOP", "basic"}, {"QT_SCALE_FACTOR", "2"}}},
      {"KeyLineAtTheLimit", g + fitted("scaleFactor = 2 ;", 199) + "\n", scale("2")},
      // The '\r' of a CRLF line end does not count against the limit.
      {"KeyLineAtTheLimitWithCrLf", g + fitted("scaleFactor = 2 ;", 199) + "\r\n", scale("2")},
      {"KeyLineOverTheLimitWithCrLf", g + fitted("scaleFactor = 2 ;", 200) + "\r\n", none},
      // A longer line whose first 200 bytes end in '\r' is passed over whole
      // too, the key at its head and its tail alike.
      {"KeyLineOverTheLimitWithCrAtTheLimit", g + fitted("scaleFactor = 2 ;", 199) + "\rx\n",
       none},
      {"LongLineWithCrAtTheLimitThenAKey", g + fitted(";", 199) + "\rscaleFactor = 3\n", none},
      {"KeyLineAtTheLimitAtTheEnd", g + fitted("scaleFactor = 2 ;", 199), scale("2")},
      {"KeyLineOverTheLimit", g + fitted("scaleFactor = 2 ;", 200) + "\n", none},
      {"CommentAtTheLimitWithCrLfThenKey", g + fitted(";", 199) + "\r\nscaleFactor = 3\r\n",
       scale("3")},
      {"CommentAtTheLimitThenKey", g + fitted(";", 199) + "\nscaleFactor = 3\n", scale("3")},
      {"ContinuationOverTheLimit", g + "QSG_RENDER_LOOP = basic\n " + pad(199) + "\n", basic},
      // The file is read 8 KiB at a time: a key line across the first two
      // reads, and one near the end of a larger file.
      {"KeysAfterTheFirstRead", g + acrossTheFirstRead("QSG_RENDER_LOOP = basic\n") +
                                    comments(9000) + "scaleFactor = 2\n",
       {{"QSG_RENDER_LOOP", "basic"}, {"QT_SCALE_FACTOR", "2"}}},
      {"RenderLoopWithMoreAfterIt", g + "QSG_RENDER_LOOP = threaded-please\n", none},
      {"NulByteInAnEarlyLine",
       g + std::string("; note\0 junk\n", 13) + "QSG_RENDER_LOOP = basic\nscaleFactor = 2\n",
       {{"QSG_RENDER_LOOP", "basic"}, {"QT_SCALE_FACTOR", "2"}}},
      // A NUL byte ends its line's text, as inih reads a file.
      {"NulByteEndsTheLine", g + std::string("QSG_RENDER_LOOP = basic\0 junk\n", 30) + "scaleFactor = 2\n",
       {{"QSG_RENDER_LOOP", "basic"}, {"QT_SCALE_FACTOR", "2"}}},
  };
}

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class LauncherSettings : public Launcher, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(LauncherSettings, ReadsTheLaunchSettings) {
  writeSettings(GetParam().file);
  Result result = launch(command({}));
  Transcript expected = plainRun();
  expected.settingsRead(GetParam().optional);
  expectLauncherOutput(result, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherSettings, ::testing::ValuesIn(settingsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct SettingsPathCase {
  const char* name;
  // Makes what lies at the settings path (a regular file with settings at
  // `real`); gives 0 when it did.
  int (*make)(const std::string& settings, const std::string& real);
  bool read;
  std::string fault = "";  // injected into the launcher; {settings} stands for the path
};

void PrintTo(const SettingsPathCase& c, std::ostream* os) { *os << c.name; }

class LauncherSettingsPath : public Launcher, public ::testing::WithParamInterface<SettingsPathCase> {};

// Only a regular file (links followed) of at most 16 MiB is read: anything
// else there gives the "Can't load" line and the defaults, and never holds
// the launch up or takes memory without bound.
TEST_P(LauncherSettingsPath, ReadsOnlyARegularSettingsFile) {
  const SettingsPathCase& c = GetParam();
  const std::string settings = home + "/.config/korvu.conf";
  const std::string real = installed / "real.conf";
  harness::writeFile(real, "[General]\nQSG_RENDER_LOOP = basic\n");
  harness::makeDirectories(home + "/.config");
  ASSERT_EQ(c.make(settings, real), 0);
  Command run = command({});
  if (!c.fault.empty()) {
    SKIP_UNLESS_PRELOAD_WORKS();
    std::string fault = c.fault;
    fault.replace(fault.find("{settings}"), 10, settings);
    harness::injectFaults(run, {fault});
  }
  expectLauncherOutput(launch(run), c.read ? basicRenderLoopRun() : plainRun());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LauncherSettingsPath,
    ::testing::Values(
        SettingsPathCase{"Fifo", [](const std::string& s, const std::string&) { return mkfifo(s.c_str(), 0644); },
                         false},
        SettingsPathCase{"LinkToADevice",
                         [](const std::string& s, const std::string&) { return symlink("/dev/zero", s.c_str()); },
                         false},
        SettingsPathCase{"Directory", [](const std::string& s, const std::string&) { return mkdir(s.c_str(), 0755); },
                         false},
        SettingsPathCase{"DanglingLink",
                         [](const std::string& s, const std::string&) { return symlink("nowhere.conf", s.c_str()); },
                         false},
        SettingsPathCase{"LinkToARegularFile",
                         [](const std::string& s, const std::string& r) { return symlink(r.c_str(), s.c_str()); },
                         true},
        // A regular file that stat sees and open refuses: no settings, and
        // said so, rather than an empty file's defaults in silence.
        SettingsPathCase{"RegularFileThatCannotBeOpened",
                         [](const std::string& s, const std::string& r) { return symlink(r.c_str(), s.c_str()); },
                         false, "FAULT_OPEN_REFUSED={settings}"},
        // A regular file of size 0 whose reading fails (EIO).
        SettingsPathCase{"LinkToAFileThatFailsToRead",
                         [](const std::string& s, const std::string&) { return symlink("/proc/self/mem", s.c_str()); },
                         false},
        // A regular file of size 0 that reads on for hundreds of gigabytes.
        SettingsPathCase{"LinkToAFileThatNeverEnds",
                         [](const std::string& s, const std::string&) {
                           return symlink("/proc/self/pagemap", s.c_str());
                         },
                         false},
        SettingsPathCase{"OneBytePastTheBound",
                         [](const std::string& s, const std::string&) {
                           return sparseFile(s, kSettingsFileLimit + 1, "");
                         },
                         false},
        // Its first line, of NUL bytes, is too long for the parser; the keys
        // at its end are read.
        SettingsPathCase{"AtTheBound",
                         [](const std::string& s, const std::string&) {
                           return sparseFile(s, kSettingsFileLimit, "\n[General]\nQSG_RENDER_LOOP = basic\n");
                         },
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reading that fails midway is no end of the file: what was read before
// it counts for nothing, and the defaults are used.
TEST_F(Launcher, TakesAReadingThatFailsMidwayForNoSettings) {
  SKIP_UNLESS_PRELOAD_WORKS();
  writeSettings("[General]\nQSG_RENDER_LOOP = basic\n" + comments(20000));
  Command run = command({});
  harness::injectFaults(run, {});  // the library alone changes nothing
  expectLauncherOutput(launch(run), basicRenderLoopRun());
  Command failing = command({});
  harness::injectFaults(failing, {"FAULT_READ_FAILS_AFTER=8192"});
  expectLauncherOutput(launch(failing), plainRun());
}

// The settings path swapped between a regular file and a FIFO, again and
// again while launches run: whatever a launch meets, it neither reads the
// FIFO nor waits for a writer that never comes, so every launch ends.
TEST_F(Launcher, NeverWaitsForASettingsPathSwappedForAFifo) {
  harness::makeDirectories(home + "/.config");
  const std::string settings = home + "/.config/korvu.conf";
  const std::string regular = installed / "regular.conf";
  const std::string fifo = installed / "fifo.conf";
  const std::string next = installed / "next-link";
  harness::writeFile(regular, "[General]\nQSG_RENDER_LOOP = basic\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(regular.c_str(), settings.c_str()), 0);
  // Only system calls in the loop: the launches are forked meanwhile.
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    for (bool toFifo = true; swapping; toFifo = !toFifo) {
      unlink(next.c_str());
      if (symlink(toFifo ? fifo.c_str() : regular.c_str(), next.c_str()) == 0)
        rename(next.c_str(), settings.c_str());
    }
  });
  const std::string unread = plainRun().text();
  const std::string read = basicRenderLoopRun().text();
  int readCount = 0, unreadCount = 0;
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    Result result = launch(command({}));
    EXPECT_TRUE(result.exited(0)) << "status " << result.status;
    EXPECT_TRUE(result.err == unread || result.err == read) << result.err;
    readCount += result.err == read;
    unreadCount += result.err == unread;
  }
  swapping = false;
  swapper.join();
  EXPECT_GT(readCount, 0) << "the regular file was never read: the test saw no swap";
  EXPECT_GT(unreadCount, 0) << "the FIFO was never met: the test saw no swap";
}

// The settings path has room for 1023 bytes: a home of 1004 bytes is read,
// a longer one is reported whole and never read through a shortened path.
TEST_F(Launcher, SettingsPathLimit) {
  for (size_t length : {1004u, 1005u}) {
    SCOPED_TRACE(length);
    std::string deep = installed.root();
    while (deep.size() + 201 < length) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(length - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), length);
    harness::makeDirectories(deep + "/.config");
    harness::writeFile(deep + "/.config/korvu.conf", "[General]\nQSG_RENDER_LOOP = basic\n");
    Command run = command({});
    run.env = harness::baseEnvironment();
    run.env.push_back("HOME=" + deep);
    Result result = launch(run);
    Transcript expected = plainRun();
    expected.homeLines = homeLine(deep);
    expected.pairs.front().second = deep + "/.Korvu_Halls";
    expected.settingsLines = cantLoad(deep);
    if (length == 1004u) expected.settingsRead({{"QSG_RENDER_LOOP", "basic"}});
    expectLauncherOutput(result, expected);
  }
}

}  // namespace

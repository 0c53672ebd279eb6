#include "harness.h"

#include "fuzz/seed_format.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

constexpr int kTimeoutSeconds = 60;

// The pointers borrow the strings' storage, so the vector passed in must outlive them and stay
// unchanged. The closing null is the end mark that execve looks for.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Leaves with _exit, so the forked child neither runs the test process's exit handlers nor flushes
// its copied stdio buffers. Once descriptor 2 is redirected, the message lands in the captured
// error output.
[[noreturn]] void failInChild(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  _exit(126);
}

void redirect(int target, const std::string& path, int flags) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0 || dup2(fd, target) < 0) failInChild(path.c_str());
  close(fd);
}

// Runs in the forked child: the state a user's shell would leave, then exec.
[[noreturn]] void becomeCommand(const Command& command, const std::string& outPath,
                                const std::string& errPath) {
  if (command.ownProcessGroup && setpgid(0, 0) != 0) failInChild("setpgid");
  redirect(0, "/dev/null", O_RDONLY);
  redirect(1, outPath, O_WRONLY | O_CREAT | O_TRUNC);
  redirect(2, errPath, O_WRONLY | O_CREAT | O_TRUNC);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) failInChild("chdir");

  // A pipe whose reading end is closed makes each write fail with EPIPE or raise SIGPIPE. This has
  // to follow the redirections and the closing loop, which would undo it.
  if (command.deadPipe >= 0) {
    int ends[2];
    if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], command.deadPipe) < 0)
      failInChild("dead pipe");
    close(ends[1]);
  }

  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  // Ignored signals stay ignored across exec, so whatever the test runner ignores must be set back
  // to the default here, unless the command asks for it.
  for (int sig = 1; sig < NSIG; ++sig) {
    bool ignored = false;
    for (int chosen : command.ignoredSignals) ignored = ignored || chosen == sig;
    action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
  }
  // The signal mask survives exec as well. SIG_SETMASK replaces the inherited one entirely, so
  // just the chosen signals start out blocked.
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : command.blockedSignals) sigaddset(&mask, sig);
  if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) failInChild("sigprocmask");

  // execve takes pointers to non-const characters while the command is const, hence the copies.
  // The pointer arrays are temporaries that live until the call ends, and on success the whole
  // image is replaced.
  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = command.env;
  execve(command.program.c_str(), pointersTo(argv).data(), pointersTo(env).data());
  failInChild(command.program.c_str());
}

// Polls every 2 ms, because waitpid itself has no timeout. The status is the raw one from waitpid;
// the -1 after an error does not decode as a normal exit, so Result::exited is false for it.
int awaitWithDeadline(pid_t pid) {
  time_t deadline = std::time(nullptr) + kTimeoutSeconds;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
    if (std::time(nullptr) > deadline) {
      ADD_FAILURE() << "program still running after " << kTimeoutSeconds << " s; killed";
      // The loop goes on after the kill, so that a later waitpid reaps the child and returns its
      // status.
      kill(pid, SIGKILL);
    }
    usleep(2000);
  }
}

unsigned long long parseMask(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 16);
}

#if defined(__SANITIZE_ADDRESS__)
// Puts the harness's options first and the caller's after a colon: with detect_leaks=0 inherited,
// the result is "verify_asan_link_order=0:detect_leaks=0". The sanitizers let a later setting
// override an earlier one, so the caller has the last word.
std::string inheritedOr(const char* name, const std::string& extra) {
  const char* value = std::getenv(name);
  std::string combined = extra;
  if (value != nullptr && *value != '\0') combined += std::string(":") + value;
  return combined;
}
#endif

std::string temporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base ? base : "/tmp";
}

constexpr char kTempPrefix[] = "/korvu-test.";
constexpr size_t kTempSuffixLength = 6;  // mkdtemp's XXXXXX

// A test's temporary directory at the start of `text` becomes "@".
std::string scratchRelative(const std::string& text) {
  std::error_code ignored;
  std::string prefix = std::filesystem::weakly_canonical(temporaryBase(), ignored).string() +
                       kTempPrefix;
  // The length check makes sure that the random suffix is there before it is skipped; without it
  // substr could start past the end and throw.
  if (text.compare(0, prefix.size(), prefix) != 0 ||
      text.size() < prefix.size() + kTempSuffixLength)
    return text;
  return seed::kScratch + text.substr(prefix.size() + kTempSuffixLength);
}

// The head of the file, as much as a fuzz input holds, when it is a regular
// one. A test may swap a FIFO in at any time, which must not hold the test
// up, or name a file that never ends.
bool readSettingsForSeed(const std::string& path, std::string& content) {
  constexpr size_t kLongestInput = 16384;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  // The check is made on the open descriptor, not on the path, so it concerns the very file that
  // is read even if the path is swapped meanwhile.
  bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  char buffer[8192];
  // The limit is tested before each read: two full reads of 8192 bytes reach 16384 and stop the
  // loop, while short reads can take the total somewhat beyond it.
  for (ssize_t length; regular && content.size() < kLongestInput &&
                       (length = read(fd, buffer, sizeof buffer)) > 0;)
    content.append(buffer, static_cast<size_t>(length));
  close(fd);
  return regular;
}

void addRecord(std::string& seedText, char tag, const std::string& text) {
  seedText += tag;
  seedText += text.substr(0, text.find('\0'));
  seedText += '\0';
}

// With KORVU_SEED_DIR set, each run of a program under test is also written
// there as an input for its fuzz target: the arguments, the environment and
// the launch settings file that HOME leads to.
void writeSeedIfAsked(const Command& command) {
  const char* seedDir = std::getenv("KORVU_SEED_DIR");
  if (seedDir == nullptr || *seedDir == '\0') return;
  std::string name = std::filesystem::path(command.program).filename().string();
  // The target follows from the program's file name. Anything else that goes through run(), such
  // as ldd, gets an empty target and leaves no seed.
  std::string target = name == "KorvuLauncher" ? "launcher" : name == "vopen" ? "opener" : "";
  if (target.empty()) return;

  std::string seedText;
  for (const auto& argument : command.argv)
    addRecord(seedText, seed::kArgument, scratchRelative(argument));
  std::string home;
  for (const auto& entry : command.env) {
    size_t equals = entry.find('=');
    std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    if (entry.compare(0, 5, "HOME=") == 0) home = value;
    // These entries belong to the test build and its fault injection rather than to the program's
    // input, so they stay out of the seed.
    if (entry.compare(0, 5, "ASAN_") == 0 || entry.compare(0, 5, "LSAN_") == 0 ||
        entry.compare(0, 6, "UBSAN_") == 0 || entry.compare(0, 11, "LD_PRELOAD=") == 0)
      continue;
    // An entry without "=" is recorded unchanged; otherwise only the value is shortened, so
    // "HOME=" stays in front of the scratch marker.
    addRecord(seedText, seed::kEnvironment,
              equals == std::string::npos
                  ? entry
                  : entry.substr(0, equals + 1) + scratchRelative(value));
  }
  std::string settings;
  if (!home.empty() && readSettingsForSeed(home + "/.config/korvu.conf", settings))
    addRecord(seedText, seed::kSettings, settings);

  std::string dir = std::string(seedDir) + "/" + target;
  std::filesystem::create_directories(dir);
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>()(seedText));
  std::ofstream(dir + "/" + hash, std::ios::binary) << seedText;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = temporaryBase() + kTempPrefix + "XXXXXX";
  // mkdtemp fills in the pattern itself, which is why it gets the address of the string's own
  // characters.
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // The canonical form, so that paths the programs resolve compare equal.
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Installation::Installation(const std::string& launcherBinary, const std::string& standinBinary)
    : install(dir_ / "install"), home(dir_ / "home"), bin(dir_ / "bin") {
  makeDirectories(install);
  makeDirectories(home + "/.config");
  makeDirectories(bin);
  copyExecutable(launcherBinary, install + "/KorvuLauncher");
  copyExecutable(standinBinary, install + "/korvu");
  copyExecutable(standinBinary, bin + "/xdg-open");
}

// The program starts with argv[0] equal to its full path, in the scratch root, and with a HOME
// inside the scratch directory, so the user's own settings are not read through HOME.
Command Installation::launcher(const std::vector<std::string>& arguments) const {
  Command command;
  command.program = install + "/KorvuLauncher";
  command.argv = {command.program};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.env = baseEnvironment();
  command.env.push_back("HOME=" + home);
  command.cwd = root();
  return command;
}

Command Installation::vopen(const std::string& vopenBinary,
                            const std::vector<std::string>& arguments) const {
  Command command;
  command.program = vopenBinary;
  command.argv = {command.program};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.env = baseEnvironment();
  command.env.front() = "PATH=" + bin + ":/usr/bin:/bin";
  command.cwd = root();
  return command;
}

// A program ended by a signal gives false for each code, since WEXITSTATUS has a meaning only
// after a normal exit.
bool Result::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

Result run(const Command& command) {
  // Written before the fork, while the settings file is still as the program will find it;
  // whileRunning may change it later.
  writeSeedIfAsked(command);
  // Output goes to files rather than pipes, so a program that prints a lot cannot block on a full
  // pipe while the parent just waits. They are read before this directory is removed on return.
  TempDir outputs;
  std::string outPath = outputs / "stdout";
  std::string errPath = outputs / "stderr";
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return Result();
  }
  if (pid == 0) becomeCommand(command, outPath, errPath);
  if (command.ownProcessGroup) setpgid(pid, pid);  // also here: no race with whileRunning
  // Runs in the parent and must return before the waiting starts, so the time it takes does not
  // count against the deadline.
  if (command.whileRunning) command.whileRunning(pid);
  Result result;
  result.status = awaitWithDeadline(pid);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

std::vector<std::string> baseEnvironment() {
  // Being static, one directory serves all calls in this test process and is removed when the
  // process ends.
  static TempDir runtimeDir;  // Qt wants a private runtime directory
  chmod(runtimeDir.path().c_str(), 0700);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtimeDir.path(),
  };
#if defined(__SANITIZE_ADDRESS__)
  // The fault library is preloaded ahead of the sanitizer runtime on purpose.
  env.push_back("ASAN_OPTIONS=" + inheritedOr("ASAN_OPTIONS", "verify_asan_link_order=0"));
  env.push_back("UBSAN_OPTIONS=" +
                inheritedOr("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"));
#endif
  return env;
}

// An empty variable counts as unset, so the built program is used then too.
std::string programUnderTest(const char* variable, const char* built) {
  const char* chosen = std::getenv(variable);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

bool takesPreload(const std::string& program) {
  std::string image = readFile(program);
  Elf64_Ehdr header;
  // A file that cannot be read gives an empty image and so ends here with false, like one too
  // short for an ELF header.
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    size_t offset = header.e_phoff + i * header.e_phentsize;
    if (offset + sizeof segment > image.size()) return false;
    std::memcpy(&segment, image.data() + offset, sizeof segment);
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The explicit close brings out errors that appear only when buffered data is flushed, before
  // the stream's state is tested.
  out.close();
  if (!out || chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    ADD_FAILURE() << "cannot write " << path;
}

void copyExecutable(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error || chmod(to.c_str(), 0755) != 0)
    ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << error.message();
}

// Only appends to the path: "/x/vopen" becomes "/x/vopen.d/vopen".
std::string qtPartOf(const std::string& vopenFront) { return vopenFront + ".d/vopen"; }

// Keeps the two parts in the same relation as at the source, with the second in the folder named
// after the first. The folder has to exist before the copy into it.
void copyVopen(const std::string& vopenFront, const std::string& dir) {
  makeDirectories(dir + "/vopen.d");
  copyExecutable(vopenFront, dir + "/vopen");
  copyExecutable(qtPartOf(vopenFront), qtPartOf(dir + "/vopen"));
}

void makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) ADD_FAILURE() << "cannot create " << path << ": " << error.message();
}

bool exists(const std::string& path) {
  struct stat status;
  // Using lstat means that a link is found even if its target is missing.
  return lstat(path.c_str(), &status) == 0;
}

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 5000; ++i) {
    if (exists(path)) return true;
    usleep(2000);
  }
  return false;
}

// Made for Command::whileRunning, with ownProcessGroup set: the negative pid addresses the group
// that the child leads. The captures are copies because the function object outlives this call. If
// the file does not appear, ASSERT_TRUE leaves the lambda without a signal, and the deadline in
// awaitWithDeadline ends the program.
std::function<void(pid_t)> signalGroupOnceReady(const std::string& readyFile, int signal) {
  return [readyFile, signal](pid_t pid) {
    ASSERT_TRUE(waitForFile(readyFile)) << readyFile << " did not appear";
    kill(-pid, signal);
  };
}

std::vector<std::string> neededLibraries(const std::string& file) {
  Command ldd;
  ldd.program = "/usr/bin/ldd";
  ldd.argv = {"ldd", file};
  ldd.env = {"PATH=/usr/bin:/bin"};
  Result result = run(ldd);
  EXPECT_TRUE(result.exited(0)) << "ldd " << file << ": " << result.err;
  // Lines such as "\tlibQt5Core.so.5 => /lib/.../libQt5Core.so.5 (0x...)".
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    size_t begin = line.find_first_not_of(" \t");
    size_t arrow = line.find(" => ");
    // Only lines with a name before the arrow count, which leaves out entries that ldd prints as a
    // bare path or name.
    if (begin != std::string::npos && arrow != std::string::npos && arrow > begin)
      names.push_back(line.substr(begin, arrow - begin));
  }
  EXPECT_FALSE(names.empty()) << "ldd " << file << " listed nothing:\n" << result.out;
  return names;
}

XServer::XServer() {
  int displayPipe[2];
  if (pipe(displayPipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // The child becomes Xvfb and the parent learns the display number through the pipe. Xvfb picks a
  // free display itself, so test processes running side by side need not agree on numbers.
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    close(displayPipe[0]);
    // Xvfb writes the number of the display it took to descriptor 3.
    if (dup2(displayPipe[1], 3) < 0) _exit(126);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
          "640x480x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its copy of the writing end; otherwise the read below would never see
  // the end of the pipe if Xvfb quits without writing.
  close(displayPipe[1]);
  std::string number;
  char c;
  while (read(displayPipe[0], &c, 1) == 1 && c != '\n') number += c;
  close(displayPipe[0]);
  // An empty number means that the pipe closed before a digit came. A reply of "99" makes the
  // display ":99".
  if (number.empty())
    ADD_FAILURE() << "Xvfb did not start";
  else
    display_ = ":" + number;
}

XServer::~XServer() {
  // After a failed fork pid_ is -1, and kill with -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the server, so that no zombie stays behind and the display is given up before the test
  // goes on.
  waitpid(pid_, nullptr, 0);
}

std::string Record::value(const std::string& name, bool* found) const {
  for (const std::string& entry : env) {
    // Comparing with the "=" included keeps HOME from matching an entry like "HOMEPATH=x". The
    // first match wins, and found tells a variable set to nothing from one that is not set.
    if (entry.compare(0, name.size() + 1, name + "=") == 0) {
      if (found != nullptr) *found = true;
      return entry.substr(name.size() + 1);
    }
  }
  if (found != nullptr) *found = false;
  return std::string();
}

Record readRecord(const std::string& standinPath) {
  Record record;
  std::string text = readFile(standinPath + ".record");
  EXPECT_FALSE(text.empty()) << "the stand-in at " << standinPath << " left no record";
  size_t at = 0;
  // Walks the items by their stated length, not by searching for the closing newline, so values
  // may contain newlines. For "arg 5\nhello\n" space is 3 and newline is 5, the value starts at 6,
  // and the next item at 6 + 5 + 1 = 12.
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    size_t newline = text.find('\n', space);
    if (space == std::string::npos || newline == std::string::npos) break;
    std::string key = text.substr(at, space - at);
    size_t length = std::stoul(text.substr(space + 1, newline - space - 1));
    std::string value = text.substr(newline + 1, length);
    at = newline + 1 + length + 1;
    // Repeated arg and env items keep the order in which they were recorded, duplicates included.
    // A key that matches none of these is passed over.
    if (key == "arg") record.argv.push_back(value);
    else if (key == "env") record.env.push_back(value);
    else if (key == "cwd") record.cwd = value;
    else if (key == "fds") record.fds = value;
    else if (key == "SigBlk") record.blocked = parseMask(value);
    else if (key == "SigIgn") record.ignored = parseMask(value);
    else if (key == "ParentSigBlk") record.parentBlocked = parseMask(value);
    else if (key == "ParentSigIgn") record.parentIgnored = parseMask(value);
  }
  return record;
}

// Signal n sits at bit n - 1, as in the masks of /proc: signal 13 gives 0x1000. The number must
// lie between 1 and 64 for the shift to be defined.
unsigned long long signalBit(int signal) { return 1ULL << (signal - 1); }

unsigned long long standardSignals(unsigned long long mask) {
  // glibc keeps signals 32 and 33 for its threading and refuses them in sigaction, so
  // becomeCommand cannot reset an inherited state of theirs. Clearing both bits leaves masks that
  // can be compared.
  return mask & ~(signalBit(32) | signalBit(33));
}

// Matches whole names up to the "=", and keeps the remaining entries in their order, so two
// environments can be compared directly afterwards.
std::vector<std::string> without(const std::vector<std::string>& env,
                                 const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& entry : env) {
    bool named = false;
    for (const std::string& name : names)
      named = named || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!named) kept.push_back(entry);
  }
  return kept;
}

}  // namespace harness

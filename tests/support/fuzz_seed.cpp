/*
 * Turns a Command into a fuzz seed: arguments, environment entries and the settings text each
 * become a tag byte, the text and a NUL, joined into one string and saved below KORVU_SEED_DIR.
 * runAndSeed writes the seed before the run, so it holds the settings as the program will find
 * them.
 */
#include "support/fuzz_seed.h"

#include "fuzz/seed_format.h"
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

constexpr size_t kTempDirSuffixLength = 6;  // mkdtemp's XXXXXX

// A test's temporary directory at the start of `text` becomes "@".
std::string scratchRelative(const std::string& text) {
  std::error_code ignored;
  // TempDir stores its path in canonical form, so the base has to be resolved too or the prefix
  // would not match behind a symbolic link.
  std::string prefix = std::filesystem::weakly_canonical(temporaryBase(), ignored).string() +
                       kTempDirPrefix;
  if (text.compare(0, prefix.size(), prefix) != 0 ||
      text.size() < prefix.size() + kTempDirSuffixLength)
    return text;
  // With /tmp as base the prefix has 16 characters, so "/tmp/korvu-test.Ab12Cd/home" is cut at 22
  // and leaves "/home" after the marker.
  return seed::kScratch + text.substr(prefix.size() + kTempDirSuffixLength);
}

// The head of the file, as much as a fuzz input holds, when it is a regular
// one. A test may swap a FIFO in at any time, which must not hold the test
// up, or name a file that never ends.
bool readSettingsForSeed(const std::string& path, std::string& content) {
  constexpr size_t kLongestInput = 16384;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  char buffer[8192];
  for (ssize_t length; regular && content.size() < kLongestInput &&
                       (length = read(fd, buffer, sizeof buffer)) > 0;)
    content.append(buffer, static_cast<size_t>(length));
  close(fd);
  return regular;
}

void addRecord(std::string& seedText, char tag, const std::string& text) {
  seedText += tag;
  // A NUL ends a record, so text beyond an embedded one is dropped to keep the records apart.
  seedText += text.substr(0, text.find('\0'));
  seedText += '\0';
}

}  // namespace

void writeFuzzSeed(const Command& command, const std::string& target) {
  const char* seedDir = std::getenv("KORVU_SEED_DIR");
  if (seedDir == nullptr || *seedDir == '\0') return;

  std::string seedText;
  for (const auto& argument : command.argv)
    addRecord(seedText, seed::kArgument, scratchRelative(argument));
  std::string home;
  for (const auto& entry : command.env) {
    size_t equals = entry.find('=');
    std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    // HOME is kept as it stands, before scratchRelative shortens it, because the settings file is
    // opened through it.
    if (entry.compare(0, 5, "HOME=") == 0) home = value;
    if (entry.compare(0, 5, "ASAN_") == 0 || entry.compare(0, 5, "LSAN_") == 0 ||
        entry.compare(0, 6, "UBSAN_") == 0 || entry.compare(0, 11, "LD_PRELOAD=") == 0)
      continue;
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
  // The name comes from the content, so repeated identical runs write the same file again instead
  // of adding seeds.
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>()(seedText));
  std::ofstream(dir + "/" + hash, std::ios::binary) << seedText;
}

Result runAndSeed(const Command& command, const std::string& target) {
  writeFuzzSeed(command, target);
  return run(command);
}

}  // namespace harness

#include "launcher/settings.h"

#include "launcher/messages.h"

#include <INIReader.h>
#include <ini.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher {

namespace {

const char kSettingsName[] = ".config/korvu.conf";

// A settings path longer than this, which a home nested that deep gives, is
// reported like a file that can't be opened: the client gets the defaults.
constexpr size_t kLongestSettingsPath = 1023;

std::string settingsPathFor(const std::string& home) {
  std::string path = home;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kSettingsName;
}

// Far above any real settings file (a few hundred bytes) and far below what
// would strain a desktop's memory. A larger file, or one that never ends or
// keeps growing while it is read (a link to a /proc file, a log), is
// reported like one that can't be read.
constexpr size_t kSettingsFileLimit = 16u << 20;

// inih reads a line into a buffer of INI_MAX_LINE bytes and takes the rest of
// a longer line for a line of its own, which could then set a key or continue
// a value. Such a line is passed over whole: it is left empty, which sets and
// continues nothing. Every other line reads as inih reads it from a file:
// a NUL byte ends the line's text (read from a buffer, it would end the whole
// text, so the line is cut there), and the '\r' of a CRLF line end is not
// counted against the limit, as inih's own reading of a file doesn't count it.
// Lines are taken as they arrive, so that only one line's head is held.
class ParserLines {
 public:
  void take(const char* data, size_t size) {
    while (size > 0) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
      size_t length = newline == nullptr ? size : static_cast<size_t>(newline - data);
      appendToLine(data, length);
      if (newline == nullptr) return;
      endLine();
      text_ += '\n';
      data += length + 1;
      size -= length + 1;
    }
  }

  // The text for the parser, once the whole file has been taken.
  const std::string& finish() {
    endLine();
    return text_;
  }

 private:
  static constexpr size_t kLongestLine = INI_MAX_LINE - 1;

  void appendToLine(const char* data, size_t size) {
    // One byte beyond the limit is kept, for a '\r' that ends the line there.
    size_t room = kLongestLine + 1 - std::min(line_.size(), kLongestLine + 1);
    line_.append(data, std::min(size, room));
    lineLength_ += size;
  }

  void endLine() {
    size_t length = lineLength_;
    if (length > 0 && length <= line_.size() && line_.back() == '\r') --length;
    if (length <= kLongestLine) {
      size_t nul = line_.find('\0');
      text_.append(line_, 0, std::min(nul, length));
    }
    line_.clear();
    lineLength_ = 0;
  }

  std::string text_;
  std::string line_;       // the head of the current line
  size_t lineLength_ = 0;  // its whole length so far
};

// The settings as text for the parser, when the path names a regular file
// (links followed) of at most kSettingsFileLimit bytes. A FIFO or a device
// there would hold the launch up for good, and a directory would read as an
// empty file. Such files are never opened, and what was opened is checked
// again, so that nothing swapped in meanwhile is read either.
std::optional<std::string> readSettingsText(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool good = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ParserLines lines;
  size_t total = 0;
  char buffer[8192];
  while (good) {
    ssize_t length = read(fd, buffer, sizeof buffer);
    if (length > 0) {
      total += static_cast<size_t>(length);
      good = total <= kSettingsFileLimit;
      lines.take(buffer, static_cast<size_t>(length));
    } else if (length == 0) {
      break;
    } else if (errno != EINTR) {
      good = false;
    }
  }
  close(fd);
  if (!good) return std::nullopt;
  return lines.finish();
}

RenderLoop renderLoopNamed(const std::string& name) {
  if (name == "threaded") return RenderLoop::Threaded;
  if (name == "basic") return RenderLoop::Basic;
  return RenderLoop::Automatic;
}

// The settings that the file at `path` sets over the defaults; none when it
// can't be read or does not parse.
std::optional<LaunchSettings> loadSettings(const std::string& path) {
  if (path.size() > kLongestSettingsPath) return std::nullopt;
  const std::optional<std::string> text = readSettingsText(path);
  if (!text) return std::nullopt;
  INIReader reader(text->data(), text->size());
  if (reader.ParseError() < 0) return std::nullopt;
  LaunchSettings settings;
  settings.renderLoop = renderLoopNamed(reader.Get("General", "QSG_RENDER_LOOP", "AUTO"));
  settings.qmlDiskCache = reader.GetBoolean("General", "enableQmlCache", true);
  settings.scaleFactor = static_cast<float>(reader.GetReal("General", "scaleFactor", 1.0));
  return settings;
}

}  // namespace

LaunchSettings readLaunchSettings(const std::string& home) {
  const std::string path = settingsPathFor(home);
  const std::optional<LaunchSettings> settings = loadSettings(path);
  if (!settings) {
    say(line::kSettingsNotLoaded, path.c_str());
    return LaunchSettings();
  }
  return *settings;
}

}  // namespace launcher

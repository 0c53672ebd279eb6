#include "launcher/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace launcher {

namespace {

// How long one line may wait for standard error to take it. A reader that
// is merely slow (a busy terminal, a logger) drains a pipe in far less; one
// that has stopped reading must not hold the client's start up for long.
constexpr int kPatienceMilliseconds = 2000;

// Set once standard error has taken nothing within the patience: its reader
// has stopped, and the later lines are not held up again, each written only
// as far as standard error takes it at once.
bool readerStopped = false;

long millisecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Writes all of `text`, in one write() where standard error takes it so.
// The caller may have left standard error non-blocking (a pipe it shares
// with another program): a write that it takes only in part, or refuses
// with EAGAIN while the pipe is full, is carried on once it has room, so
// that a line never ends up cut short or glued onto the next. Gives up when
// standard error is gone or took nothing more within the patience, counted
// from the last bytes it took: a reader that keeps taking a little gets
// every line whole, however long they are.
void writeWhole(const char* text, size_t size) {
  timespec lastTaken;
  clock_gettime(CLOCK_MONOTONIC, &lastTaken);
  while (size > 0) {
    ssize_t written = write(STDERR_FILENO, text, size);
    if (written > 0) {
      text += written;
      size -= static_cast<size_t>(written);
      clock_gettime(CLOCK_MONOTONIC, &lastTaken);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    long left = readerStopped ? 0 : kPatienceMilliseconds - millisecondsSince(lastTaken);
    if (left <= 0) {
      readerStopped = true;
      return;
    }
    pollfd room = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
  }
}

}  // namespace

void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    writeWhole(text.data(), static_cast<size_t>(length));
  }
  va_end(again);
}

}  // namespace launcher

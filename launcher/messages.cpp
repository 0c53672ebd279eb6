#include "launcher/messages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher {

namespace {

// How long a line may wait for standard error to take more of it, counted
// from the last bytes that it took. A reader that is merely slow (a busy
// terminal, a logger) drains a pipe in far less; one that has stopped
// reading must not hold the launcher up for long.
constexpr long kPatienceMilliseconds = 2000;

// Until the client has started, no wait goes on past this long after the
// first line, however the reader takes the lines and however long they
// are: a reader that takes a little now and then would otherwise hold the
// client's start for as long as the lines last.
constexpr long kStartPatienceMilliseconds = 6000;

// What standard error has been through, from line to line. The caller may
// have left it non-blocking (a pipe that it shares with another program),
// and its reader may be slow or have stopped.
struct StandardError {
  bool started = false;       // the first line has been written
  timespec startDeadline{};   // kStartPatienceMilliseconds after the first line
  bool clientStarted = false;  // no line holds its start any more
  // Standard error took nothing within the patience: later lines do not
  // wait for it, and are each written whole or not at all, until it takes
  // something again.
  bool stalled = false;
  // A line was given up on after a part of it was taken: its line feed is
  // written before anything else, so that no line is glued onto it.
  bool lineLeftOpen = false;
};
StandardError standardError;

timespec now() {
  timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time;
}

long millisecondsBetween(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000L + (to.tv_nsec - from.tv_nsec) / 1000000L;
}

timespec millisecondsAfter(const timespec& time, long milliseconds) {
  timespec later = time;
  later.tv_sec += milliseconds / 1000;
  later.tv_nsec += (milliseconds % 1000) * 1000000L;
  if (later.tv_nsec >= 1000000000L) {
    later.tv_sec += 1;
    later.tv_nsec -= 1000000000L;
  }
  return later;
}

// Whether a line may wait for a full standard error at all: not once it has
// stalled, nor before the client's start once the start's patience is up.
bool mayWait() {
  if (standardError.stalled) return false;
  return standardError.clientStarted || millisecondsBetween(now(), standardError.startDeadline) > 0;
}

// How long a write that found standard error full may still wait for room,
// in milliseconds, counted from the last bytes taken: 0 or less when it may
// not. Sets `stalled` where the reader took nothing within the patience.
long waitLeft(const timespec& lastTaken) {
  if (!mayWait()) return 0;
  const timespec current = now();
  const long left = kPatienceMilliseconds - millisecondsBetween(lastTaken, current);
  if (left <= 0) {
    standardError.stalled = true;
    return 0;
  }
  if (standardError.clientStarted) return left;
  return std::min(left, millisecondsBetween(current, standardError.startDeadline));
}

// Writes as much of `text` as standard error takes, in one write() where it
// takes it so, waiting for room where it is full until the patience is up.
// Gives the number of bytes taken.
size_t writeAsFarAsTaken(const char* text, size_t size) {
  size_t taken = 0;
  timespec lastTaken = now();
  while (taken < size) {
    const ssize_t written = write(STDERR_FILENO, text + taken, size - taken);
    if (written > 0) {
      taken += static_cast<size_t>(written);
      lastTaken = now();
      standardError.stalled = false;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // Gone (no reader, closed) or failing: this line goes no further.
    if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    const long left = waitLeft(lastTaken);
    if (left <= 0) break;
    // A signal that interrupts the wait, or a writer that takes the room
    // first, leads back here: the patience is counted from lastTaken all
    // the same.
    pollfd room = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      standardError.stalled = true;
      break;
    }
  }
  return taken;
}

// Whether a line of `size` bytes, begun now where it may not wait, would be
// taken whole or not at all. A pipe takes a write of up to PIPE_BUF bytes in
// one piece or refuses it, and a longer one whole when it is empty and large
// enough; other files take what they take.
bool takenWholeOrNotAtAll(size_t size) {
  if (size <= PIPE_BUF) return true;
  struct stat status;
  if (fstat(STDERR_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode)) return true;
  int queued = 0;
  const int capacity = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
  return ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued == 0 && capacity > 0 &&
         static_cast<size_t>(capacity) >= size;
}

// Writes one line whole. Where standard error is given up on midway, the
// line is ended (its line feed written) before any later line begins; a
// later line that can't begin so, or would be cut, is left out whole.
void writeLine(const char* text, size_t size) {
  if (!standardError.started) {
    standardError.started = true;
    standardError.startDeadline = millisecondsAfter(now(), kStartPatienceMilliseconds);
  }
  if (standardError.lineLeftOpen) {
    if (writeAsFarAsTaken("\n", 1) == 0) return;
    standardError.lineLeftOpen = false;
  }
  if (!mayWait() && !takenWholeOrNotAtAll(size)) return;
  const size_t taken = writeAsFarAsTaken(text, size);
  standardError.lineLeftOpen = taken > 0 && taken < size;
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
    writeLine(text.data(), static_cast<size_t>(length));
  }
  va_end(again);
}

void clientStarts() { standardError.clientStarted = true; }

}  // namespace launcher

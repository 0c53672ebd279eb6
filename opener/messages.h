// Every line that vopen writes, front and Qt part alike, in the order of a
// run, and how the formatted ones are written. It needs nothing but the C
// library, for the static front.
//
// The lines stay byte for byte as they are, odd wording included: callers'
// scripts, vopen(1) and the package's checks match them, and a tidied line
// would break each of those.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace vopen::line {

// The front, on standard error, when the Qt part can't be started (printf
// formats: the reason, or the Qt part's path and the reason).
constexpr char kOwnPathUnknown[] = "vopen: can't find its own path: %s\n";
constexpr char kQtPartNotStarted[] = "vopen: can't start %s: %s\n";

// The Qt part, through Qt's log: an entry that the opener's environment
// could not take. A QString::arg format for the entry; Qt's log then puts
// the whole line in double quotes.
constexpr char kEntryNotAdded[] = "putenv failed for '%1'";

// The Qt part, on standard error, when Qt can't go on (it can't start): a
// printf format for the first line of Qt's own message.
constexpr char kQtFailed[] = "vopen: Qt failed: %s\n";

// The Qt part, on standard output: the opener's start (a printf format for
// the URL), then, when it did not succeed, how it ended.
constexpr char kOpenerStart[] = "cmd=xdg-open \"%s\"\n";
constexpr char kNoOpenerStarted[] = "system() rtn=-1\n";
constexpr char kOpenerEndedAbnormally[] = "system() WIFEXITED(rtn)==false\n";
constexpr char kOpenerFailed[] = "system() WEXITSTATUS(rtn)!=0\n";

// A formatted line, through vfprintf: each compiler fortifies that call
// (the format checked at run time), where clang, in C++, leaves a plain
// printf or fprintf unchecked.
[[gnu::format(printf, 2, 3)]] inline void print(std::FILE* to, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(to, format, arguments);
  va_end(arguments);
}

}  // namespace vopen::line

// Every line that KorvuLauncher writes, in the order of a run, and `say`,
// which writes them.
//
// The lines stay byte for byte as they are, odd spacing, commas and wording
// included: callers' scripts, KorvuLauncher(1) and the package's checks match
// them, and a tidied line would break each of those.
#pragma once

namespace launcher {

// Writes a line, a printf format from below, to standard error in one piece.
// Nothing is buffered, so the lines appear at once and in order with the
// client's own. Where the caller left standard error non-blocking and its
// reader is slow or has stopped, a line waits for room for a while
// (messages.cpp says how long); a line given up on midway is ended before
// the next begins, and no later line is cut.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...);

// The client is about to start: until then no line waits past a few
// seconds after the first, so that a slow reader holds the client's start
// for no longer; from then on each line waits by the patience alone.
void clientStarts();

namespace line {

constexpr char kStarted[] = "KorvuLauncher started.\n";

// Finding the client's directory.
constexpr char kClientNotInGuess[] = "korvu not exist at current directory - %s\n";
constexpr char kOwnPathUnreadable[] = "Fail to readlink /proc/self/exe!\n";
constexpr char kOwnDirectory[] = "korvu path is: %s\n";

// Gathering the arguments: an argument left out, then the argument string.
constexpr char kArgumentTooLong[] = "command is too long: %s\n";
constexpr char kArgumentRefused[] = "injection vulnerability is found, argv[i] =  %s\n";
constexpr char kArgumentString[] = "cmd line: %s\n";

// The home directory and the settings file below it.
constexpr char kNoHome[] = "getenv $HOME return NULL \n";
constexpr char kHome[] = "$HOME = %s \n";
constexpr char kSettingsNotLoaded[] = "Can't load%s\n";

// The client's start: its variables, each as "NAME=value; ", then its path
// and its one argument.
constexpr char kClientStart[] = "%s%s \"%s\" \n";

// How the client ended.
constexpr char kNoChild[] = "fork() failed ,can't create child process.\n";
constexpr char kClientAwaited[] = "success to create child process,status is %d.\n";
constexpr char kClientEndedAbnormally[] = "korvu  exited abnormally.\n";
constexpr char kClientExited[] = "korvu exited normally.\n";
constexpr char kClientFailed[] = "Something went wrong while running korvu,exit code is %d.\n";
constexpr char kClientSucceeded[] = "run korvu successfully,exit code is %d.\n";

constexpr char kFinished[] = "KorvuLauncher exit.\n";

}  // namespace line

}  // namespace launcher

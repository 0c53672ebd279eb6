// vopen: hands one URL to xdg-open with LD_LIBRARY_PATH emptied, so that a
// browser started from the client does not load the client's private
// libraries. Every other variable reaches the opener byte for byte; vopen's
// own environment is put back exactly as it was before it reports.
//
// Exit status: 1 when the URL was opened (or is empty), 0 otherwise.

#include <QApplication>
#include <QDebug>
#include <QString>

#include "spawn/spawn_and_wait.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kOpener[] = "xdg-open";
const char kLibraryPathEntry[] = "LD_LIBRARY_PATH=";

// An empty value names nothing, for Qt as for the display libraries.
bool isSetAndNotEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool namesPlatform(int argc, char** argv) {
  if (isSetAndNotEmpty("QT_QPA_PLATFORM")) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      return true;
  return false;
}

// The vector handed to QApplication, which takes Qt's own options out of it.
// vopen's own options come first, so that the user's still win.
//
// "-platformpluginpath" with no directory overrides the environment's
// QT_QPA_PLATFORM_PLUGIN_PATH (see takePluginsFromOwnQt), and the widget
// style is Qt's built-in Fusion: Qt would otherwise load the first style
// plugin that it finds along its plugin path. vopen draws nothing.
//
// vopen never opens a window, so unless the user names a platform it asks for
// "minimal", which connects to no display: Qt's desktop platforms abort the
// process when DISPLAY names a server that has gone or a Wayland session has
// no X server, and on a live X display the xcb platform takes
// DESKTOP_STARTUP_ID out of the environment that the opener is to get. With
// it, no platform theme is loaded either ("-platformtheme" with an empty
// name overrides QT_QPA_PLATFORMTHEME): a theme only dresses windows, and
// GTK's opens the display itself, or ends the process when there is none.
std::vector<char*> argumentsForQt(int argc, char** argv) {
  static char pluginPathOption[] = "-platformpluginpath";
  static char noPluginPath[] = "";
  static char styleOption[] = "-style";
  static char builtInStyle[] = "fusion";
  static char platformOption[] = "-platform";
  static char minimalPlatform[] = "minimal";
  static char themeOption[] = "-platformtheme";
  static char noTheme[] = "";
  std::vector<char*> arguments(argv, argv + argc);
  if (argc > 0) {
    std::vector<char*> ours = {pluginPathOption, noPluginPath, styleOption, builtInStyle};
    if (!namesPlatform(argc, argv))
      ours.insert(ours.end(), {platformOption, minimalPlatform, themeOption, noTheme});
    arguments.insert(arguments.begin() + 1, ours.begin(), ours.end());
  }
  arguments.push_back(nullptr);
  return arguments;
}

// Qt's plugins come only from the Qt that vopen was built with. The client's
// environment may name the client's own plugins, built for another Qt, in
// QT_PLUGIN_PATH: paths set before the application object is constructed
// replace those the environment adds. (The qt.conf built into vopen keeps
// one beside it from naming others; Qt still adds vopen's own directory
// last, after its own plugins.)
void takePluginsFromOwnQt() {
  QCoreApplication::setLibraryPaths({QStringLiteral(KORVU_QT_PLUGIN_DIR)});
}

bool isLibraryPathEntry(const char* entry) {
  return std::strncmp(entry, kLibraryPathEntry, sizeof kLibraryPathEntry - 1) == 0;
}

// The process environment as bytes, in its order, with every LD_LIBRARY_PATH
// entry cut down to an empty value. Bytes rather than QString, so that a
// value that is not UTF-8 reaches the opener unchanged.
std::vector<std::string> cleanedEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(isLibraryPathEntry(*entry) ? kLibraryPathEntry : *entry);
  return entries;
}

// A copy of the list of entries: putenv may reallocate or free an entry array
// that an earlier setenv allocated, so the block's address alone is not safe.
// It becomes the environment again and so lives until the process ends.
char** rememberEnvironment() {
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  char** copy = new char*[count + 1];
  for (size_t i = 0; i < count; ++i) copy[i] = environ[i];
  copy[count] = nullptr;
  return copy;
}

// Each entry goes in as a heap copy of its own, which putenv makes part of
// the environment; the copies are never released.
void fillEnvironment(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    char* copy = strdup(entry.c_str());
    if (copy == nullptr || putenv(copy) != 0)
      qCritical() << QString("putenv failed for '%1'").arg(QString::fromStdString(entry));
  }
}

// Starts the opener through PATH with the URL as its one argument and waits
// for it. Gives the wait status, or -1 when there was no child to await.
int runOpener(const std::string& url, const sigset_t& childDefaults) {
  std::string program = kOpener;
  std::string argument = url;
  char* argv[] = {&program[0], &argument[0], nullptr};
  spawn::ChildEnd end = spawn::spawnAndWait(kOpener, true, argv, environ, childDefaults);
  return end.awaited ? end.status : -1;
}

bool reportOutcome(int status) {
  if (status == -1) {
    std::puts("system() rtn=-1");
    return false;
  }
  if ((status & 0x7f) != 0) {  // ended by a signal
    std::puts("system() WIFEXITED(rtn)==false");
    return false;
  }
  if (WEXITSTATUS(status) != 0) {
    std::puts("system() WEXITSTATUS(rtn)!=0");
    return false;
  }
  return true;
}

// Success is 1, not 0: callers rely on it.
int exitStatusFor(bool success) { return success ? 1 : 0; }

}  // namespace

int main(int argc, char** argv) {
  // Standard output may be a pipe that nobody reads any more; the URL is to
  // be opened all the same.
  const sigset_t childDefaults = spawn::ignoreBrokenPipes();
  std::vector<char*> arguments = argumentsForQt(argc, argv);
  int remaining = static_cast<int>(arguments.size()) - 1;
  takePluginsFromOwnQt();
  QApplication application(remaining, arguments.data());

  if (remaining < 2) return exitStatusFor(false);
  const std::string url = arguments[1];
  if (url.empty()) return exitStatusFor(true);

  std::vector<std::string> entries = cleanedEnvironment();
  char** remembered = rememberEnvironment();
  environ = nullptr;
  fillEnvironment(entries);

  std::printf("cmd=%s\n", (std::string(kOpener) + " \"" + url + "\"").c_str());
  // The log line must come before anything that the opener prints.
  std::fflush(stdout);
  int status = runOpener(url, childDefaults);

  clearenv();
  environ = remembered;

  return exitStatusFor(reportOutcome(status));
}

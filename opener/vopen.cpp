#include "opener/vopen.h"

#include <QApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QString>

#include "opener/messages.h"
#include "opener/qt_arguments.h"
#include "opener/qt_variables.h"
#include "spawn/spawn_and_wait.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vopen {

namespace {

const char kOpener[] = "xdg-open";
const char kLibraryPathEntry[] = "LD_LIBRARY_PATH=";

// Qt's plugins come only from the system's Qt, the one that the loader gave
// vopen, as that Qt reports its plugin folder. Asked before the application
// object exists, Qt reads no qt.conf for the answer. The client's environment
// may name the client's own plugins, built for another Qt, in QT_PLUGIN_PATH:
// paths set before the application object is constructed replace those the
// environment adds. (Qt still adds vopen's own folder last, which holds
// nothing but vopen.)
void takePluginsFromTheSystemsQt() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
  const QString plugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
  QCoreApplication::setLibraryPaths({plugins});
}

// Standard error is the client's, and carries vopen's own message only: Qt's
// notices (about the runtime directory, the locale, plugins) are dropped. A
// fatal one still goes out, since Qt ends the process after it. vopen's own
// message goes through Qt's usual handler, so QT_MESSAGE_PATTERN and Qt's
// logging rules apply to it.
QtMessageHandler qtsHandler = nullptr;
bool passingOwnMessage = false;

void keepOnlyOwnMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (passingOwnMessage || type == QtFatalMsg) qtsHandler(type, context, text);
}

void dropQtsNotices() { qtsHandler = qInstallMessageHandler(keepOnlyOwnMessages); }

void reportEntryNotAdded(const std::string& entry) {
  passingOwnMessage = true;
  qCritical() << QString(line::kEntryNotAdded).arg(QString::fromStdString(entry));
  passingOwnMessage = false;
}

bool isLibraryPathEntry(const char* entry) {
  return std::strncmp(entry, kLibraryPathEntry, sizeof kLibraryPathEntry - 1) == 0;
}

// A copy of the environment's list of entries, which lives until the process
// ends: Qt may call setenv while it starts, and setenv may move or free a
// list that an earlier setenv allocated, so that list's address alone is not
// safe to keep.
char** copyOfTheEnvironmentsList() {
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  char** copy = new char*[count + 1];
  for (size_t i = 0; i < count; ++i) copy[i] = environ[i];
  copy[count] = nullptr;
  return copy;
}

// Qt's variables, out of the process environment for as long as this lives:
// Qt reads them as it starts. When vopen's front started this program, they
// are behind the front's prefix meanwhile, so that Qt does not read them as
// its libraries load either. Afterwards the environment is the front's, entry
// for entry, whatever Qt did to it meanwhile; the opener gets the variables.
class QtsVariablesSetAside {
 public:
  QtsVariablesSetAside() : inherited_(copyOfTheEnvironmentsList()) {
    for (char** entry = inherited_; *entry != nullptr; ++entry) {
      *entry = const_cast<char*>(entryBehindPrefix(*entry));
      if (!isQtsVariable(*entry)) others_.push_back(*entry);
    }
    others_.push_back(nullptr);
    environ = others_.data();
  }
  ~QtsVariablesSetAside() { environ = inherited_; }
  QtsVariablesSetAside(const QtsVariablesSetAside&) = delete;
  QtsVariablesSetAside& operator=(const QtsVariablesSetAside&) = delete;

 private:
  char** inherited_;  // becomes the environment again, and so is never freed
  std::vector<char*> others_;
};

// Qt reads QT_FATAL_WARNINGS and QT_FATAL_CRITICALS at its first message of
// each kind, whenever that comes, and vopen's own message comes while the
// opener's environment, which holds them, is in place. Two messages that
// vopen drops, sent while Qt's variables are set aside, make that first
// reading now.
void settleQtsFatalMessages() {
  QMessageLogger().warning("%s", "");
  QMessageLogger().critical("%s", "");
}

// Qt, started on vopen's own options alone and without the caller's
// variables.
std::unique_ptr<QApplication> startQt(int& argc, char** argv) {
  QtsVariablesSetAside qtsVariables;
  settleQtsFatalMessages();
  takePluginsFromTheSystemsQt();
  return std::make_unique<QApplication>(argc, argv);
}

// Starts the opener through PATH with the URL as its one argument, in the
// environment in place, and waits for it.
spawn::ChildEnd runOpener(const std::string& url, const sigset_t& childDefaults) {
  std::string program = kOpener;
  std::string argument = url;
  char* argv[] = {&program[0], &argument[0], nullptr};
  return spawn::spawnAndWait(kOpener, true, argv, environ, childDefaults);
}

// Whether the opener succeeded; says how it ended when it did not.
bool reportOutcome(const spawn::ChildEnd& end) {
  if (!end.awaited) {
    std::fputs(line::kNoOpenerStarted, stdout);
    return false;
  }
  if (!WIFEXITED(end.status)) {
    std::fputs(line::kOpenerEndedAbnormally, stdout);
    return false;
  }
  if (WEXITSTATUS(end.status) != 0) {
    std::fputs(line::kOpenerFailed, stdout);
    return false;
  }
  return true;
}

// Success is 1, not 0: callers rely on it.
int exitStatusFor(bool success) { return success ? 1 : 0; }

}  // namespace

// The vector handed to QApplication. The caller's arguments stay out of it:
// Qt would act on its options in them (qt_arguments.h). Argument zero stays,
// Qt's name for the program; when there is none, "vopen" stands for it, so
// that vopen's own options still count.
//
// vopen never opens a window, so it always runs on Qt's "minimal" platform,
// which connects to no display: Qt's desktop platforms abort the process
// when DISPLAY names a server that has gone, a Wayland session has no X
// server or the client's choice of plugin is missing, and on a live X display
// the xcb platform takes DESKTOP_STARTUP_ID out of the environment that the
// opener is to get. With it, and without the caller's QT_QPA_PLATFORMTHEME
// (QtsVariablesSetAside), no platform theme is loaded: a theme only dresses
// windows, and GTK's opens the display itself, or ends the process when
// there is none. Qt's platform plugins come from the system's Qt alone (see
// takePluginsFromTheSystemsQt), and the widget style is Qt's built-in Fusion:
// Qt would otherwise load the first style plugin that it finds along its
// plugin path. vopen draws nothing.
std::vector<char*> argumentsForQt(int argc, char** argv) {
  static char programName[] = "vopen";
  static char platformOption[] = "-platform";
  static char minimalPlatform[] = "minimal";
  static char styleOption[] = "-style";
  static char builtInStyle[] = "fusion";
  char* program = argc > 0 && argv[0] != nullptr ? argv[0] : programName;
  return {program, platformOption, minimalPlatform, styleOption, builtInStyle, nullptr};
}

// The entries are bytes rather than QString, so that a value that is not
// UTF-8 reaches the opener unchanged. An entry without '=' sets no variable,
// and putenv would take it for a request to remove one (an earlier entry of
// that name, which the opener is to get): it is left out. Once the list is
// empty, neither putenv nor clearenv touches vopen's own.
OpenersEnvironment::OpenersEnvironment() : vopensOwn_(environ) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries_.emplace_back(isLibraryPathEntry(*entry) ? kLibraryPathEntry : *entry);
  environ = nullptr;
  for (std::string& entry : entries_) {
    if (entry.find('=') == std::string::npos) continue;
    if (putenv(&entry[0]) != 0) reportEntryNotAdded(entry);
  }
}

OpenersEnvironment::~OpenersEnvironment() {
  clearenv();
  environ = vopensOwn_;
}

int runVopen(int argc, char** argv) {
  // Standard output may be a pipe that nobody reads any more; the URL is to
  // be opened all the same.
  const sigset_t childDefaults = spawn::ignoreBrokenPipes();
  dropQtsNotices();
  std::vector<char*> forQt = argumentsForQt(argc, argv);
  int countForQt = static_cast<int>(forQt.size()) - 1;
  std::unique_ptr<QApplication> application = startQt(countForQt, forQt.data());

  // Argument zero and the URL, then whatever else Qt left.
  std::vector<char*> left = argumentsLeftByQt(argc, argv);
  const size_t leftCount = left.size() - 1;  // before the closing null pointer
  if (leftCount < 2) return exitStatusFor(false);
  const std::string url = left[1];
  if (url.empty()) return exitStatusFor(true);

  spawn::ChildEnd end;
  {
    OpenersEnvironment openersEnvironment;
    std::printf(line::kOpenerStart, url.c_str());
    // The log line must come before anything that the opener prints.
    std::fflush(stdout);
    end = runOpener(url, childDefaults);
  }
  return exitStatusFor(reportOutcome(end));
}

}  // namespace vopen

#include "opener/qt_start.h"

#include <QApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QString>

#include "opener/environment_entries.h"
#include "opener/messages.h"
#include "opener/qt_variables.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace vopen {

namespace {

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

// Standard error is the client's, and carries vopen's own messages only:
// Qt's notices (about the runtime directory, the locale, plugins) are
// dropped, and a fatal one ends vopen with a line of its own. vopen's own
// message goes through Qt's usual handler, so QT_MESSAGE_PATTERN and Qt's
// logging rules apply to it.
QtMessageHandler qtsHandler = nullptr;
bool passingOwnMessage = false;

// Qt ends the process with SIGABRT after a fatal message: where it can't
// start (no platform plugin, say, or no descriptor left for its own). vopen
// says so in one line instead, Qt's first, and ends as any other failure
// ends, with 0.
[[noreturn]] void endOnQtsFatalMessage(const QString& text) {
  const std::string first = text.section(QLatin1Char('\n'), 0, 0).toStdString();
  line::print(stderr, line::kQtFailed, first.c_str());
  _exit(0);
}

void keepOnlyOwnMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) endOnQtsFatalMessage(text);
  if (passingOwnMessage) qtsHandler(type, context, text);
}

void dropQtsNotices() { qtsHandler = qInstallMessageHandler(keepOnlyOwnMessages); }

// Qt reads some of its variables as its libraries load, before main: Qt 6
// reads QT_HASH_SEED, and QT_NO_CPU_FEATURE, which it cuts up where it
// stands. An executable's preinit functions run before any library's
// initialisation, and so before the C library has made the list of entries
// that it is handed the environment. So this takes Qt's variables out of
// that list where it lies and keeps them, each with the place it had,
// until QtsVariablesSetAside puts them back. Nothing is added to the
// environment for it, and no entry grows: whatever the kernel let the
// program start with stays within its limits.
struct HiddenEntry {
  char* entry;
  size_t before;  // the index, in the list left, of the entry that followed it
};
HiddenEntry* hiddenEntries = nullptr;
size_t hiddenCount = 0;

void hideQtsVariablesWhileQtLoads(int, char**, char** list) {
  if (list == nullptr) return;
  size_t count = 0, qts = 0;
  for (; list[count] != nullptr; ++count)
    if (isQtsVariable(list[count])) ++qts;
  if (qts == 0) return;
  hiddenEntries = static_cast<HiddenEntry*>(std::malloc(qts * sizeof(HiddenEntry)));
  if (hiddenEntries == nullptr) return;  // Qt then reads them, as any Qt program does
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (isQtsVariable(list[i]))
      hiddenEntries[hiddenCount++] = {list[i], kept};
    else
      list[kept++] = list[i];
  }
  // The slots given up end the list too, so that nothing reads a stale
  // entry past its end.
  for (size_t i = kept; i < count; ++i) list[i] = nullptr;
}

__attribute__((section(".preinit_array"), used)) void (*const kHideQtsVariables)(
    int, char**, char**) = hideQtsVariablesWhileQtLoads;

// The environment's list of entries with the hidden ones back in their
// places, a list that lives until the process ends: Qt may call setenv while
// it starts, and setenv may move or free a list that an earlier setenv
// allocated, so that list's address alone is not safe to keep. What a
// library changed as it loaded stays changed. Made once, as Qt starts, and
// kept in `keptEnvironment` as well as in environ: the C library's clean-up
// at exit, which a memory checker runs, clears environ, and the list is no
// leak. (volatile, so that no build type optimises the keeping away.)
char** volatile keptEnvironment = nullptr;

char** environmentWithQtsVariables() {
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  char** whole = new char*[count + hiddenCount + 1];
  keptEnvironment = whole;
  size_t next = 0, hidden = 0;
  for (size_t i = 0; i <= count; ++i) {
    while (hidden < hiddenCount && (hiddenEntries[hidden].before <= i || i == count))
      whole[next++] = hiddenEntries[hidden++].entry;
    if (i < count) whole[next++] = environ[i];
  }
  whole[next] = nullptr;
  return whole;
}

// While Qt starts, its runtime directory is named by a path that is no
// directory, below which none can be made: Qt then has none, whatever the
// caller's environment says. Qt would otherwise make the directory that
// XDG_RUNTIME_DIR names, or one below TMPDIR when that is unset, and take a
// "flatpak-info" file in it for a sandbox: it then loads the desktop
// portal's platform theme, which waits on the session bus, for good when the
// bus never answers. vopen needs no runtime directory at all.
char kNoRuntimeDirectory[] = "XDG_RUNTIME_DIR=/dev/null";
char kNoTemporaryDirectory[] = "TMPDIR=/dev/null";

bool isRuntimeOrTemporaryDirectory(const char* entry) {
  return entry::beginsWith(entry, "XDG_RUNTIME_DIR=") || entry::beginsWith(entry, "TMPDIR=");
}

// Where the C library looks for its character converters: the list of them,
// and the modules that it loads from it. Qt converts from the locale's
// character set as it starts, and the C library reads GCONV_PATH then, once
// for the process. A vendor that ships its own C library may set it for its
// client, naming converters built for that library, not for the system's
// on which vopen runs: Qt starts without it, and the system's converters
// serve. The opener gets it.
bool isConverterPath(const char* entry) { return entry::beginsWith(entry, "GCONV_PATH="); }

// Qt's variables, out of the process environment for as long as this lives:
// Qt reads them as it starts. So are the runtime and temporary folders and
// the C library's converters (above). Afterwards the environment is the one
// that the program got, entry for entry, whatever Qt did to it meanwhile;
// the opener gets the variables.
class QtsVariablesSetAside {
 public:
  QtsVariablesSetAside() : whole_(environmentWithQtsVariables()) {
    for (char** entry = whole_; *entry != nullptr; ++entry)
      if (!isQtsVariable(*entry) && !isRuntimeOrTemporaryDirectory(*entry) && !isConverterPath(*entry))
        forQt_.push_back(*entry);
    forQt_.push_back(kNoRuntimeDirectory);
    forQt_.push_back(kNoTemporaryDirectory);
    forQt_.push_back(nullptr);
    environ = forQt_.data();
  }
  ~QtsVariablesSetAside() { environ = whole_; }
  QtsVariablesSetAside(const QtsVariablesSetAside&) = delete;
  QtsVariablesSetAside& operator=(const QtsVariablesSetAside&) = delete;

 private:
  char** whole_;  // becomes the environment again, and so is never freed
  std::vector<char*> forQt_;
};

// While Qt starts, the working directory is the root. Qt looks for its
// plugins beside the program too, and when the program's file has been
// replaced or removed since it started, Qt takes the working directory for
// the program's folder: normally the client's, where its vendor keeps
// plugins built for another Qt. The opener gets the caller's working
// directory back.
class WorkingDirectoryAside {
 public:
  WorkingDirectoryAside() : caller_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (caller_ >= 0 && chdir("/") != 0) {
      close(caller_);
      caller_ = -1;
    }
  }
  ~WorkingDirectoryAside() {
    if (caller_ < 0) return;
    if (fchdir(caller_) != 0) {
      // The caller's directory can't be entered again; the opener starts
      // from the root.
    }
    close(caller_);
  }
  WorkingDirectoryAside(const WorkingDirectoryAside&) = delete;
  WorkingDirectoryAside& operator=(const WorkingDirectoryAside&) = delete;

 private:
  int caller_;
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

// Qt, started on vopen's own options alone and without the caller's
// variables.
std::unique_ptr<QApplication> startQt(int& argc, char** argv) {
  dropQtsNotices();
  QtsVariablesSetAside qtsVariables;
  WorkingDirectoryAside workingDirectory;
  settleQtsFatalMessages();
  takePluginsFromTheSystemsQt();
  return std::make_unique<QApplication>(argc, argv);
}

void logEntryNotAdded(const char* entry) {
  passingOwnMessage = true;
  qCritical() << QString(line::kEntryNotAdded).arg(QString::fromUtf8(entry));
  passingOwnMessage = false;
}

}  // namespace vopen

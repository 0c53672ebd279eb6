// Qt's variables in vopen's environment: which they are. vopen's Qt starts
// without them (qt_start.cpp), and the opener gets them unchanged.
#pragma once

#include "opener/environment_entries.h"

namespace vopen {

// The variables by which a caller steers Qt: Qt's own ("QT_", and "QSG_" of
// its graphics), and SNAP, for which Qt loads the desktop portal's platform
// theme, which talks to D-Bus. They load plugins (QT_QPA_GENERIC_PLUGINS),
// open files (QT_LOGGING_CONF), print (QT_HASH_SEED) or end the process at
// the first of Qt's notices (QT_FATAL_WARNINGS). What shapes vopen's own
// message, which goes through Qt's log, is not among them: its pattern, the
// logging rules, and where the log goes.
inline bool isQtsVariable(const char* entry) {
  using entry::beginsWith;
  if (beginsWith(entry, "QT_MESSAGE_PATTERN=") || beginsWith(entry, "QT_LOGGING_RULES=") ||
      beginsWith(entry, "QT_LOGGING_TO_CONSOLE=") || beginsWith(entry, "QT_FORCE_STDERR_LOGGING=") ||
      beginsWith(entry, "QT_ASSUME_STDERR_HAS_CONSOLE="))
    return false;
  return beginsWith(entry, "QT_") || beginsWith(entry, "QSG_") || beginsWith(entry, "SNAP=");
}

}  // namespace vopen

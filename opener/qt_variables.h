// Qt's variables in vopen's environment: which they are. vopen's Qt starts
// without them (vopen.cpp), and the opener gets them unchanged.
#pragma once

#include <cstring>
#include <initializer_list>

namespace vopen {

// The variables by which a caller steers Qt: Qt's own ("QT_", and "QSG_" of
// its graphics), and SNAP, for which Qt loads the desktop portal's platform
// theme, which talks to D-Bus. They load plugins (QT_QPA_GENERIC_PLUGINS),
// open files (QT_LOGGING_CONF), print (QT_HASH_SEED) or end the process at
// the first of Qt's notices (QT_FATAL_WARNINGS). What shapes vopen's own
// message, which goes through Qt's log, is not among them: its pattern, the
// logging rules, and where the log goes.
inline bool isQtsVariable(const char* entry) {
  auto startsWith = [entry](const char* prefix) {
    return std::strncmp(entry, prefix, std::strlen(prefix)) == 0;
  };
  for (const char* kept : {"QT_MESSAGE_PATTERN=", "QT_LOGGING_RULES=", "QT_LOGGING_TO_CONSOLE=",
                           "QT_FORCE_STDERR_LOGGING=", "QT_ASSUME_STDERR_HAS_CONSOLE="})
    if (startsWith(kept)) return false;
  return startsWith("QT_") || startsWith("QSG_") || startsWith("SNAP=");
}

}  // namespace vopen

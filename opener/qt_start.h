// vopen's Qt, started so that nothing of the caller's steers it: not its
// arguments, not its variables (Qt's own, the runtime and temporary
// folders, the C library's converters), not its working folder. Qt's own
// notices are dropped; a fatal one ends vopen with one line and 0.
#pragma once

#include <QApplication>

#include <memory>
#include <vector>

namespace vopen {

// The vector handed to QApplication: argument zero and vopen's own options
// for Qt, none of the caller's arguments (qt_arguments.h tells why). Ends
// with a null pointer.
std::vector<char*> argumentsForQt(int argc, char** argv);

// The application object, on the arguments of argumentsForQt, which must
// outlive it. Afterwards the process environment is vopen's own again,
// entry for entry, in a list that the C library did not allocate.
std::unique_ptr<QApplication> startQt(int& argc, char** argv);

// vopen's own message through Qt's message log, at the critical level: an
// entry that the opener's environment could not take (line::kEntryNotAdded).
void logEntryNotAdded(const char* entry);

}  // namespace vopen

// vopen's Qt part, run by the front (front.cpp) with LD_LIBRARY_PATH already
// emptied: hands one URL to xdg-open with LD_LIBRARY_PATH emptied, so that a
// browser started from the client does not load the client's private
// libraries. Every other variable reaches the opener byte for byte; vopen's
// own environment is put back exactly as it was before it reports.
#pragma once

#include <vector>

namespace vopen {

// The whole run, as `main` makes it. Gives the exit status: 1 when the URL
// was opened (or is empty), 0 otherwise.
int runVopen(int argc, char** argv);

// The vector handed to QApplication: argument zero and vopen's own options
// for Qt, none of the caller's arguments (qt_arguments.h tells why). Ends
// with a null pointer.
std::vector<char*> argumentsForQt(int argc, char** argv);

// The opener's environment, in place of vopen's own for as long as this
// lives: vopen's entries as bytes and in their order, with every
// LD_LIBRARY_PATH emptied, each a copy of its own; a name that comes again
// takes the earlier one's place, as putenv would have it. An entry without
// '=' is left out, and one that can't be copied is reported
// (line::kEntryNotAdded). Built in time linear in the environment's size.
// Afterwards vopen's own list of entries is back, entry for entry. That
// list must be one that the C library did not allocate, since clearenv
// frees such a list; vopen's is its own copy once Qt has started
// (QtsVariablesSetAside in vopen.cpp), Qt's variables back in it.
class OpenersEnvironment {
 public:
  OpenersEnvironment();
  ~OpenersEnvironment();
  OpenersEnvironment(const OpenersEnvironment&) = delete;
  OpenersEnvironment& operator=(const OpenersEnvironment&) = delete;

 private:
  char** vopensOwn_;
  std::vector<char*> list_;    // the opener's environment, null-terminated
  std::vector<char*> copies_;  // every entry copied, freed once vopen's own list is back
};

}  // namespace vopen

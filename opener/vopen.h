// vopen's Qt part, run by the front (front.cpp) with LD_LIBRARY_PATH already
// emptied: hands one URL to xdg-open with LD_LIBRARY_PATH emptied, so that a
// browser started from the client does not load the client's private
// libraries. Every other variable reaches the opener byte for byte; vopen's
// own environment is put back exactly as it was before it reports.
#pragma once

#include <string>
#include <vector>

namespace vopen {

// The whole run, as `main` makes it. Gives the exit status: 1 when the URL
// was opened (or is empty), 0 otherwise.
int runVopen(int argc, char** argv);

// The vector handed to QApplication: argument zero and vopen's own options
// for Qt, none of the caller's arguments (qt_arguments.h tells why). Ends
// with a null pointer.
std::vector<char*> argumentsForQt(int argc, char** argv);

// The swap of the process environment around the opener:
// - the environment as bytes, in its order, with LD_LIBRARY_PATH emptied;
std::vector<std::string> cleanedEnvironment();
// - a copy of the environment's list of entries, to put back afterwards;
char** rememberEnvironment();
// - the entries put into the (emptied) environment with putenv, which makes
//   the strings themselves part of it: they must outlive that environment.
void fillEnvironment(std::vector<std::string>& entries);

}  // namespace vopen

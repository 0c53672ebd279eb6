// vopen's Qt part, run by the front (front.cpp) with LD_LIBRARY_PATH already
// emptied: hands one URL to xdg-open with LD_LIBRARY_PATH emptied, so that a
// browser started from the client does not load the client's private
// libraries. Every other variable reaches the opener byte for byte; vopen's
// own environment is put back exactly as it was before it reports.
#pragma once

namespace vopen {

// The whole run, as `main` makes it: Qt started (qt_start.h), the URL taken
// from what Qt would leave of the arguments (qt_arguments.h), the opener
// run in its own environment (openers_environment.h), the outcome
// reported. Gives the exit status: 1 when the URL was opened (or is empty),
// 0 otherwise.
int runVopen(int argc, char** argv);

}  // namespace vopen

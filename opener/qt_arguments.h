// What Qt leaves of vopen's command line. vopen never hands the caller's
// arguments to Qt, which would act on its options: load the plugin that
// -plugin or -style names, open the file of -qwindowicon, listen where
// -qmljsdebugger says. It works out instead which arguments Qt would have
// taken out, and takes those out itself.
#pragma once

#include <vector>

namespace vopen {

// argv[0..argc) as QApplication of Qt 5.15 and 6 leaves it, on vopen's
// platform ("minimal"), or on the platform that the arguments name: argument
// zero, then every argument that neither Qt nor its platform plugin takes as
// its own option or its option's value, in order. Ends with a null pointer.
std::vector<char*> argumentsLeftByQt(int argc, char** argv);

}  // namespace vopen

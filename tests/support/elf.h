// What a program's ELF file tells of how it is loaded.
#pragma once

#include <string>
#include <vector>

namespace harness {

// Whether the program has a dynamic loader that would take a preload library
// (a statically linked one has none).
bool takesPreload(const std::string& program);

// The shared libraries that the dynamic loader would load for a program or a
// library (its whole closure, as ldd lists them), by the names they are
// looked up with.
std::vector<std::string> neededLibraries(const std::string& file);

}  // namespace harness

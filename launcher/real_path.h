// Canonical paths, as `readlink -f` makes them, computed inside the process.
#pragma once

#include <string>

namespace launcher {

// Canonicalises `path` as `readlink -f` does: links are followed in every
// component, the last one may be missing (it is then taken by its name), and
// every other component must exist. False when that fails, when the path
// takes more links than the kernel follows in one path (40: the kernel
// refuses such a path with ELOOP), or when the result would be too long for
// a path (PATH_MAX bytes, NUL included): it is never cut short.
bool canonicalPath(const char* path, std::string& canonical);

}  // namespace launcher

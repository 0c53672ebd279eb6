// Canonical paths, as `readlink -f` makes them, computed inside the process.
#pragma once

#include <optional>
#include <string>

namespace launcher {

// `path` canonicalised as `readlink -f` does: links are followed in every
// component, the last one may be missing (it is then taken by its name), and
// every other component must exist. None when that fails, when the path
// takes more links than the kernel follows in one path (40: the kernel
// refuses such a path with ELOOP), or when the result would be too long for
// a path (PATH_MAX bytes, NUL included): it is never cut short.
std::optional<std::string> canonicalPath(const char* path);

}  // namespace launcher

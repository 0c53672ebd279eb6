// Entries of a process environment, "NAME=value", read as the C library
// reads them. Both of vopen's programs use these: the static front, which
// needs nothing but the C library, and the Qt part.
#pragma once

#include <cstddef>
#include <cstring>

namespace vopen::entry {

// The library search path's entry, emptied: the variable stays present,
// with no value.
constexpr char kEmptiedLibraryPath[] = "LD_LIBRARY_PATH=";

// Whether `entry` begins with `prefix`, a literal such as "NAME=".
template <size_t size>
bool beginsWith(const char* entry, const char (&prefix)[size]) {
  return std::strncmp(entry, prefix, size - 1) == 0;
}

inline bool isLibraryPath(const char* entry) { return beginsWith(entry, kEmptiedLibraryPath); }

// Whether the entry sets a variable: one without '=' sets none.
inline bool setsAVariable(const char* entry) { return std::strchr(entry, '=') != nullptr; }

// The length of the entry's name, its bytes before the first '='.
inline size_t nameLength(const char* entry) { return std::strcspn(entry, "="); }

}  // namespace vopen::entry

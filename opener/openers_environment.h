// The environment in which vopen starts the opener: vopen's own with the
// library search path emptied.
#pragma once

#include <vector>

namespace vopen {

// The opener's environment, in place of vopen's own for as long as this
// lives: vopen's entries as bytes and in their order, with every
// LD_LIBRARY_PATH emptied, each a copy of its own; a name that comes again
// takes the earlier one's place, as putenv would have it. An entry without
// '=' is left out, and one that can't be copied is handed to
// `reportNotAdded`. Built in time that grows with the environment's size
// times the logarithm of its count, whatever the names.
// Afterwards vopen's own list of entries is back, entry for entry. That
// list must be one that the C library did not allocate, since clearenv
// frees such a list; vopen's is its own copy once Qt has started
// (startQt).
class OpenersEnvironment {
 public:
  explicit OpenersEnvironment(void (*reportNotAdded)(const char* entry));
  ~OpenersEnvironment();
  OpenersEnvironment(const OpenersEnvironment&) = delete;
  OpenersEnvironment& operator=(const OpenersEnvironment&) = delete;

 private:
  char** vopensOwn_;
  std::vector<char*> list_;    // the opener's environment, null-terminated
  std::vector<char*> copies_;  // every entry copied, freed once vopen's own list is back
};

}  // namespace vopen

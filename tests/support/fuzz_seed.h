// The suites' runs as seeds for the fuzz targets (tests/fuzz), which
// scripts/fuzz collects by running the suites with KORVU_SEED_DIR set.
#pragma once

#include "support/process.h"

#include <string>

namespace harness {

// With KORVU_SEED_DIR set, writes the run that `command` describes into
// KORVU_SEED_DIR/TARGET/ as an input for that fuzz target (the format is
// fuzz/seed_format.h's): its arguments, its environment and the head of the
// launch settings file that its HOME leads to. Does nothing otherwise.
void writeFuzzSeed(const Command& command, const std::string& target);

// Writes the command as a seed for the target, as above, and runs it.
Result runAndSeed(const Command& command, const std::string& target);

}  // namespace harness

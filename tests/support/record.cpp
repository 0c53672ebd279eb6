#include "support/record.h"

#include <fstream>

#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace harness {

namespace {

unsigned long long parseMask(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 16);
}

}  // namespace

std::string Record::value(const std::string& name, bool* found) const {
  for (const std::string& entry : env) {
    // Comparing the "=" too keeps PATH from matching PATHX=1.
    if (entry.compare(0, name.size() + 1, name + "=") == 0) {
      if (found != nullptr) *found = true;
      return entry.substr(name.size() + 1);
    }
  }
  if (found != nullptr) *found = false;
  return std::string();
}

Record readRecord(const std::string& standinPath) {
  Record record;
  std::string text = readFile(standinPath + ".record");
  // EXPECT lets the function go on and return an empty Record, since ASSERT can't be used where a
  // value is returned.
  EXPECT_FALSE(text.empty()) << "the stand-in at " << standinPath << " left no record";
  size_t at = 0;
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    size_t newline = text.find('\n', space);
    // A header cut short ends the parsing; entries already read are kept.
    if (space == std::string::npos || newline == std::string::npos) break;
    std::string key = text.substr(at, space - at);
    size_t length = std::stoul(text.substr(space + 1, newline - space - 1));
    std::string value = text.substr(newline + 1, length);
    // Skips the value and its closing newline: in "arg 3\na\nb\n" the value starts at 6, and the
    // next entry at 10.
    at = newline + 1 + length + 1;
    if (key == "arg") record.argv.push_back(value);
    else if (key == "env") record.env.push_back(value);
    else if (key == "cwd") record.cwd = value;
    else if (key == "fds") record.fds = value;
    else if (key == "SigBlk") record.blocked = parseMask(value);
    else if (key == "SigIgn") record.ignored = parseMask(value);
    else if (key == "ParentSigBlk") record.parentBlocked = parseMask(value);
    else if (key == "ParentSigIgn") record.parentIgnored = parseMask(value);
    else if (key == "ParentMapped") record.parentMapped.push_back(value);
    else if (key == "ParentOpen") record.parentOpen.push_back(value);
  }
  return record;
}

// Signals count from 1 and bits from 0: 15 gives 0x4000.
unsigned long long signalBit(int signal) { return 1ULL << (signal - 1); }

unsigned long long statusMask(const std::string& statusFile, const std::string& field) {
  std::ifstream status(statusFile);
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return parseMask(line.substr(field.size() + 1));
  return 0;
}

// Under an emulator (qemu-user, which runs the suite for arm64), every
// process's status shows the signals that the emulator itself ignores; the
// run that starts the suite there measures them (an empty mask elsewhere).
unsigned long long emulatorSignals() {
  const char* mask = std::getenv("KORVU_TEST_EMULATOR_SIGNALS");
  return mask == nullptr ? 0 : std::strtoull(mask, nullptr, 16);
}

unsigned long long standardSignals(unsigned long long mask) {
  return mask & ~(signalBit(32) | signalBit(33) | emulatorSignals());
}

}  // namespace harness

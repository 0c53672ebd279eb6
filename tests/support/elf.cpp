/*
 * Looks at how a binary is loaded: takesPreload reads the ELF program headers from the file's own
 * bytes, while neededLibraries starts ldd through run() and parses what it prints.
 */
#include "support/elf.h"

#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <sstream>

namespace harness {

bool takesPreload(const std::string& program) {
  std::string image = readFile(program);
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return false;
  // Copied out rather than cast in place, since the string's bytes promise no alignment for the
  // ELF structures.
  std::memcpy(&header, image.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    size_t offset = header.e_phoff + i * header.e_phentsize;
    if (offset + sizeof segment > image.size()) return false;
    std::memcpy(&segment, image.data() + offset, sizeof segment);
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

std::vector<std::string> neededLibraries(const std::string& file) {
  Command ldd;
  ldd.program = "/usr/bin/ldd";
  ldd.argv = {"ldd", file};
  ldd.env = {"PATH=/usr/bin:/bin"};
  Result result = run(ldd);
  EXPECT_TRUE(result.exited(0)) << "ldd " << file << ": " << result.err;
  // Lines such as "\tlibQt5Core.so.5 => /lib/.../libQt5Core.so.5 (0x...)".
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    size_t begin = line.find_first_not_of(" \t");
    size_t arrow = line.find(" => ");
    // Lines without an arrow are skipped. For the sample line begin is 1 and arrow is 16, so the
    // 15 characters "libQt5Core.so.5" are kept.
    if (begin != std::string::npos && arrow != std::string::npos && arrow > begin)
      names.push_back(line.substr(begin, arrow - begin));
  }
  EXPECT_FALSE(names.empty()) << "ldd " << file << " listed nothing:\n" << result.out;
  return names;
}

}  // namespace harness

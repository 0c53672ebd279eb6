/*
 * Gives tests a scratch directory and thin file helpers that report trouble through ADD_FAILURE
 * instead of throwing or returning an error, so a failed write or copy marks the test and lets it
 * go on.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace harness {

std::string temporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base ? base : "/tmp";
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so the pattern must be a writable string and afterwards
  // holds the real name.
  std::string pattern = temporaryBase() + kTempDirPrefix + "XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // The canonical form, so that paths the programs resolve compare equal.
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the stream, so the check below also sees a write that fails only then.
  out.close();
  if (!out || chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    ADD_FAILURE() << "cannot write " << path;
}

void copyExecutable(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error || chmod(to.c_str(), 0755) != 0)
    ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << error.message();
}

void makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) ADD_FAILURE() << "cannot create " << path << ": " << error.message();
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 5000; ++i) {
    if (exists(path)) return true;
    usleep(2000);
  }
  return false;
}

}  // namespace harness

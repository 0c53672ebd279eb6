// Files and folders of a test: a temporary directory of its own, and the
// reading, writing and copying that the suites do in it.
#pragma once

#include <string>

namespace harness {

// TMPDIR, or /tmp.
std::string temporaryBase();
// What the name of each test's temporary directory begins with, below it;
// mkdtemp's six characters follow.
constexpr char kTempDirPrefix[] = "/korvu-test.";

// A fresh directory below TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
void copyExecutable(const std::string& from, const std::string& to);
void makeDirectories(const std::string& path);
bool exists(const std::string& path);
// Waits up to ten seconds for a file to appear.
bool waitForFile(const std::string& path);

}  // namespace harness

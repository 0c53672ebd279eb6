// An X server (Xvfb) of a test's own.
#pragma once

#include <sys/types.h>

#include <string>

namespace harness {

// Runs for as long as the object lives.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty when the server did not start (the test has failed then).
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace harness

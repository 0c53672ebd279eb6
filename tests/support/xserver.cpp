/*
 * Forks an Xvfb child and blocks construction until it reports its display number through a pipe;
 * destruction terminates and reaps that child.
 */
#include "support/xserver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

XServer::XServer() {
  int displayPipe[2];
  if (pipe(displayPipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    close(displayPipe[0]);
    // Xvfb writes the number of the display it took to descriptor 3.
    if (dup2(displayPipe[1], 3) < 0) _exit(126);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
          "640x480x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // If the parent kept this write end, the read loop would never see end of file when Xvfb dies
  // early.
  close(displayPipe[1]);
  std::string number;
  char c;
  while (read(displayPipe[0], &c, 1) == 1 && c != '\n') number += c;
  close(displayPipe[0]);
  if (number.empty())
    ADD_FAILURE() << "Xvfb did not start";
  else
    display_ = ":" + number;
}

XServer::~XServer() {
  // pid_ is -1 after a failed pipe or fork, and kill with -1 signals every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace harness

// A thousand runs of each program in a row, and as many again spread over
// parallel streams: every run writes exactly its expected output and exit
// status, no process is left behind, and the client and the opener get no
// descriptor beyond the three standard ones.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/installation.h"
#include "support/launcher_transcript.h"
#include "support/process.h"
#include "support/record.h"
#include "support/vopen_output.h"

using harness::Command;
using harness::Result;

namespace {

constexpr int kRuns = 1000;
constexpr int kStreams = 4;
const std::string kUrl = "https://example.org/join?room=team";

// One stream's own install directory, home and opener, so that streams
// never share a stand-in's record.
class Stream {
 public:
  Stream() {
    harness::writeFile(installed.settingsPath,
                       "[General]\nQSG_RENDER_LOOP = threaded\nscaleFactor = 1.5\n");
    expectedTranscript.settingsRead({{"QSG_RENDER_LOOP", "threaded"}, {"QT_SCALE_FACTOR", "1.5"}});
  }

  // Runs both programs `runs` times each; gives the first fault seen and
  // how many runs had one.
  std::string soak(int runs, int* faults) const {
    std::string first;
    *faults = 0;
    for (int i = 0; i < runs; ++i) {
      std::string fault = launchOnce();
      if (fault.empty()) fault = openOnce();
      if (fault.empty()) continue;
      if (first.empty()) first = "run " + std::to_string(i) + ": " + fault;
      ++*faults;
    }
    return first;
  }

 private:
  harness::Installation installed;
  harness::LauncherTranscript expectedTranscript =
      harness::launcherTranscript(installed, "--room team ");

  std::string launchOnce() const {
    Command command = installed.launcher({"--room", "team"});
    Result result = harness::run(command);
    if (!result.exited(0)) return "launcher status " + std::to_string(result.status);
    if (result.err != expectedTranscript.text()) return "launcher said: " + result.err;
    std::string fds = harness::readRecord(installed.clientPath).fds;
    if (fds != "0,1,2") return "client descriptors " + fds;
    return std::string();
  }

  std::string openOnce() const {
    Command command = installed.vopen(harness::vopenUnderTest(), {kUrl});
    Result result = harness::run(command);
    if (!result.exited(1)) return "vopen status " + std::to_string(result.status);
    if (result.out != harness::vopenLogLine(kUrl)) return "vopen said: " + result.out;
    std::string fds = harness::readRecord(installed.openerPath).fds;
    if (fds != "0,1,2") return "opener descriptors " + fds;
    return std::string();
  }
};

// Every process that the runs leave behind comes to this one, the
// subreaper; none may be left, running or unreaped.
void expectNoProcessLeft() {
  int status = 0;
  pid_t left = waitpid(-1, &status, WNOHANG);
  EXPECT_EQ(left, -1) << (left == 0 ? "a process is still running" : "a zombie was left");
  EXPECT_EQ(errno, ECHILD);
}

class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(Soak, InARow) {
  Stream stream;
  int faults = 0;
  std::string first = stream.soak(kRuns, &faults);
  EXPECT_EQ(faults, 0) << first;
  expectNoProcessLeft();
}

TEST_F(Soak, InParallelStreams) {
  std::vector<Stream> streams(kStreams);
  std::vector<std::string> first(kStreams);
  std::vector<int> faults(kStreams, 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s)
    threads.emplace_back(
        [&, s] { first[s] = streams[s].soak(kRuns / kStreams, &faults[s]); });
  for (auto& thread : threads) thread.join();
  for (int s = 0; s < kStreams; ++s)
    EXPECT_EQ(faults[s], 0) << "stream " << s << ", " << first[s];
  expectNoProcessLeft();
}

}  // namespace

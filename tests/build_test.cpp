// What the build gives the programs, shown by a program built as they are:
// the stack protector catches an overflow of a dynamically-sized local
// before its function returns.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "support/process.h"

namespace {

TEST(Build, ProtectsTheStackOfDynamicallySizedLocals) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built without the stack protector: the sanitizers check memory instead";
#endif
  harness::Command overflow;
  overflow.program = STACK_OVERFLOW_PROBE;
  overflow.argv = {"stack_overflow", "16"};
  overflow.env = harness::baseEnvironment();
  harness::Result result = harness::run(overflow);
  EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGABRT)
      << "status " << result.status << ", " << result.out;
  EXPECT_NE(result.err.find("*** stack smashing detected ***"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace

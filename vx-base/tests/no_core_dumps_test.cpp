// A child process that turned core dumps off: its limit is 0 and it is not dumpable; a
// crash of it leaves no core file. Done in a child so the test runner keeps its own settings.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vx/base/no_core_dumps.hpp"

namespace vx {
namespace {

TEST(NoCoreDumps, TheProcessIsNeitherDumpedNorDumpable) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool done = disable_core_dumps();
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    const bool right = done && limit.rlim_cur == 0 && limit.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0;
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vx

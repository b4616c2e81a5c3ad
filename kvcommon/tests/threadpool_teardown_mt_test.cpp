// Tasks added by a thread whose own pool state is gone (a thread_local's destructor as the thread
// ends, a static object's destructor at exit) run like any other: each case in a child process,
// so that a hang or a crash is a failure of its own.
#include <gtest/gtest.h>

#include "childprocess.h"

TEST(ThreadPoolTeardown, TasksAddedAfterTheAddingThreadsTearDownRun) {
  for (const char* mode : {"thread-exit", "process-exit"})
    EXPECT_EQ(childprocess::run(KV_POOL_TEARDOWN_CHILD, mode), "exit code 0") << mode;
}

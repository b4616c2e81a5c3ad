// A controller left to a static destructor, which runs once exit() has destroyed the main thread's
// thread-locals: its devices report going and the process ends cleanly (a child process, so that a
// crash at its exit is a failure of this test).
#include <gtest/gtest.h>

#include "childprocess.h"

TEST(DeviceApiProcessExit, AControllerDestructedFromAStaticDestructorEndsCleanly) {
  EXPECT_EQ(childprocess::run(KV_DEVAPI_EXIT_CHILD, ""), "exit code 0");
}

// Every audio test program runs against its own private sound server, started before
// the first test and stopped after the last, so programs can run side by side.
#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { voxhaven::testing::sandbox().start(); }
  void TearDown() override { voxhaven::testing::sandbox().stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
  return RUN_ALL_TESTS();
}

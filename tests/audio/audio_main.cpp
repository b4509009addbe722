// Every audio test program runs against its own private sound servers, each started
// for the first test that needs it and stopped after the last, so programs can run
// side by side.
#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

class SandboxEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { voxhaven::testing::stop_sandboxes(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
  return RUN_ALL_TESTS();
}

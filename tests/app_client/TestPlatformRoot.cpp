// Every test of this program runs against one fresh platform root of its own.

#include "platform/PlatformRoot.h"
#include "TestBundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace tarnvik::test {
namespace {

class PlatformRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The end-to-end test's other half runs in the platform root it was given.
        if (std::getenv("TARNVIK_E2E_BUNDLE")) return;
        dir_ = std::make_unique<TempDir>();
        ::setenv("TARNVIK_PLATFORM_ROOT", dir_->path().c_str(), 1);
        platform::resetRootForTesting();
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PlatformRootEnvironment);

} // namespace
} // namespace tarnvik::test

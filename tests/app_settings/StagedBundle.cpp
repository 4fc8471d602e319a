// The settings tests read texts through the staged application bundle, so that a sentence they
// expect is the one its user sees, string table included.

#include "platform/AppBundle.h"

#include <gtest/gtest.h>

namespace {

class StagedBundle : public ::testing::Environment {
public:
    void SetUp() override {
        tarnvik::platform::AppBundle::setMainForTesting(std::filesystem::path(TARNVIK_BIN_DIR) / "Tarnvik.app");
    }
    void TearDown() override { tarnvik::platform::AppBundle::setMainForTesting(std::nullopt); }
};

[[maybe_unused]] ::testing::Environment* const staged = ::testing::AddGlobalTestEnvironment(new StagedBundle);

} // namespace

#pragma once
// A fresh directory under /tmp for one test, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarnvik::testing {

class TemporaryDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tarnvik-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

} // namespace tarnvik::testing

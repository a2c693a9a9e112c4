// A fixture for the tests that drive the Linux backend in process: a fresh
// temporary directory per test, removed afterwards, and the platform analysis.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "analysis.hpp"

namespace grounding {

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / (std::string("grounding-") + test->test_suite_name() + "-" +
                                                     std::to_string(::getpid()) + "-" + test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    analysis_ = makePlatformAnalysis();
    ASSERT_NE(analysis_, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::unique_ptr<ImageAnalysis> analysis_;
};

}  // namespace grounding

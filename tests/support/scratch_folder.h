// A test of files in a folder of its own: an empty folder under the
// system's temporary folder for each test (named by its suite and the
// process), with the host's fault points and interrupt reset around it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/host.h"
#include "host/result_files.h"

namespace gx::test {

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("gx_" + std::string(test->test_suite_name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    host::reset_faults();
    host::clear_interrupted();
  }
  void TearDown() override {
    host::reset_faults();
    host::clear_interrupted();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

}  // namespace gx::test

// A test fixture for tests that switch the process-wide pool: the next test gets it back as it was.
#pragma once

#include <cstddef>

#include <gtest/gtest.h>

#include "support/parallel.hpp"

namespace kestrova {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { threads_ = parallel::thread_count(); }
  void TearDown() override { parallel::set_thread_count_for_testing(threads_); }

 private:
  std::size_t threads_ = 0;
};

}  // namespace kestrova

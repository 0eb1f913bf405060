#pragma once

#include "nk_async/nk_async.hpp"

#include <gtest/gtest.h>

namespace nk::async::test {

using namespace std::chrono_literals;
using asio::awaitable;

// A runtime with two workers; test bodies run through block_on on the test thread.
class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = Runtime::create(2).value();

  template <typename T>
  auto run(awaitable<T> a) {
    return rt->block_on(std::move(a));
  }
};

// Sets a flag when destroyed, to observe that a cancelled coroutine unwound.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) *flag = true;
  }
};

}  // namespace nk::async::test

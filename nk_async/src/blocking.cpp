#include "nk_async/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nk::async::detail {

namespace {

// How long a thread with nothing to do waits for more before it ends.
constexpr auto kIdleTimeout = std::chrono::seconds(10);

class BlockingPool {
 public:
  void submit(std::unique_ptr<BlockingJob> job) {
    std::unique_lock lk(mutex_);
    queue_.push_back(std::move(job));
    // Idle threads take queued jobs one each; start another only when they cannot cover them all.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxBlockingThreads) return;  // waits for a busy thread
    try {
      std::thread([this] { serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // With no thread at all the job would wait forever; drop it so its awaiter hears of it.
      if (threads_ == 0) {
        auto dropped = std::move(queue_.back());
        queue_.pop_back();
        lk.unlock();
      }
    }
  }

  std::size_t threads() {
    std::lock_guard lk(mutex_);
    return threads_;
  }

 private:
  void serve() {
    std::unique_lock lk(mutex_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lk, kIdleTimeout, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job->run();
      job.reset();  // the callable's captures go on this thread, before it looks for more
      lk.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<BlockingJob>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Lives for the whole process: detached pool threads may still use it while statics go.
BlockingPool& pool() {
  static auto* p = new BlockingPool();
  return *p;
}

}  // namespace

void submit_blocking(std::unique_ptr<BlockingJob> job) { pool().submit(std::move(job)); }

std::size_t blocking_pool_threads() { return pool().threads(); }

}  // namespace nk::async::detail

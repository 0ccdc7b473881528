// A fixed-size pool of worker threads. Threads start on demand, up to the
// size, and then stay; tasks beyond that wait their turn in order.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdesk::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  // Lets the queued tasks finish, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t max_threads() const { return max_threads_; }

 private:
  friend struct WorkerPoolProbe;
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vdesk::shell

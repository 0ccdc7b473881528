// For tests: how many threads a worker pool has started so far.
#pragma once
#include <cstddef>
#include <mutex>

#include "gui/shell/worker_pool.h"

namespace vdesk::shell {

// Friend of the pool: reads its thread list under its lock.
struct WorkerPoolProbe {
  static std::size_t started_threads(const WorkerPool& pool) {
    std::lock_guard lock(pool.mutex_);
    return pool.threads_.size();
  }
};

}  // namespace vdesk::shell

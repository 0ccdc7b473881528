#include "gui/page_downloads.h"

#include <system_error>
#include <vector>

namespace vdesk::gui {

std::unique_ptr<PageDownloads::Entry> PageDownloads::begin(const std::filesystem::path& part) {
  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  const std::uint64_t id = next_id_++;
  const auto& running = running_.emplace(id, Running{part, {}}).first->second;
  return std::make_unique<Entry>(*this, id, running.stop.get_token());
}

void PageDownloads::end(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(id);
  }
  ended_.notify_all();
}

void PageDownloads::stop_all(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  for (auto& [id, running] : running_) running.stop.request_stop();
  ended_.wait_for(lock, bound, [this] { return running_.empty(); });
  // A transfer held in a read: its part goes now (on Windows once its writer
  // closes it, at the latest as the process ends).
  std::vector<std::filesystem::path> parts;
  for (const auto& [id, running] : running_) parts.push_back(running.part);
  lock.unlock();
  for (const auto& part : parts) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  }
}

}  // namespace vdesk::gui

// The downloads that page commands run on worker threads, each into a part
// file, kept so that a quit can stop them: the program then ends at once,
// and no part file stays behind. The application's state holds the set.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vdesk::gui {

class PageDownloads {
 public:
  // One download under way, until this goes.
  class Entry {
   public:
    Entry(PageDownloads& owner, std::uint64_t id, std::stop_token stop)
        : owner_(owner), id_(id), stop_(std::move(stop)) {}
    ~Entry() { owner_.end(id_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Requested once stop_all has run: the transfer ends, nothing is settled.
    const std::stop_token& stop_token() const { return stop_; }

   private:
    PageDownloads& owner_;
    std::uint64_t id_;
    std::stop_token stop_;
  };

  // A download into `part`; none once stop_all has run (the program is ending).
  std::unique_ptr<Entry> begin(const std::filesystem::path& part);

  // Stops every download under way and refuses new ones. Waits up to
  // `bound` for them to end (each removes its own part file), then removes
  // the part files of those still running.
  void stop_all(std::chrono::milliseconds bound);

 private:
  struct Running {
    std::filesystem::path part;
    std::stop_source stop;
  };
  void end(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

// How long a quit waits for the page's downloads to end before it removes
// their part files itself.
inline constexpr std::chrono::milliseconds kQuitDownloadWait{2000};

}  // namespace vdesk::gui

#include "platform/child_process.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vdesk::platform {
namespace {

using namespace child_detail;
using Clock = std::chrono::steady_clock;

// Drains one pipe on its own thread until end of stream or until told to stop.
class PipeDrain {
 public:
  explicit PipeDrain(std::unique_ptr<OutputPipe> pipe)
      : pipe_(std::move(pipe)), thread_([this] { run(); }) {}
  ~PipeDrain() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the pipe has ended or the deadline passes, then stops the
  // reader and hands over the bytes read so far.
  std::string finish(Clock::time_point deadline) {
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait_until(lock, deadline, [this] { return done_; });
    }
    stop_ = true;
    thread_.join();
    return std::move(bytes_);
  }

 private:
  void run() {
    std::string local;
    while (!stop_) {
      const ReadStatus status = pipe_->read_some(local, std::chrono::milliseconds(20));
      if (!local.empty()) {
        std::lock_guard lock(mutex_);
        bytes_ += local;
        local.clear();
      }
      if (status == ReadStatus::End) break;
    }
    pipe_.reset();  // the reader closes its end
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  std::unique_ptr<OutputPipe> pipe_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::string bytes_;
  bool done_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

std::expected<CommandOutput, CaptureFailure> run_captured(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments,
                                                          const CaptureOptions& options) {
  auto started = start_captured(program, arguments, options.empty_stdin);
  if (!started) return std::unexpected(CaptureFailure{CaptureFailure::Kind::Start, started.error()});
  auto& child = *started->child;
  auto out = std::make_unique<PipeDrain>(std::move(started->out));
  auto err = std::make_unique<PipeDrain>(std::move(started->err));

  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  for (;;) {
    auto polled = child.poll();
    if (!polled) {
      child.kill_and_wait();
      return std::unexpected(CaptureFailure{CaptureFailure::Kind::Wait, polled.error()});
    }
    if (*polled) {
      const auto grace = Clock::now() + options.reader_grace;
      CommandOutput result;
      result.stdout_bytes = out->finish(grace);
      result.stderr_bytes = err->finish(grace);
      result.exit_code = **polled;
      return result;
    }
    if (deadline && Clock::now() >= *deadline) {
      child.kill_and_wait();
      const auto grace = Clock::now() + options.reader_grace;
      out->finish(grace);
      err->finish(grace);
      return std::unexpected(CaptureFailure{CaptureFailure::Kind::TimedOut, {}});
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
}

}  // namespace vdesk::platform

/*
 * Carries the platform-neutral parts of child processes: move assignment for the handle wrappers
 * and two ways to run a child to its end with both outputs captured. run_captured blocks without a
 * limit, reading standard error on a thread and standard output on the caller's thread.
 * run_with_deadline hands each output to a PipeDrain thread, polls the child, kills it at the
 * deadline and bounds the wait for the readers by reader_grace. Both close the child's input
 * first.
 */
#include "platform/child_process.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vdesk::platform {

// Closes the current pipe before taking over the other's; the self check keeps a self-move from
// closing the only handle.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.release();
  }
  return *this;
}

// The old handle goes into a temporary whose destructor releases it, which per the header leaves
// that process running.
ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  if (this != &other) {
    ChildHandle old(native_);
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

// Same pattern, but releasing the old job ends whatever still runs in it.
ChildJob& ChildJob::operator=(ChildJob&& other) noexcept {
  if (this != &other) {
    ChildJob old(native_);
    native_ = other.native_;
    other.native_ = 0;
  }
  return *this;
}

namespace {
// Reads 64 KiB at a time until a read returns 0; on the first error the bytes read so far are
// discarded.
std::expected<std::string, std::string> read_to_end(PipeEnd& pipe) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto n = pipe.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}
}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments, ChildTie tie) {
  auto child = start_piped(program, arguments, tie);
  if (!child) return std::unexpected(child.error());
  child->input.close();  // the child reads end of file at once
  std::expected<std::string, std::string> error_text;
  // The thread is joined before any result is looked at; a wait failure is reported before a read
  // failure, and an output read failure before an error read failure.
  std::thread error_reader([&] { error_text = read_to_end(child->error); });
  auto output_text = read_to_end(child->output);
  error_reader.join();
  child->output.close();
  child->error.close();
  const auto code = child->process.wait();
  if (!code) return std::unexpected(code.error());
  if (!output_text) return std::unexpected(output_text.error());
  if (!error_text) return std::unexpected(error_text.error());
  return CapturedRun{*code, std::move(*output_text), std::move(*error_text)};
}

namespace {

using Clock = std::chrono::steady_clock;

// Drains one pipe on its own thread until end of stream or until told to stop.
class PipeDrain {
 public:
  explicit PipeDrain(PipeEnd pipe) : pipe_(std::move(pipe)), thread_([this] { run(); }) {}
  // Also stops and joins the reader when finish() was never reached, as on the poll-failure
  // return.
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
    // Past the deadline the reader is stopped anyway; it notices stop_ once its current read_some
    // returns, within about its 20 ms wait.
    stop_ = true;
    thread_.join();
    return std::move(bytes_);
  }

 private:
  void run() {
    std::string local;
    while (!stop_) {
      const auto status = pipe_.read_some(local, std::chrono::milliseconds(20));
      if (!local.empty()) {
        std::lock_guard lock(mutex_);
        bytes_ += local;
        local.clear();
      }
      // End also covers a read error, so a failing pipe ends the loop instead of spinning.
      if (status == PipeEnd::ReadStatus::End) break;
    }
    pipe_.close();  // the reader closes its end
    std::lock_guard lock(mutex_);
    // Set under the mutex so the predicate in finish cannot miss the notification.
    done_ = true;
    done_cv_.notify_all();
  }

  PipeEnd pipe_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::string bytes_;
  bool done_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

std::expected<CapturedRun, CaptureFailure> run_with_deadline(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const CaptureOptions& options) {
  auto started = start_piped(program, arguments, options.tie);
  if (!started) return std::unexpected(CaptureFailure{CaptureFailure::Kind::Start, started.error()});
  started->input.close();  // the child reads end of file at once
  auto& child = started->process;
  PipeDrain out(std::move(started->output));
  PipeDrain err(std::move(started->error));

  // Without a timeout the loop ends only when the child exits or polling fails.
  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  for (;;) {
    auto polled = child.poll();
    if (!polled) {
      child.kill_and_wait();
      return std::unexpected(CaptureFailure{CaptureFailure::Kind::Wait, polled.error()});
    }
    if (*polled) {
      // Both drains share one grace point, so with the default 2000 ms the two finish calls
      // together wait at most about two seconds after the exit, not four.
      const auto grace = Clock::now() + options.reader_grace;
      CapturedRun result;
      result.output = out.finish(grace);
      result.error = err.finish(grace);
      result.exit_code = **polled;
      return result;
    }
    // On timeout the child is killed and waited for, and whatever the readers collected is thrown
    // away.
    if (deadline && Clock::now() >= *deadline) {
      child.kill_and_wait();
      const auto grace = Clock::now() + options.reader_grace;
      out.finish(grace);
      err.finish(grace);
      return std::unexpected(CaptureFailure{CaptureFailure::Kind::TimedOut, {}});
    }
    // Exit is noticed up to one poll_interval late, 50 ms by default.
    std::this_thread::sleep_for(options.poll_interval);
  }
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}

}  // namespace vdesk::platform

// A channel for one reply: one receiver, any number of senders (copies).
// The receiver tells a time-out apart from every sender having gone without
// sending; once the receiver has given up or gone, sends fail. Only the first
// value sent is delivered.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vdesk {

template <class T>
struct ReplyChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannelState<T>> s) : state_(std::move(s)) {}
  ReplySender(const ReplySender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->cv.notify_all();
  }
  // False when the receiver is gone (or has given up); the value is dropped.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (!state_->value) state_->value = std::move(value);
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ReplyChannelState<T>> state_;
};

enum class RecvError { TimedOut, SenderGone };

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyChannelState<T>> s) : state_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }
  std::expected<T, RecvError> receive_for(std::chrono::milliseconds timeout) {
    // Far enough to mean "no limit" without overflowing the clock.
    timeout =
        std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 3650)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return state_->value.has_value() || state_->senders == 0; });
    if (state_->value) {
      T out = std::move(*state_->value);
      state_->value.reset();
      state_->receiver_alive = false;
      return out;
    }
    // Giving up closes the channel under the same lock: a send that comes
    // after the time-out was decided must fail, not look delivered.
    state_->receiver_alive = false;
    return std::unexpected(state_->senders > 0 ? RecvError::TimedOut : RecvError::SenderGone);
  }

 private:
  std::shared_ptr<ReplyChannelState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<ReplyChannelState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace vdesk

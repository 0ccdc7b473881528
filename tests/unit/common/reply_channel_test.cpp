// One reply between threads: what arrives, and why nothing did.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/reply_channel.h"

namespace vdesk {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a loaded machine: these waits end by the event.
constexpr auto kLong = 60s;

TEST(ReplyChannel, AReplyFromAnotherThreadArrivesAndOnlyTheFirstCounts) {
  auto [sender, receiver] = reply_channel<std::string>();
  std::thread worker([s = std::move(sender)]() mutable {
    EXPECT_TRUE(s.send("first"));
    // Accepted or refused, as the receiver has taken "first" or not yet; never delivered.
    (void)s.send("second");
  });
  const auto got = receiver.receive_for(kLong);
  worker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "first");

  // Both sent before the receiver looks: the second is accepted and dropped.
  auto [later_sender, later_receiver] = reply_channel<std::string>();
  EXPECT_TRUE(later_sender.send("first"));
  EXPECT_TRUE(later_sender.send("second"));
  EXPECT_EQ(later_receiver.receive_for(0ms), "first");
}

TEST(ReplyChannel, TimedOutWhileASenderLivesThenSendsFail) {
  auto [sender, receiver] = reply_channel<int>();
  EXPECT_EQ(receiver.receive_for(10ms), std::unexpected(RecvError::TimedOut));
  // The receiver gave up: a late reply must not look delivered.
  EXPECT_FALSE(sender.send(1));
}

TEST(ReplyChannel, EverySenderGoneWithoutReplyIsToldApartFromATimeOut) {
  auto [sender, receiver] = reply_channel<int>();
  // The last sender lives in the worker's task and ends with it, unsent.
  std::thread worker([last = std::move(sender)] {});
  const auto got = receiver.receive_for(kLong);  // returns when the last copy goes, not at the limit
  worker.join();
  EXPECT_EQ(got, std::unexpected(RecvError::SenderGone));
}

TEST(ReplyChannel, SendsFailOnceTheReceiverIsGone) {
  auto channel = reply_channel<int>();
  auto sender = std::move(channel.first);
  { auto receiver = std::move(channel.second); }
  EXPECT_FALSE(sender.send(7));
}

TEST(ReplyChannel, AReplyIsReceivedOnce) {
  auto [sender, receiver] = reply_channel<int>();
  ASSERT_TRUE(sender.send(3));
  EXPECT_EQ(receiver.receive_for(0ms), 3);
  EXPECT_FALSE(sender.send(4));
}

}  // namespace
}  // namespace vdesk

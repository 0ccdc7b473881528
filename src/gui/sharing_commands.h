// Bodies of the window's three LAN-sharing change commands. Each runs on the
// blocking pool and first takes the SharingBusyClaim, refusing at once when
// another change holds it; local_server_sharing_status is lan::sharing_status().
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lan_sharing/sharing_elevated.h"
#include "lan_sharing/sharing_status.h"

namespace vdesk::gui {

inline constexpr const char* kSharingBusyText = "正在切换共享状态，请稍候";

// SHARING_BUSY held: at most one claim exists at a time; the flag is cleared
// when the claim ends, whatever the body's outcome.
class SharingBusyClaim {
 public:
  static std::optional<SharingBusyClaim> try_claim();
  SharingBusyClaim(SharingBusyClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
  SharingBusyClaim& operator=(SharingBusyClaim&&) = delete;
  SharingBusyClaim(const SharingBusyClaim&) = delete;
  ~SharingBusyClaim();

 private:
  SharingBusyClaim() = default;
  bool held_ = true;
};

using SharingReply = std::expected<lan::SharingStatus, std::string>;

// local_server_sharing_status: never fails, takes no busy flag; the reply is
// lan::serialize_sharing_status of it.
lan::SharingStatus local_server_sharing_status();

SharingReply sharing_enable_task(const lan::SharingSystem& system, const platform::ElevatedRunner& runner);
SharingReply sharing_disable_task(const lan::SharingSystem& system, const platform::ElevatedRunner& runner);
SharingReply sharing_start_iphlpsvc_task(const lan::SharingSystem& system, const platform::ElevatedRunner& runner);
// The same on the real machine.
SharingReply sharing_enable_task();
SharingReply sharing_disable_task();
SharingReply sharing_start_iphlpsvc_task();

class CommandRegistry;
// Puts the four LAN-sharing bodies into the dispatcher's registry.
void install_sharing_commands(CommandRegistry& commands);

// Claim, body, release in one call (for a caller already on the blocking
// pool): the busy text when another change runs.
SharingReply with_sharing_busy(const std::function<SharingReply()>& body);

}  // namespace vdesk::gui

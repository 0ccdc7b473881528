/*
 * Registers the window's LAN-sharing commands: a status read that takes no flag, and three changes
 * that each run one elevated sharing call under a process-wide busy flag. A change first tries to
 * claim the flag, and a second change arriving while one runs gets the busy text at once instead
 * of waiting. Each change's reply becomes a command outcome, either its error text or the
 * serialized sharing status. The no-argument tasks pass the default sharing system and a
 * default-made runner.
 */
#include "gui/sharing_commands.h"

#include <atomic>

#include "gui/dispatcher.h"
#include "lan_sharing/sharing_record.h"

namespace vdesk::gui {
namespace {

// Shared by every claim; true exactly while some change holds it.
std::atomic<bool> SHARING_BUSY{false};

}  // namespace

std::optional<SharingBusyClaim> SharingBusyClaim::try_claim() {
  // exchange sets the flag and returns its old value in one step, so of two racing callers only
  // the one that saw false gets a claim.
  if (SHARING_BUSY.exchange(true)) return std::nullopt;
  return SharingBusyClaim();
}

SharingBusyClaim::~SharingBusyClaim() {
  // A moved-from claim has held_ false, so only the claim that last owned the flag clears it,
  // once.
  if (held_) SHARING_BUSY.store(false);
}

lan::SharingStatus local_server_sharing_status() { return lan::sharing_status(); }

SharingReply sharing_enable_task(const lan::SharingSystem& system, const platform::ElevatedRunner& runner) {
  return lan::run_sharing_elevated(
      {"enable", "--port", std::to_string(lan::kDefaultSharingPort), "--deployment", system.deployment()}, system,
      runner);
}

SharingReply sharing_disable_task(const lan::SharingSystem& system, const platform::ElevatedRunner& runner) {
  const std::string code = system.deployment();
  const auto record = lan::load_sharing_record(code);
  // Disable closes the port the stored record for this deployment names; with no record it falls
  // back to the default port that enable uses.
  const std::uint16_t port = record ? record->port : lan::kDefaultSharingPort;
  return lan::run_sharing_elevated({"disable", "--port", std::to_string(port), "--deployment", code}, system, runner);
}

SharingReply sharing_start_iphlpsvc_task(const lan::SharingSystem& system, const platform::ElevatedRunner& runner) {
  return lan::run_sharing_elevated({"start-iphlpsvc"}, system, runner);
}

SharingReply sharing_enable_task() { return sharing_enable_task(lan::default_sharing_system(), {}); }
SharingReply sharing_disable_task() { return sharing_disable_task(lan::default_sharing_system(), {}); }
SharingReply sharing_start_iphlpsvc_task() { return sharing_start_iphlpsvc_task(lan::default_sharing_system(), {}); }

SharingReply with_sharing_busy(const std::function<SharingReply()>& body) {
  auto claim = SharingBusyClaim::try_claim();
  // The body does not run at all when busy; otherwise the claim lives until body returns and its
  // destructor clears the flag on return or exception.
  if (!claim) return std::unexpected(std::string(kSharingBusyText));
  return body();
}

namespace {

// A failed task's text goes back as the command's error; only a status is serialized.
CommandOutcome status_outcome(const SharingReply& reply) {
  if (!reply) return CommandOutcome::error(reply.error());
  return CommandOutcome::record(lan::serialize_sharing_status(*reply));
}

// Takes a plain function pointer, copied into the lambda, so the returned body needs nothing else
// kept alive.
CommandBody change_body(SharingReply (*task)()) {
  return [task](const CommandArgs&) { return status_outcome(with_sharing_busy(task)); };
}

}  // namespace

void install_sharing_commands(CommandRegistry& commands) {
  // Reads without the busy flag, so it may answer while a change is still running and show the
  // state from before it.
  commands.set_body("local_server_sharing_status", [](const CommandArgs&) {
    return CommandOutcome::record(lan::serialize_sharing_status(local_server_sharing_status()));
  });
  commands.set_body("local_server_sharing_enable", change_body(sharing_enable_task));
  commands.set_body("local_server_sharing_disable", change_body(sharing_disable_task));
  commands.set_body("local_server_sharing_start_iphlpsvc", change_body(sharing_start_iphlpsvc_task));
}

}  // namespace vdesk::gui

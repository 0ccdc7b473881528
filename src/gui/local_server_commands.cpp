/*
 * Registers the local-server command bodies, turning each local_server call into a record, text
 * error or CommandError reply.
 */
#include "gui/local_server_commands.h"

#include "local_server/local_server.h"

namespace vdesk::gui {
namespace {

CommandOutcome status_outcome(const local_server::LocalServerStatus& status) {
  return CommandOutcome::record(local_server::serialize_local_server_status(status));
}

// A result that local_server_reply refuses to turn into a plain reply goes back to the page as a
// CommandError record rather than as text.
CommandOutcome result_outcome(const local_server::LocalServerResult& result) {
  auto reply = local_server::local_server_reply(result);
  if (!reply) return CommandOutcome::command_error(std::move(reply.error()));
  return CommandOutcome::record(std::move(*reply));
}

}  // namespace

void install_local_server_commands(CommandRegistry& commands) {
  commands.set_body("local_server_status",
                    [](const CommandArgs&) { return status_outcome(local_server::local_server_status()); });
  // The dispatcher already runs this body on the blocking pool: the install
  // task runs in place.
  commands.set_body("local_server_install", [](const CommandArgs& args) {
    shell::App& app = args.app();
    // Captures the application by reference and sends each install line to every window as a
    // "local-server-log" event while the install runs.
    const local_server::InstallLogSink sink = [&app](const std::string& line) {
      app.emit_all("local-server-log", local_server::serialize_local_server_log_line(line));
    };
    return result_outcome(local_server::local_server_install(sink, local_server::run_in_place,
                                                             local_server::default_local_server_seams()));
  });
  commands.set_body("local_server_start", [](const CommandArgs&) {
    return result_outcome(local_server::start_local_server(local_server::default_local_server_seams()));
  });
  commands.set_body("local_server_stop", [](const CommandArgs&) {
    auto result = local_server::local_server_stop();
    // A failed stop is a plain text error; a successful one answers with the same status record as
    // local_server_status.
    if (!result) return CommandOutcome::error(std::move(result.error()));
    return status_outcome(*result);
  });
}

}  // namespace vdesk::gui

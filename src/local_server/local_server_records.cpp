// The records of the local-server commands and their JSON forms.
#include "common/json.h"
#include "desktop/paths.h"
#include "local_server/local_server.h"

namespace vdesk::local_server {

// Only deployment is set; every other field keeps its default.
LocalServerStatus empty_local_server_status(std::string deployment) {
  LocalServerStatus status;
  status.deployment = std::move(deployment);
  return status;
}

// Keys come out in a fixed order, and absent optional values are written as null rather than left
// out, so every key always appears.
std::string serialize_local_server_status(const LocalServerStatus& s) {
  json::ObjectWriter w;
  w.string("guidance", s.guidance);
  if (s.wsl) {
    w.raw("wsl", json::ObjectWriter()
                     .boolean("available", s.wsl->available)
                     .string("distro", s.wsl->distro)
                     .boolean("stopped", s.wsl->stopped)
                     .finish());
  } else {
    // A missing wsl state is written as null, not as an object of false values.
    w.null("wsl");
  }
  w.raw("docker", json::ObjectWriter()
                      .boolean("found", s.docker.found)
                      .boolean("running", s.docker.running)
                      .boolean("compose", s.docker.compose)
                      .finish());
  w.string("detail", s.detail);
  w.boolean("installed", s.installed);
  w.boolean("running", s.running);
  // initialized is three-way: true, false, or null when unset.
  if (s.initialized)
    w.boolean("initialized", *s.initialized);
  else
    w.null("initialized");
  w.string_or_null("serverBuildId", s.server_build_id);
  w.string_or_null("searchState", s.search_state);
  w.string_or_null("publicUrl", s.public_url);
  w.boolean("localOnly", s.local_only);
  w.string_or_null("bootstrapCode", s.bootstrap_code);
  w.string("deployment", s.deployment);
  w.string_or_null("error", s.error);
  return w.finish();
}

std::string serialize_command_error(const CommandError& error) {
  return json::ObjectWriter().string("code", error.code).string("message", error.message).finish();
}

// A failure becomes the error's JSON as the unexpected value, so both outcomes reach the caller as
// JSON text.
std::expected<std::string, std::string> local_server_reply(const LocalServerResult& result) {
  if (!result) return std::unexpected(serialize_command_error(result.error()));
  return serialize_local_server_status(*result);
}

// Wraps one output line as an object with a single "line" key.
std::string serialize_local_server_log_line(std::string_view line) {
  return json::ObjectWriter().string("line", line).finish();
}

}  // namespace vdesk::local_server

/*
 * Reports the connector's state by reading its config and runtime files under the data root,
 * checking that the recorded pid is alive, then asking its loopback status endpoint. The HTTP
 * request runs on a detached thread that hands its result back through a shared promise, so a
 * stuck request cannot hold the caller past limits.wait. Each early stop keeps the flags gathered
 * so far and puts the reason in detail. A successful probe lets the live JSON override the config
 * file's values.
 */
#include "connector/status_probe.h"

#include <chrono>
#include <future>

#include "common/detached_thread.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "varnimoth/protocol/daemon_config.h"
#include "varnimoth/protocol/daemon_runtime.h"

namespace vdesk::connector {
namespace {

namespace protocol = varnimoth::protocol;

using json::Value;

std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  // A file that cannot be read and one that is not valid UTF-8 both read as absent, so callers
  // treat them like a missing file.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// A step through a missing level or a non-object finds nothing.
const Value* lookup(const Value& doc, std::initializer_list<std::string_view> path) {
  // Keys are matched exactly and the first matching member wins; an empty key path returns doc
  // itself.
  const Value* cur = &doc;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    const Value* next = nullptr;
    for (const auto& m : cur->members)
      if (m.first == key) {
        next = &m.second;
        break;
      }
    if (!next) return nullptr;
    cur = next;
  }
  return cur;
}

const std::string* lookup_string(const Value& doc, std::initializer_list<std::string_view> path) {
  const Value* v = lookup(doc, path);
  return v && v->is_string() ? &v->string : nullptr;
}

std::optional<bool> lookup_bool(const Value& doc, std::initializer_list<std::string_view> path) {
  const Value* v = lookup(doc, path);
  if (v && v->is_bool()) return v->boolean;
  return std::nullopt;
}

using ProbeOutcome = std::expected<platform::HttpTextResponse, platform::DownloadFailure>;

void status_probe_thread(std::shared_ptr<std::promise<ProbeOutcome>> sender, std::string url,
                         std::shared_ptr<platform::HttpClient> http, std::chrono::milliseconds limit) {
  // The thread holds its own URL and client, so the request can outlive probe_daemon_status's
  // frame after a timeout.
  auto outcome = http->http_get(url, limit);
  // Nobody waiting any more just means the value is never read.
  sender->set_value(std::move(outcome));
}

}  // namespace

std::expected<DaemonConfigFile, std::string> read_daemon_config_file(std::string_view text) {
  auto config = protocol::parse_daemon_config_loosely(text);
  if (!config) return std::unexpected(std::move(config.error().message));
  return DaemonConfigFile{std::move(config->serverUrl), config->computerId};
}

std::expected<RuntimeState, std::string> read_runtime_state_file(std::string_view text) {
  auto state = protocol::parse_runtime_state_loosely(text);
  if (!state) return std::unexpected(std::move(state.error().message));
  return RuntimeState{state->port, std::move(state->instanceId), state->pid, std::move(state->buildId)};
}

DaemonStatusProbe probe_daemon_status(const std::filesystem::path& data_root,
                                      std::shared_ptr<platform::HttpClient> http, StatusProbeLimits limits) {
  DaemonStatusProbe r;
  if (auto text = read_utf8(data_root / "daemon-config.json")) {
    if (auto config = read_daemon_config_file(*text)) {
      r.configured = true;
      r.server_url = config->server_url;
      r.computer_id = config->computer_id;
    }
  }

  std::optional<RuntimeState> runtime;
  if (auto text = read_utf8(data_root / "daemon.runtime.json")) {
    if (auto state = read_runtime_state_file(*text)) runtime = std::move(*state);
  }
  if (!runtime) {
    r.detail = "daemon runtime state is missing";
    return r;
  }
  // A runtime file without a pid counts the same as a dead process; process_running is set only
  // once pid_alive confirms it.
  if (!runtime->pid || !platform::pid_alive(*runtime->pid)) {
    r.detail = "daemon process is not running";
    return r;
  }
  r.process_running = true;
  if (!runtime->port) {
    r.detail = "daemon runtime state has no port";
    return r;
  }

  const std::uint16_t port = *runtime->port;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/daemon/status";
  auto sender = std::make_shared<std::promise<ProbeOutcome>>();
  auto receiver = sender->get_future();
  try {
    start_detached([sender, url = std::move(url), http = std::move(http), limit = limits.request]() mutable {
      status_probe_thread(std::move(sender), std::move(url), std::move(http), limit);
    });
  } catch (const std::system_error& e) {
    r.detail = std::string("unable to start the status probe thread: ") + e.what();
    return r;
  }
  // After this the thread's copy is the only owner of the promise, so it lives exactly as long as
  // the request does.
  sender.reset();
  // With the defaults the request limit is 1500 ms and this wait 2000 ms, so a request that times
  // out on its own reports its own failure before this generic timeout fires.
  if (receiver.wait_for(limits.wait) != std::future_status::ready) {
    r.detail = "loopback status probe timed out for port " + std::to_string(port);
    return r;
  }
  ProbeOutcome outcome = receiver.get();
  if (!outcome) {
    r.detail = outcome.error().message;
    return r;
  }
  if (outcome->status != 200) {
    r.detail = "loopback status returned HTTP " + std::to_string(outcome->status);
    return r;
  }

  Value doc;  // a body that is not JSON reads as null: every lookup finds nothing
  if (auto parsed = json::parse(outcome->body)) doc = std::move(*parsed);
  const std::string* live_instance = lookup_string(doc, {"instanceId"});
  // The mismatch is raised only when both ids are present; a response without instanceId, or a
  // runtime file without one, passes.
  if (live_instance && runtime->instance_id && *live_instance != *runtime->instance_id) {
    r.detail = "daemon runtime state does not match the live instance";
    return r;
  }
  const std::string* status = lookup_string(doc, {"status"});
  r.status_ok = status && *status == "ok";

  // Each nested field overrides the file's value only when present with the expected type; a
  // computerId that is not an unsigned integer keeps the config file's value.
  if (lookup(doc, {"computerControl"})) {
    if (lookup(doc, {"computerControl", "configuration"})) {
      if (auto valid = lookup_bool(doc, {"computerControl", "configuration", "valid"})) r.configured = *valid;
      if (auto s = lookup_string(doc, {"computerControl", "configuration", "serverUrl"})) r.server_url = *s;
      const Value* id = lookup(doc, {"computerControl", "configuration", "computerId"});
      if (id && id->kind == Value::Kind::Unsigned) r.computer_id = id->unsigned_value;
    }
    if (auto s = lookup_string(doc, {"computerControl", "register", "state"})) r.register_state = *s;
  }
  if (live_instance) r.instance_id = *live_instance;
  if (auto s = lookup_string(doc, {"buildId"})) r.build_id = *s;
  r.elevated = lookup_bool(doc, {"elevated"});
  // On success detail carries the whole response body rather than a reason.
  r.detail = std::move(outcome->body);
  return r;
}

}  // namespace vdesk::connector

// The server's configuration file in WSL, its health answer and the status
// command that merges both into the probed environment.

#include "common/json.h"
#include "common/text.h"
#include "desktop/paths.h"
#include "local_server/local_server.h"
#include "platform/system.h"

namespace vdesk::local_server {

namespace {
// Where the platform serves its server install script.
constexpr const char* kInstallScriptUrl = "https://varnimoth.com/install.sh";
}  // namespace

// Binds the real seams; the timings keep the LocalServerTimings defaults.
LocalServerSeams default_local_server_seams() {
  LocalServerSeams seams;
  seams.deployment = [] { return desktop::deployment_or_prod(); };
  seams.http = platform::make_http_client();
  seams.install_script_url = kInstallScriptUrl;
  // nullopt when the executable's path is unknown or has no parent folder.
  seams.executable_folder = []() -> std::optional<std::filesystem::path> {
    const auto exe = platform::current_exe_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
  };
  return seams;
}

std::optional<std::string> read_deploy_env(const LocalServerSeams& seams) {
  // Unquoted on purpose: the shell expands "~"; the code holds only [a-z0-9-].
  const auto text = run_wsl_shell("cat ~/deploy/varnimoth-" + seams.deployment() + "/config/deploy.env 2>/dev/null");
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::string> read_deploy_env() { return read_deploy_env(default_local_server_seams()); }

namespace {

// A key counts only with a non-empty value.
std::optional<std::string> env_value(const EnvMap& env, const char* key) {
  const auto it = env.find(key);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_value(const EnvMap& env, const char* key, const char* second_choice) {
  if (auto v = env_value(env, key)) return v;
  return env_value(env, second_choice);
}

std::uint16_t port_of(const EnvMap& env) {
  const auto text = env_value(env, "PORT");
  if (!text) return kDefaultServerPort;
  // A value above 65535 or one that is not decimal falls back to 19630, as for PORT=70000 or
  // PORT=abc; a leading plus, as in +8080, is accepted.
  const auto port = parse_decimal(*text, 65535, LeadingPlus::allowed);
  return port ? static_cast<std::uint16_t>(*port) : kDefaultServerPort;
}

// The last member of that name, as a JSON object reader that lets later keys win.
const json::Value* member(const json::Value& object, std::string_view key) {
  // The whole member list is scanned and the last match kept, so {"ready":false,"ready":true}
  // reads as ready.
  const json::Value* found = nullptr;
  for (const auto& m : object.members)
    if (m.first == key) found = &m.second;
  return found;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->string;
}

std::optional<bool> bool_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->boolean;
}

}  // namespace

std::uint16_t configured_server_port(const LocalServerSeams& seams) {
  const auto text = read_deploy_env(seams);
  if (!text) return kDefaultServerPort;
  return port_of(parse_env_file(*text));
}

std::uint16_t configured_server_port() { return configured_server_port(default_local_server_seams()); }

std::string access_address_host(std::string_view address) {
  std::string_view host = address;
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    host = address.substr(scheme + 3);
    if (const auto second = host.find("://"); second != std::string_view::npos) host = host.substr(0, second);
  }
  host = host.substr(0, host.find('/'));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    // find(']') is npos for an unclosed bracket, so the rest is kept whole; the leading brackets
    // are then dropped.
    host = host.substr(0, host.find(']'));
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return std::string(host);
}

bool is_local_only_address(std::string_view address) {
  const auto host = access_address_host(address);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::optional<ServerHealth> probe_server_health(const platform::HttpClient& http, std::string_view address,
                                                std::chrono::milliseconds timeout) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  const std::string url = std::string(address) + "/api/server/health";
  // Health is asked for with a POST of an empty JSON object; a transport failure, an HTTP status
  // of 400 or more, or a body that is not JSON all mean no answer.
  const auto response = http.http_post_json(url, "", "{}", timeout);
  if (!response || response->status >= 400) return std::nullopt;
  const auto body = json::parse(response->body);
  if (!body) return std::nullopt;
  ServerHealth health;
  // Valid JSON that is not an object still counts as an answer, with ready false and everything
  // else unknown.
  if (!body->is_object()) return health;
  health.ready = bool_member(*body, "ready").value_or(false);
  health.initialized = bool_member(*body, "initialized");
  health.build_id = string_member(*body, "buildId");
  health.deployment = string_member(*body, "deployment");
  // search_state comes only from a nested object of the form {"search":{"state":...}}.
  if (const auto* search = member(*body, "search"); search && search->is_object())
    health.search_state = string_member(*search, "state");
  return health;
}

LocalServerStatus enrich_local_server_status(LocalServerStatus status, const LocalServerSeams& seams) {
  // When the probe found a stopped distribution, or none at all (not available and no name), the
  // status is returned as probed and nothing is run in WSL.
  if (status.wsl && (status.wsl->stopped || (!status.wsl->available && status.wsl->distro.empty()))) return status;
  const auto text = read_deploy_env(seams);
  if (!text) return status;
  const auto env = parse_env_file(*text);
  const auto address = env_value(env, "PUBLIC_URL", "VARNIMOTH_SERVER_PUBLIC_URL");
  const auto bootstrap = env_value(env, "BOOTSTRAP_CODE", "VARNIMOTH_SERVER_BOOTSTRAP_CODE");
  const auto deployment = env_value(env, "DEPLOYMENT", "VARNIMOTH_SERVER_DEPLOYMENT");
  const std::uint16_t port = port_of(env);

  if (status.wsl && !status.wsl->available) {  // WSL1: only the address is shown
    status.public_url = address;
    return status;
  }
  status.installed = env_value(env, "INSTALLED_BUILD_ID").has_value();
  if (deployment) status.deployment = *deployment;
  // Without an access address there is nothing to probe for health, so running and the health
  // fields stay as probed.
  if (!address) {
    status.local_only = true;
    status.public_url.reset();
    status.bootstrap_code = bootstrap;
    return status;
  }
  status.local_only = is_local_only_address(*address);
  status.public_url = address;
  if (const auto health = probe_server_health(*seams.http, *address, seams.timings.health_timeout)) {
    // A server that names no deployment is taken as this one. One that names another code leaves
    // running false, and the error quotes the configured port, which is 19630 when PORT is unset.
    const bool ours = !health->deployment || *health->deployment == status.deployment;
    status.running = health->ready && ours;
    status.initialized = health->initialized;
    status.server_build_id = health->build_id;
    status.search_state = health->search_state;
    if (!ours) status.error = std::to_string(port) + " 端口上运行的是另一个本机服务端，不是这个部署";
  }
  // The bootstrap code is set whether or not the health probe answered.
  status.bootstrap_code = bootstrap;
  return status;
}

LocalServerStatus local_server_status(const LocalServerSeams& seams) {
  // The probe runs first because enrich reads its wsl field to decide whether to touch WSL at all.
  return enrich_local_server_status(probe_local_server_env(seams), seams);
}

LocalServerStatus local_server_status() { return local_server_status(default_local_server_seams()); }

}  // namespace vdesk::local_server

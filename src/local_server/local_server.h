// The local server: the platform's server installed, started, stopped and
// reported inside the user's default WSL2 distribution under Docker compose.
// Everything inside WSL is reached through `wsl.exe` (a system program: the
// system folder on Windows, PATH elsewhere). The four page commands are the
// functions local_server_status, local_server_install, local_server_start and
// local_server_stop; the dispatcher carries their records to the page.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/http.h"

namespace vdesk::local_server {

// ---- records -------------------------------------------------------------

struct WslState {
  bool available = false;  // the default distribution is WSL2
  std::string distro;
  bool stopped = false;
  bool operator==(const WslState&) const = default;
};

struct DockerState {
  bool found = false;
  bool running = false;  // usable by the default user, directly or through password-less sudo
  bool compose = false;
  bool operator==(const DockerState&) const = default;
};

// What every local-server command answers with; JSON keys in member order.
struct LocalServerStatus {
  std::string guidance;
  std::optional<WslState> wsl;
  DockerState docker;
  std::string detail;
  bool installed = false;
  bool running = false;
  std::optional<bool> initialized;
  std::optional<std::string> server_build_id;
  std::optional<std::string> search_state;
  std::optional<std::string> public_url;
  bool local_only = false;
  std::optional<std::string> bootstrap_code;
  std::string deployment;
  std::optional<std::string> error;
  bool operator==(const LocalServerStatus&) const = default;
};

// The failure reply of install and start: a code the page branches on and a
// message for the user.
struct CommandError {
  std::string code;
  std::string message;
  static CommandError internal(std::string message) { return {"internal_error", std::move(message)}; }
  bool operator==(const CommandError&) const = default;
};

using LocalServerResult = std::expected<LocalServerStatus, CommandError>;

inline constexpr const char* kInstallingMessage = "正在安装，请稍候";
inline constexpr const char* kEnvUnsupportedMessage =
    "这台电脑的 WSL 不能自动安装或启动 Docker，无法继续安装或启动服务。请改用标准 Ubuntu 的 WSL2 "
    "环境后重试；需要帮助可以查看安装指引。";

// Nothing found yet: empty texts, no `wsl`, every flag false, nothing known,
// `deployment` the given code.
LocalServerStatus empty_local_server_status(std::string deployment);

// Compact JSON with all fourteen keys; unset optionals written as null.
std::string serialize_local_server_status(const LocalServerStatus& status);
// {"code":...,"message":...}
std::string serialize_command_error(const CommandError& error);
// The reply of install and start as JSON texts: the status object to resolve
// the page's call with, or the error object to reject it with.
std::expected<std::string, std::string> local_server_reply(const LocalServerResult& result);
// Payload of the "local-server-log" event: {"line":...}
std::string serialize_local_server_log_line(std::string_view line);

// ---- what the commands are made of -----------------------------------------

struct LocalServerTimings {
  std::chrono::milliseconds health_timeout{3000};     // one health request, as a whole
  std::chrono::milliseconds ready_deadline{60000};    // start's wait for a ready server
  std::chrono::milliseconds ready_pause{1000};        // between two health requests
  std::chrono::milliseconds download_timeout{60000};  // the install script's download
};

// The seams of the commands; default_local_server_seams() holds the real ones.
struct LocalServerSeams {
  std::function<std::string()> deployment;  // deployment_or_prod
  std::shared_ptr<platform::HttpClient> http;
  std::string install_script_url;  // https only; used for the deployment "prod"
  // Folder of the running executable, where "install-server.sh" ships.
  std::function<std::optional<std::filesystem::path>()> executable_folder;
  Clock clock;
  LocalServerTimings timings;
};
LocalServerSeams default_local_server_seams();

// ---- WSL and the environment probe -----------------------------------------

// The default distribution as `wsl.exe -l -v` lists it.
struct WslDistro {
  std::string name;
  std::string state;                    // as listed: Running, Stopped, ...
  std::optional<std::uint8_t> version;  // unknown when not a number 0..255
  bool operator==(const WslDistro&) const = default;
};

using EnvMap = std::map<std::string, std::string>;

// The script that asks the default distribution about itself, sudo and Docker.
extern const std::string_view kProbeScript;

// Runs a login `sh` with `script` in the default distribution as its default
// user: the trimmed standard output, or an error text (trimmed standard error,
// or the command line and its exit status). No time limit.
std::expected<std::string, std::string> run_wsl_shell(std::string_view script);

// Listing output as text: UTF-16LE when at least half of the byte pairs have
// a zero high byte, else UTF-8; invalid input replaced by U+FFFD.
std::string decode_wsl_listing(std::string_view bytes);
// The first line "* NAME STATE [VERSION]" of a decoded listing.
std::optional<WslDistro> parse_default_distro(std::string_view listing);
// `wsl.exe -l -v` read with the two functions above; nothing when it cannot run.
std::optional<WslDistro> default_wsl_distro();

// KEY=VALUE lines; "#" comments and lines without "=" skipped; a later key wins.
EnvMap parse_env_file(std::string_view text);

LocalServerStatus no_wsl2_status(std::string deployment, std::string distro, bool stopped);
// The environment part of a status; never fails.
LocalServerStatus probe_local_server_env(const LocalServerSeams& seams);

// ---- configuration, health and status --------------------------------------

inline constexpr std::uint16_t kDefaultServerPort = 19630;

// This deployment's "deploy.env" in WSL; nothing when unreadable or empty.
std::optional<std::string> read_deploy_env(const LocalServerSeams& seams);
std::optional<std::string> read_deploy_env();
// PORT of "deploy.env", or 19630 when absent or not a port. Never fails.
std::uint16_t configured_server_port(const LocalServerSeams& seams);
std::uint16_t configured_server_port();

// The host part of an access address ("http://user@[::1]:8080/x" -> "::1").
std::string access_address_host(std::string_view address);
// The address names this computer only (localhost, 127.0.0.1, ::1).
bool is_local_only_address(std::string_view address);

struct ServerHealth {
  bool ready = false;
  std::optional<bool> initialized;
  std::optional<std::string> build_id;
  std::optional<std::string> deployment;
  std::optional<std::string> search_state;
  bool operator==(const ServerHealth&) const = default;
};
// The server's answer to its health request; nothing when there is none.
std::optional<ServerHealth> probe_server_health(const platform::HttpClient& http, std::string_view address,
                                                std::chrono::milliseconds timeout);

// Adds what "deploy.env" and the server's health say to a probed status.
LocalServerStatus enrich_local_server_status(LocalServerStatus status, const LocalServerSeams& seams);

// Command local_server_status: the probe, then the merge. Never fails.
LocalServerStatus local_server_status(const LocalServerSeams& seams);
LocalServerStatus local_server_status();

// ---- install -----------------------------------------------------------------

// Receives each output line of an install, to be sent to every page as the
// event "local-server-log" (payload serialize_local_server_log_line). Called
// from the install's two reader threads, possibly at the same time.
using InstallLogSink = std::function<void(const std::string& line)>;

extern const std::string_view kInstallWrapperScript;

// First line "#!/usr/bin/env bash" or "#!/bin/sh" and the product name somewhere.
bool is_install_script(std::string_view text);
// The install script's arguments after "--run-as USER".
std::vector<std::string> install_arguments(const std::string& deployment, const EnvMap& deploy_env);

// One install, blocking until the script has ended.
LocalServerResult install_local_server(const InstallLogSink& sink, const LocalServerSeams& seams);

// Runs the install body off the caller's thread (the shell's blocking pool)
// and gives its result, or the text of its abnormal end.
using BlockingRunner =
    std::function<std::expected<LocalServerResult, std::string>(std::function<LocalServerResult()> body)>;
// A runner for a caller already on the pool: the body runs here, and an
// exception that escapes it is the task's failure.
std::expected<LocalServerResult, std::string> run_in_place(std::function<LocalServerResult()> body);

// Command local_server_install: refused with "installing" while another
// install of this process runs.
LocalServerResult local_server_install(const InstallLogSink& sink, const BlockingRunner& run_blocking,
                                       const LocalServerSeams& seams);

// ---- start and stop ----------------------------------------------------------

std::string compose_control_script(std::string_view deployment, std::string_view action);
// Runs the compose script: false on success, true when the server is not
// installed (exit 3), or an error text.
std::expected<bool, std::string> run_compose(std::string_view action, const LocalServerSeams& seams);

LocalServerResult start_local_server(const LocalServerSeams& seams);
// Fails with a plain text, not a CommandError.
std::expected<LocalServerStatus, std::string> local_server_stop(const LocalServerSeams& seams);
std::expected<LocalServerStatus, std::string> local_server_stop();

}  // namespace vdesk::local_server

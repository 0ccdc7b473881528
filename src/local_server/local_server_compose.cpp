// Starting and stopping the installed local server's compose project.
#include "common/text.h"
#include "local_server/local_server.h"
#include "local_server/local_server_wsl.h"

namespace vdesk::local_server {

std::string compose_control_script(std::string_view deployment, std::string_view action) {
  const std::string code(deployment);
  // The script exits 3 when compose.yaml or deploy.env is missing. Otherwise it tries to start
  // Docker when password-less sudo works, then waits up to 30 one-second rounds for docker info to
  // answer, directly or through sudo -n. It exits 4 when neither answers, and finally runs compose
  // with whichever prefix answered. The code and action are spliced in as they are, so they must
  // hold no shell-special characters.
  return "DIR=\"$HOME/deploy/varnimoth-" + code + "\"\n" +
         "COMPOSE=\"$DIR/compose.yaml\"\n"
         "ENV=\"$DIR/config/deploy.env\"\n"
         "if [ ! -f \"$COMPOSE\" ] || [ ! -f \"$ENV\" ]; then\n"
         "  echo \"本机还没有安装服务端\" >&2\n"
         "  exit 3\n"
         "fi\n"
         "# WSL 冷启动 / Docker 没启动：免密 sudo 可用时先启动 Docker 服务，再等它就绪。\n"
         "if ! docker info >/dev/null 2>&1 && ! sudo -n docker info >/dev/null 2>&1; then\n"
         "  if sudo -n true >/dev/null 2>&1; then\n"
         "    sudo -n service docker start >/dev/null 2>&1 || sudo -n systemctl start docker >/dev/null 2>&1 || true\n"
         "  fi\n"
         "fi\n"
         "DOCKER=\"\"\n"
         "i=0\n"
         "while [ $i -lt 30 ]; do\n"
         "  if docker info >/dev/null 2>&1; then DOCKER=docker; break; fi\n"
         "  if sudo -n docker info >/dev/null 2>&1; then DOCKER=\"sudo -n docker\"; break; fi\n"
         "  i=$((i+1))\n"
         "  sleep 1\n"
         "done\n"
         "if [ -z \"$DOCKER\" ]; then\n"
         "  echo \"Docker 没有启动。启动 Docker 后再试；需要管理员权限时，在终端执行 sudo service docker start。\" "
         ">&2\n"
         "  exit 4\n"
         "fi\n"
         "$DOCKER compose --project-directory \"$DIR\" --env-file \"$ENV\" -p \"varnimoth-" +
         code + "\" -f \"$COMPOSE\" " + std::string(action) + "\n";
}

std::expected<bool, std::string> run_compose(std::string_view action, const LocalServerSeams& seams) {
  // sh -lc gives a login shell, so the profile's PATH applies to docker and sudo; a failure to run
  // wsl itself becomes an error text.
  const auto run = run_wsl({"-e", "sh", "-lc", compose_control_script(seams.deployment(), action)});
  if (!run) return std::unexpected("无法执行本机服务端命令：" + run.error());
  if (run->exit_code == 0) return false;
  // Exit 3 is the script's not-installed signal, returned as true rather than an error so that
  // callers can answer with a plain status.
  if (run->exit_code == 3) return true;
  std::string error = trimmed_output(run->error);
  // Exit 4 and other failures normally carry the script's standard error; the exit-code text,
  // printed as a signed 32-bit number, covers only a silent failure.
  if (error.empty())
    error = "执行本机服务端 " + std::string(action) + " 失败（退出码 " +
            std::to_string(static_cast<std::int32_t>(run->exit_code)) + "）";
  return std::unexpected(std::move(error));
}

namespace {

// A single docker info as the default user, with no sudo and without the compose script's wait
// loop.
bool docker_answers() {
  const auto run = run_wsl({"-e", "sh", "-lc", "docker info >/dev/null 2>&1"});
  return run && run->exit_code == 0;
}

// The name of process 1 in the distribution; empty when it cannot be told.
std::string pid1_name() {
  // Whitespace is stripped so that the result compares exactly with "systemd".
  const auto run = run_wsl({"-e", "sh", "-lc", "ps -p 1 -o comm= 2>/dev/null | tr -d '[:space:]'"});
  return run ? trimmed_output(run->output) : std::string();
}

// Runs as root, so no sudo is needed; the command always ends in true and its result is ignored,
// so success is judged only by the next docker_answers call.
void start_docker_as_root() {
  (void)run_wsl({"-u", "root", "-e", "bash", "-lc",
                 "systemctl enable --now docker >/dev/null 2>&1 || service docker start >/dev/null 2>&1 || true"});
}

// The first of PUBLIC_URL and VARNIMOTH_SERVER_PUBLIC_URL with a non-empty value; nothing when
// deploy.env cannot be read.
std::optional<std::string> access_address(const LocalServerSeams& seams) {
  const auto text = read_deploy_env(seams);
  if (!text) return std::nullopt;
  const auto env = parse_env_file(*text);
  for (const char* key : {"PUBLIC_URL", "VARNIMOTH_SERVER_PUBLIC_URL"})
    if (const auto it = env.find(key); it != env.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

// Installed means deploy.env is readable and holds a non-empty INSTALLED_BUILD_ID.
bool is_installed(const LocalServerSeams& seams) {
  const auto text = read_deploy_env(seams);
  if (!text) return false;
  const auto env = parse_env_file(*text);
  const auto it = env.find("INSTALLED_BUILD_ID");
  return it != env.end() && !it->second.empty();
}

// Polls the health endpoint until it says ready; the deadline is looked at
// only after a probe, so a ready server is never missed by a late check.
bool wait_until_ready(const std::string& address, const LocalServerSeams& seams) {
  // With the default timings the loop probes about once a second plus each probe's own time, for
  // at least 60 seconds; a final probe that takes its full 3 s can end past the deadline.
  const auto deadline = seams.clock.now() + seams.timings.ready_deadline;
  for (;;) {
    const auto health = probe_server_health(*seams.http, address, seams.timings.health_timeout);
    if (health && health->ready) return true;
    if (seams.clock.now() >= deadline) return false;
    seams.clock.sleep(seams.timings.ready_pause);
  }
}

}  // namespace

LocalServerResult start_local_server(const LocalServerSeams& seams) {
  // Not being installed is not an error here: the current status is returned and the page reads it
  // from there.
  if (!is_installed(seams)) return local_server_status(seams);
  if (!docker_answers()) {
    const std::string init = pid1_name();
    // An init that cannot be named (empty) still gets the root start attempt; only a known init
    // other than systemd is refused as unsupported.
    if (!init.empty() && init != "systemd")
      return std::unexpected(CommandError{"env_unsupported", kEnvUnsupportedMessage});
    start_docker_as_root();
    if (!docker_answers())
      return std::unexpected(CommandError{"docker_start_failed", "Docker 没有启动起来，请稍后重试"});
  }
  // up -d detaches, so compose returns once the containers are started, and readiness is checked
  // separately below.
  const auto compose = run_compose("up -d", seams);
  if (!compose) return std::unexpected(CommandError::internal(compose.error()));
  // true is the script's exit 3: the compose files were missing after all, so the status is
  // returned as for an uninstalled server.
  if (*compose) return local_server_status(seams);
  const auto address = access_address(seams);
  if (!address) return std::unexpected(CommandError::internal("本机服务端的配置里没有访问地址"));
  if (!wait_until_ready(*address, seams))
    return std::unexpected(CommandError::internal("服务端没有在 60 秒内启动完成，请点「重新安装」"));
  return local_server_status(seams);
}

std::expected<LocalServerStatus, std::string> local_server_stop(const LocalServerSeams& seams) {
  // Stop does not check Docker first; the script's own wait loop and its exit 4 cover that, and a
  // not-installed result (true) is still answered with the status.
  const auto compose = run_compose("stop", seams);
  if (!compose) return std::unexpected(compose.error());
  return local_server_status(seams);
}

std::expected<LocalServerStatus, std::string> local_server_stop() {
  return local_server_stop(default_local_server_seams());
}

}  // namespace vdesk::local_server

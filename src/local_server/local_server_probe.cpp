// WSL and Docker as the default distribution reports them.
#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "local_server/local_server.h"
#include "local_server/local_server_wsl.h"
#include "platform/child_process.h"

namespace vdesk::local_server {

// Prints one key=value line per answer for parse_env_file to read. The docker-missing branch still
// prints access and compose, so a run that reaches the end always yields distro, sudo, docker,
// access and compose. sudo -n fails rather than prompting, so nopass means sudo works without a
// password; Docker access is tried as the user first, then through such sudo.
const std::string_view kProbeScript = R"(
printf 'distro=%s\n' "$WSL_DISTRO_NAME"
if command -v sudo >/dev/null 2>&1; then
  if sudo -n true >/dev/null 2>&1; then echo 'sudo=nopass'; else echo 'sudo=password'; fi
else
  echo 'sudo=missing'
fi
if command -v docker >/dev/null 2>&1; then
  echo 'docker=found'
  if docker info >/dev/null 2>&1; then
    echo 'access=user'
  elif sudo -n docker info >/dev/null 2>&1; then
    echo 'access=sudo'
  else
    echo 'access=denied'
  fi
  if docker compose version >/dev/null 2>&1; then echo 'compose=ok'; else echo 'compose=missing'; fi
else
  echo 'docker=missing'
  echo 'access=denied'
  echo 'compose=missing'
fi
)";

namespace {
constexpr const char* kNoWsl2Detail = "没有可用的 WSL2";
constexpr const char* kNoWsl2Guidance = "这台电脑还没有 WSL2，需要先完成系统设置，才能安装服务。";
}  // namespace

// Resolves wsl.exe through system_program first; when it cannot be found, that lookup's error text
// is returned unchanged.
std::expected<platform::CapturedRun, std::string> run_wsl(const std::vector<std::string>& arguments) {
  const auto program = platform::system_program("wsl.exe");
  if (!program) return std::unexpected(program.error());
  return platform::run_captured(*program, arguments);
}

// Decodes before trimming so that trim_unicode works on valid UTF-8 text.
std::string trimmed_output(std::string_view bytes) { return std::string(trim_unicode(utf8_lossy(bytes))); }

// Success gives trimmed standard output; a nonzero exit gives trimmed standard error, or, when
// that is empty, the command line with its exit status. command_line serves only these messages.
std::expected<std::string, std::string> run_wsl_shell(std::string_view script) {
  const std::vector<std::string> arguments{"-e", "sh", "-lc", std::string(script)};
  const std::string command_line = "wsl.exe -e sh -lc " + std::string(script);
  const auto run = run_wsl(arguments);
  if (!run) return std::unexpected("无法执行 " + command_line + "：" + run.error());
  if (run->exit_code == 0) return trimmed_output(run->output);
  std::string error = trimmed_output(run->error);
  if (error.empty()) error = command_line + " 退出码 " + platform::exit_status_text(run->exit_code);
  return std::unexpected(std::move(error));
}

// Treats the bytes as UTF-16LE when at least half of the byte pairs have a zero second byte,
// otherwise as UTF-8. For example "U\0b\0" has 2 pairs, both with a zero high byte, so it is read
// as UTF-16; "Ubuntu" has 3 pairs with none, so it stays UTF-8. Fewer than two bytes give an empty
// string, and an odd last byte is dropped on the UTF-16 path.
std::string decode_wsl_listing(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  const std::size_t pairs = bytes.size() / 2;
  std::size_t zero_high = 0;
  for (std::size_t i = 0; i < pairs; ++i)
    if (bytes[2 * i + 1] == '\0') ++zero_high;
  if (2 * zero_high < pairs) return utf8_lossy(bytes);
  std::u16string units(pairs, u'\0');
  for (std::size_t i = 0; i < pairs; ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return utf16_lossy(units);
}

// Returns the first line whose first token is "*" and that has at least three tokens: "* Ubuntu
// Running 2" gives name Ubuntu, state Running, version 2. The version comes from the last token
// and stays empty when that is not a number up to 255.
std::optional<WslDistro> parse_default_distro(std::string_view listing) {
  while (!listing.empty()) {
    const auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tokens = split_unicode_space(line);
    if (tokens.size() < 3 || tokens[0] != "*") continue;
    WslDistro distro{std::string(tokens[1]), std::string(tokens[2]), std::nullopt};
    if (const auto v = parse_decimal(tokens.back(), 255, LeadingPlus::allowed))
      distro.version = static_cast<std::uint8_t>(*v);
    return distro;
  }
  return std::nullopt;
}

std::optional<WslDistro> default_wsl_distro() {
  const auto run = run_wsl({"-l", "-v"});
  if (!run) return std::nullopt;
  return parse_default_distro(decode_wsl_listing(run->output));
}

// Splits each line at its first '=', so "A = b=c" maps A to "b=c"; both sides are trimmed, quotes
// are kept, and a later duplicate key replaces the earlier one. Blank lines, lines starting with
// '#' and lines without '=' are skipped.
EnvMap parse_env_file(std::string_view text) {
  EnvMap map;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    map.insert_or_assign(std::string(trim_unicode(line.substr(0, eq))), std::string(trim_unicode(line.substr(eq + 1))));
  }
  return map;
}

LocalServerStatus no_wsl2_status(std::string deployment, std::string distro, bool stopped) {
  auto status = empty_local_server_status(std::move(deployment));
  status.detail = kNoWsl2Detail;
  status.guidance = kNoWsl2Guidance;
  status.wsl = WslState{false, std::move(distro), stopped};
  return status;
}

// Checks run in order: a WSL1 default, then a stopped default reported without running the probe
// script, then the script's answers. When the listing cannot be read, the script alone decides.
LocalServerStatus probe_local_server_env(const LocalServerSeams& seams) {
  const std::string deployment = seams.deployment();
  const auto distro = default_wsl_distro();
  if (distro && distro->version == 1) {
    auto status = no_wsl2_status(deployment, distro->name, ascii_iequals(distro->state, "stopped"));
    status.detail = "默认发行版是 WSL1";
    return status;
  }
  if (distro && ascii_iequals(distro->state, "stopped")) {
    auto status = empty_local_server_status(deployment);
    status.wsl = WslState{true, distro->name, true};
    status.detail = "WSL 已停止";
    return status;
  }
  const auto output = run_wsl_shell(kProbeScript);
  if (!output) {
    auto status = no_wsl2_status(deployment, "", false);
    status.error = output.error();
    return status;
  }
  const auto answers = parse_env_file(*output);
  const auto answer = [&](const char* key) -> std::string_view {
    const auto it = answers.find(key);
    return it == answers.end() ? std::string_view() : std::string_view(it->second);
  };
  if (answer("distro").empty()) return no_wsl2_status(deployment, "", false);

  auto status = empty_local_server_status(deployment);
  status.wsl = WslState{true, std::string(answer("distro")), false};
  status.docker.found = answer("docker") == "found";
  status.docker.compose = answer("compose") == "ok";
  // Docker counts as running only when reachable as the user or through password-free sudo; when
  // it is found and reachable, detail stays empty.
  status.docker.running = status.docker.found && (answer("access") == "user" || answer("access") == "sudo");
  if (status.docker.found && !status.docker.running)
    status.detail = "Docker 在运行，但当前用户没有权限";
  else if (!status.docker.found)
    status.detail = answer("sudo") == "nopass" ? "WSL 里没有 Docker，安装时会自动补装" : "WSL 里没有 Docker";
  return status;
}

}  // namespace vdesk::local_server

/*
 * Resolves the deployment code and derives the per-deployment folders from it. The code comes from
 * a once-only override when one was set. Otherwise it comes from the compiled-in value and
 * VARNIMOTH_ENV, which must agree when both are present. Every text is trimmed, lower-cased and
 * checked before use. The install root sits under LOCALAPPDATA, falling back to the executable's
 * folder, and the data root under USERPROFILE or HOME. Helpers that tolerate a missing deployment
 * fall back to the executable's folder, while a missing executable path goes to fatal_internal.
 */
#include "desktop/paths.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/build_info.h"
#include "common/text.h"
#include "platform/system.h"

namespace vdesk::desktop {
namespace {

std::once_flag g_override_once;
// Stored with release after the static string is built and read with acquire, so a reader that
// sees the pointer also sees the finished string.
std::atomic<const std::string*> g_override{nullptr};

std::optional<std::string> override_text() {
  const std::string* v = g_override.load(std::memory_order_acquire);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::string> compiled_code() {
  const std::string_view c = COMPILED_DEPLOYMENT;
  return c.empty() ? std::nullopt : std::optional<std::string>(c);
}

bool is_code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::filesystem::path exe_path() {
  auto p = platform::current_exe_path();
  if (!p) platform::fatal_internal("desktop executable path is available");
  return *p;
}

std::filesystem::path under(const std::filesystem::path& base, std::string_view prefix, std::string_view code) {
  return base / platform::path_from_utf8(std::string(prefix) + std::string(code));
}

}  // namespace

void set_deployment_override(std::string_view text) {
  std::call_once(g_override_once, [&] {
    // A function-local static inside call_once is built once, and only the first call's text is
    // kept.
    static const std::string stored(text);  // lives for the process
    g_override.store(&stored, std::memory_order_release);
  });
}

std::expected<std::optional<DeploymentCode>, std::string> parse_deployment_code(
    const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*input);
  if (trimmed.empty()) return std::nullopt;
  std::string code = ascii_lower(trimmed);
  // Checked after trimming and lower-casing, e.g. "  Prod-1 " becomes "prod-1", six characters,
  // accepted; "-prod" fails on its first character.
  const bool ok =
      !code.empty() && code.size() <= 31 && code[0] != '-' && std::all_of(code.begin(), code.end(), is_code_char);
  if (!ok)
    return std::unexpected("非法部署代号 \"" + std::string(trimmed) +
                           "\"：仅允许小写字母/数字/连字符，首字符为字母或数字，长度 1..=31");
  return code;
}

std::expected<DeploymentCode, std::string> resolve_deployment_from(const std::optional<std::string>& override_value,
                                                                   const std::optional<std::string>& compiled,
                                                                   const std::optional<std::string>& env_value) {
  if (override_value) {
    auto parsed = parse_deployment_code(override_value);
    if (!parsed) return std::unexpected(parsed.error());
    // An override that is present but blank is refused rather than falling through to the other
    // sources.
    if (!*parsed) return std::unexpected(std::string("部署代号覆盖为空"));
    return **parsed;
  }
  // An invalid compiled or environment code fails even when the other source alone would have been
  // enough.
  auto built = parse_deployment_code(compiled);
  if (!built) return std::unexpected(built.error());
  auto env = parse_deployment_code(env_value);
  if (!env) return std::unexpected(env.error());
  if (!*built && !*env)
    return std::unexpected(
        std::string("部署代号不可用：编译期未烧入 VARNIMOTH_DEPLOYMENT，且未设置 VARNIMOTH_ENV 或 --deployment"));
  if (!*env) return **built;
  if (!*built) return **env;
  // Both are compared after normalisation, so "PROD" in the environment matches a compiled "prod".
  if (**built == **env) return **built;
  return std::unexpected("VARNIMOTH_ENV(" + **env + ") 与编译期部署代号(" + **built +
                         ") 不一致：拒绝启动，避免读错数据根（请清理环境变量或使用匹配的构建）");
}

std::expected<DeploymentCode, std::string> resolve_deployment() {
  return resolve_deployment_from(override_text(), compiled_code(), platform::get_env("VARNIMOTH_ENV"));
}

// Any resolution failure, a conflict among them, falls back to "prod".
DeploymentCode deployment_or_prod() { return resolve_deployment().value_or("prod"); }

std::filesystem::path desktop_exe_dir() {
  const auto exe = exe_path();
  if (!exe.has_parent_path()) platform::fatal_internal("desktop executable has a parent directory");
  return exe.parent_path();
}

std::filesystem::path install_root(std::string_view code) {
  const auto base = platform::get_env("LOCALAPPDATA");
  // The folder name is the prefix joined directly to the code, with no separator, under
  // LOCALAPPDATA or else the executable's folder.
  return under(base ? platform::path_from_utf8(*base) : desktop_exe_dir(), "Varnimoth-", code);
}

std::filesystem::path logs_folder(const std::filesystem::path& install_root) { return install_root / "logs"; }

std::optional<std::filesystem::path> data_root(std::string_view code) {
  auto base = platform::get_env("USERPROFILE");
  if (!base) base = platform::get_env("HOME");
  // USERPROFILE wins over HOME; with neither set there is no data root.
  if (!base) return std::nullopt;
  return under(platform::path_from_utf8(*base), ".varnimoth-", code);
}

std::filesystem::path quit_marker_path() {
  const auto code = resolve_deployment();
  return (code ? install_root(*code) : desktop_exe_dir()) / ".quit";
}

std::filesystem::path installed_daemon_exe() {
  if (const auto code = resolve_deployment()) return install_root(*code) / "varnimoth.exe";
  auto exe = exe_path();
  if (!exe.has_parent_path()) platform::fatal_internal("desktop executable has a parent directory");
  return exe.replace_filename("varnimoth.exe");
}

}  // namespace vdesk::desktop

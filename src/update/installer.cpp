/*
 * Recognizes an installer's hook start and checks semantic version text. installer_startup_step
 * matches args[1] case-insensitively against the hook arguments. It runs the matching configured
 * hook only when args[2] is a semantic version, and returns 0 for any recognized argument, so
 * start-up ends there. The obsolete argument is recognized but runs nothing.
 */
#include "update/installer.h"

#include "common/text.h"

namespace vdesk::update {
namespace {

// Digits only, with no leading zero except the single "0": "10" passes, "01" and "" fail.
bool numeric_identifier(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return s.size() == 1 || s[0] != '0';
}

// An empty part, as in "a..b" or a trailing dot, fails. The flag adds the leading-zero rule to
// all-digit parts: pre-release parts need it, build parts do not.
bool dotted_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  for (std::size_t start = 0;;) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos)
      return false;
    if (numeric_no_leading_zero && part.find_first_not_of("0123456789") == std::string_view::npos &&
        !numeric_identifier(part))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// MAJOR.MINOR.PATCH, optional -prerelease and +build.
bool is_semantic_version(std::string_view text) {
  auto core = text;
  // The '+' is split off first, so a hyphen inside the build part, as in "1.0.0+a-b", is not read
  // as a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!dotted_identifiers(core.substr(plus + 1), false)) return false;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!dotted_identifiers(core.substr(dash + 1), true)) return false;
    core = core.substr(0, dash);
  }
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const auto dot = core.find('.', start);
    if (!numeric_identifier(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 2;
}

std::optional<int> installer_startup_step(const std::vector<std::string>& args, const InstallerStartup& config) {
  if (args.size() < 3) return std::nullopt;
  const std::string& hook_arg = args[1];
  const InstallerHook* hook = nullptr;
  if (ascii_iequals(hook_arg, kHookAfterInstall))
    hook = &config.after_install;
  else if (ascii_iequals(hook_arg, kHookAfterUpdate))
    hook = &config.after_update;
  else if (ascii_iequals(hook_arg, kHookBeforeUninstall))
    hook = &config.before_uninstall;
  else if (!ascii_iequals(hook_arg, kHookObsolete))
    return std::nullopt;
  if (hook && *hook && is_semantic_version(args[2])) (*hook)(args[2]);
  return 0;
}

}  // namespace vdesk::update

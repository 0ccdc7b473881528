#include <signal.h>

#include <cerrno>
#include <limits>

#include "common/text.h"
#include "platform/running_programs.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

std::vector<std::uint32_t> processes_running_from(const fs::path& folder) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  const auto root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return out;
  const auto self = current_pid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = parse_decimal(it->path().filename().string(), std::numeric_limits<std::uint32_t>::max());
    if (!pid || *pid == 0 || *pid == self) continue;
    std::error_code link_ec;
    auto exe = fs::read_symlink(it->path() / "exe", link_ec).string();  // another user's: unreadable, skipped
    if (link_ec) continue;
    // The link of a program whose file has been removed names it with this mark.
    if (constexpr std::string_view gone = " (deleted)"; exe.ends_with(gone)) exe.resize(exe.size() - gone.size());
    if (inside(fs::path(exe), root)) out.push_back(static_cast<std::uint32_t>(*pid));
  }
  return out;
}

void ask_process_to_exit(std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGTERM); }

std::error_code terminate_pid(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) return {errno, std::generic_category()};
  return {};
}

}  // namespace vdesk::platform

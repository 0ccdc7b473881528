#include <signal.h>

#include <cerrno>
#include <limits>

#include "common/text.h"
#include "platform/running_programs.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;

// The file itself, or a file below the folder `place` (both absolute, normal,
// without a trailing separator).
bool at_or_inside(const fs::path& file, const fs::path& place) {
  auto f = file.begin();
  for (auto d = place.begin(); d != place.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

}  // namespace

std::vector<std::uint32_t> processes_running_from(const std::vector<fs::path>& places) {
  std::vector<std::uint32_t> out;
  std::vector<fs::path> roots;
  for (const auto& place : places) {
    std::error_code ec;
    auto root = fs::weakly_canonical(fs::absolute(place, ec), ec).lexically_normal();
    if (!root.has_filename()) root = root.parent_path();
    if (!ec && !root.empty()) roots.push_back(std::move(root));
  }
  if (roots.empty()) return out;
  const auto self = current_pid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = parse_decimal(it->path().filename().string(), std::numeric_limits<std::uint32_t>::max());
    if (!pid || *pid == 0 || *pid == self) continue;
    std::error_code link_ec;
    auto exe = fs::read_symlink(it->path() / "exe", link_ec).string();  // another user's: unreadable, skipped
    if (link_ec) continue;
    // The link of a program whose file has been removed names it with this mark.
    if (constexpr std::string_view gone = " (deleted)"; exe.ends_with(gone)) exe.resize(exe.size() - gone.size());
    const fs::path image(exe);
    for (const auto& root : roots) {
      if (!at_or_inside(image, root)) continue;
      out.push_back(static_cast<std::uint32_t>(*pid));
      break;
    }
  }
  return out;
}

void ask_process_to_exit(std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGTERM); }

std::error_code terminate_pid(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) return {errno, std::generic_category()};
  return {};
}

}  // namespace vdesk::platform

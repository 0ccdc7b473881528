// save_desktop_settings as the program does it (the data flushed before the
// rename, the folder after it) against the same write with both flushes left
// out, alternating in one run on one folder. The folder is beside this
// program (in the build tree, on a disk) unless VDESK_BENCH_DIR names another:
// a tmpfs flushes nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/settings.h"
#include "platform/files.h"
#include "platform/system.h"

using namespace vdesk;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const char* named = std::getenv("VDESK_BENCH_DIR");
  const fs::path dir =
      (named && *named ? fs::path(named) : fs::canonical("/proc/self/exe").parent_path()) / "settings-write";
  std::error_code ec;
  fs::remove_all(dir, ec);

  // The same steps as save_desktop_settings, with flushes that do nothing;
  // counted, so that a write that left them out shows.
  const auto& system = platform::system_replace_steps();
  int skipped_flushes = 0;
  const platform::ReplaceSteps unflushed{[&](const fs::path&) { return ++skipped_flushes, std::error_code(); },
                                         system.rename,
                                         [&](const fs::path&) { return ++skipped_flushes, std::error_code(); }};
  const auto write_unflushed = [&](bool keep_awake) {
    const auto target = dir / "desktop-settings.json";
    if (platform::make_directories(dir)) return false;
    auto temp = target;
    temp += "." + std::to_string(platform::current_pid()) + ".tmp";
    const auto bytes = desktop::serialize_desktop_settings(keep_awake, false);
    return platform::replace_through(
               temp, target,
               [&]() -> std::expected<void, std::string> {
                 if (const auto failed = platform::write_file(temp, bytes))
                   return std::unexpected(platform::error_text(failed));
                 return {};
               },
               unflushed)
        .has_value();
  };

  std::vector<double> flushed_ms, unflushed_ms;
  for (int round = 0; round < kRounds; ++round) {
    const bool keep_awake = round % 2 == 0;
    // Alternating which goes first, so neither always follows the other's flush.
    for (int side = 0; side < 2; ++side) {
      const bool flushed = (side == 0) == (round % 4 < 2);
      const auto t0 = SteadyClock::now();
      const bool ok =
          flushed ? desktop::save_desktop_settings(dir, keep_awake, false).has_value() : write_unflushed(keep_awake);
      const auto t1 = SteadyClock::now();
      if (!ok) {
        std::fprintf(stderr, "bench_settings_write: the write in %s failed\n", dir.c_str());
        return 1;
      }
      (flushed ? flushed_ms : unflushed_ms).push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  fs::remove_all(dir, ec);
  if (skipped_flushes != 2 * kRounds) {
    std::fprintf(stderr, "bench_settings_write: the unflushed writes went through %d of their %d skipped flushes\n",
                 skipped_flushes, 2 * kRounds);
    return 1;
  }

  const double with = median(flushed_ms), without = median(unflushed_ms);
  std::printf("bench_settings_write: desktop-settings.json written %d times each way in %s\n", kRounds,
              dir.parent_path().c_str());
  std::printf("  median per write: flushed (data before the rename, folder after) %.3f ms, unflushed %.3f ms\n", with,
              without);
  std::printf("  ratio (flushed / unflushed): %.2f\n", with / without);
  return 0;
}

// Start cost of the small commands: wall time and peak resident memory of
// `varnimoth-desktop version`, from spawn to exit, alternated with /bin/true
// (the floor: one exec of a dynamically linked program) in the same run.
// Goal: within 3 times /bin/true's wall time.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRounds = 200;
constexpr double kGoalRatio = 3.0;

struct Run {
  double ms = 0;
  long max_rss_kib = 0;
};

// One start to exit, its output to /dev/null.
bool run_once(const std::vector<std::string>& argv, Run& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.max_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::vector<std::string> ours{VDESK_DESKTOP_EXE, "version"};
  const std::vector<std::string> floor{"/bin/true"};
  std::vector<double> ours_ms, floor_ms;
  long ours_rss = 0, floor_rss = 0;
  for (int i = 0; i < kRounds; ++i) {
    Run a, b;
    if (!run_once(ours, a) || !run_once(floor, b)) {
      std::fprintf(stderr, "bench_cli_start: a start failed\n");
      return 1;
    }
    ours_ms.push_back(a.ms);
    floor_ms.push_back(b.ms);
    ours_rss = std::max(ours_rss, a.max_rss_kib);
    floor_rss = std::max(floor_rss, b.max_rss_kib);
  }
  const double ratio = median(ours_ms) / median(floor_ms);
  std::printf("version: median %.2f ms, peak RSS %.1f MiB\n", median(ours_ms), ours_rss / 1024.0);
  std::printf("/bin/true: median %.2f ms, peak RSS %.1f MiB\n", median(floor_ms), floor_rss / 1024.0);
  std::printf("ratio %.2f (goal at most %.1f): %s\n", ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "missed");
  return 0;
}

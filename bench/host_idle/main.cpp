// supervise-daemon at rest: the Linux build of the host with its real 10 s
// period, against the fake platform server and a healthy fake connector, for
// 60 s. Prints the host's CPU time as a share of one core and its peak
// resident memory (the connector it holds not counted), beside a baseline
// measured at the same time: a bare loop that does the same two requests
// every 10 s (the connector's status, desktop/sync) with libcurl and nothing
// else.
#include <signal.h>
#include <unistd.h>
#include <curl/curl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The goals are printed beside the results, not enforced: the exit status does not depend on them.
constexpr auto kRun = 60s;
constexpr auto kPeriod = 10s;
constexpr double kGoalCpuPercent = 0.1;
constexpr double kGoalRssMib = 8.0;

// A file that does not exist reads as an empty string, which the polling loops below take as not
// written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- the baseline: the same two requests every period, nothing else -----------

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Never returns: the parent ends it with stop. Each period makes a new easy handle per request,
// the status GET with a 1.5 s limit and the sync POST with a 10 s limit, and discards both replies
// and results.
int baseline_loop(const std::string& status_url, const std::string& sync_url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A bearer token of the same form as the computerToken written to daemon-config.json.
  const std::string token = "Authorization: Bearer 1." + std::string(43, 'A');
  for (;;) {
    CURL* get = curl_easy_init();
    curl_easy_setopt(get, CURLOPT_URL, status_url.c_str());
    curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(get, CURLOPT_TIMEOUT_MS, 1500L);
    curl_easy_perform(get);
    curl_easy_cleanup(get);

    CURL* post = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, token.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(post, CURLOPT_URL, sync_url.c_str());
    curl_easy_setopt(post, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(post, CURLOPT_POSTFIELDS, "{\"computerId\":1,\"status\":\"running\"}");
    curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(post, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_perform(post);
    curl_slist_free_all(headers);
    curl_easy_cleanup(post);
    std::this_thread::sleep_for(kPeriod);
  }
}

// ---- processes and /proc ---------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given, so each string is duplicated; the variables are added
    // to the inherited environment rather than replacing it.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    if (!out.empty()) {
      FILE* f = std::fopen(out.c_str(), "wb");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// User + system CPU of the process itself (its threads, not its children).
double cpu_seconds(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses can hold spaces, so fields are read after the last closing
  // parenthesis; close + 2 skips it and the following space, landing on field 3, the state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Fields 14 and 15 are utime and stime in clock ticks: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peak_rss_mib(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

std::optional<std::string> json_number_after(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the quote, key, quote and colon; only digits directly after the colon count, so
  // {"port":41234} yields 41234, and a space there yields nothing.
  auto start = at + key.size() + 3;
  auto end = text.find_first_not_of("0123456789", start);
  if (end == start) return std::nullopt;
  return text.substr(start, end - start);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The baseline is this same program, started again with these arguments.
  if (argc == 4 && std::string(argv[1]) == "--baseline-loop") return baseline_loop(argv[2], argv[3]);
  const fs::path self = fs::canonical("/proc/self/exe");

  // mkdtemp replaces the X's in the array itself, so pattern then holds the folder's name.
  char pattern[] = "/tmp/bench_host_idle-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("bench_host_idle: mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const fs::path home = dir / "home", local = dir / "local";
  const fs::path install_root = local / "Varnimoth-prod", data_root = home / ".varnimoth-prod";
  fs::create_directories(install_root);
  fs::create_directories(data_root);
  fs::copy_file(fs::path(VDESK_FAKES_DIR) / "connector" / "varnimoth.exe", install_root / "varnimoth.exe");

  // The fake platform server answers every desktop/sync with "none".
  const pid_t server =
      spawn({VDESK_FAKE_SERVER, "--record", (dir / "requests.jsonl").string()}, {}, dir / "server.out");
  std::string port;
  // Waits up to 100 times 50 ms, 5 s in all, for the server's first line, "port N".
  for (int i = 0; i < 100 && port.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    const auto out = slurp(dir / "server.out");
    // For "port 8080" followed by a line feed, the number is the text from offset 5 up to the line
    // feed, 8080.
    if (out.starts_with("port ")) port = out.substr(5, out.find('\n') - 5);
  }
  if (port.empty()) {
    std::fprintf(stderr, "bench_host_idle: the fake platform server did not start\n");
    stop(server);
    return 1;
  }
  const std::string server_url = "http://127.0.0.1:" + port;
  put(data_root / "daemon-config.json",
      "{\"serverUrl\":\"" + server_url + "\",\"computerId\":1,\"computerToken\":\"1." + std::string(43, 'A') + "\"}");

  // The fakes' bin folder comes first on PATH, so its programs are found before the system's.
  const std::string path = std::string(VDESK_FAKES_DIR) + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  // Every home and data location points into the temporary folder.
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "USERPROFILE=" + home.string(),
                                        "LOCALAPPDATA=" + local.string(),
                                        "VARNIMOTH_ENV=prod",
                                        "TMPDIR=" + dir.string(),
                                        "PATH=" + path,
                                        "VARNIMOTH_FAKE_SCHTASKS_DIR=" + (dir / "tasks").string()};
  const auto started = std::chrono::steady_clock::now();
  const pid_t host = spawn({VDESK_DESKTOP_EXE, "supervise-daemon"}, env, dir / "host.out");

  // The baseline starts once the connector has said where it listens.
  std::optional<std::string> connector_port;
  // Polls every 100 ms for at most 20 s from the host's start.
  while (!connector_port && std::chrono::steady_clock::now() - started < 20s) {
    std::this_thread::sleep_for(100ms);
    connector_port = json_number_after(slurp(data_root / "daemon.runtime.json"), "port");
  }
  if (!connector_port) {
    std::fprintf(stderr, "bench_host_idle: the host did not start the connector (see %s)\n", dir.c_str());
    stop(host);
    stop(server);
    return 1;
  }
  // No environment is added and no output file is named, so the baseline prints to this program's
  // output; its sync URL carries "?baseline" to tell its requests apart in the record.
  const pid_t baseline =
      spawn({self.string(), "--baseline-loop", "http://127.0.0.1:" + *connector_port + "/api/daemon/status",
             server_url + "/api/daemon/desktop/sync?baseline"},
            {}, {});
  const auto measured_from = std::chrono::steady_clock::now();
  // CPU is counted from here, after both have started, so start-up work falls outside the share;
  // host_cpu_total keeps it in.
  const double host_cpu_start = cpu_seconds(host), base_cpu_start = cpu_seconds(baseline);
  std::this_thread::sleep_for(kRun);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  const double host_cpu = cpu_seconds(host) - host_cpu_start, host_cpu_total = cpu_seconds(host);
  const double base_cpu = cpu_seconds(baseline) - base_cpu_start;
  // Read before stop, while both processes still have /proc entries.
  const double host_rss = peak_rss_mib(host), base_rss = peak_rss_mib(baseline);
  // WNOHANG returns 0 only while the host is still running.
  const bool host_alive = waitpid(host, nullptr, WNOHANG) == 0;

  int heartbeats = 0;
  {
    std::istringstream requests(slurp(dir / "requests.jsonl"));
    for (std::string line; std::getline(requests, line);)
      if (line.find("desktop/sync\"") != std::string::npos) ++heartbeats;  // the baseline's carry "?baseline"
  }
  // Read before the host is stopped; the connector is not this program's child, so it is killed
  // without waiting for it.
  const auto connector_pid = json_number_after(slurp(data_root / "daemon.runtime.json"), "pid");
  stop(baseline);
  stop(host);
  if (connector_pid) kill(static_cast<pid_t>(std::stoi(*connector_pid)), SIGKILL);
  stop(server);
  // The folder is kept for inspection when the host ended early, and removed only on success.
  if (!host_alive) {
    std::fprintf(stderr, "bench_host_idle: the host ended during the run (see %s)\n", dir.c_str());
    return 1;
  }
  fs::remove_all(dir);

  // Shares are per cent of one core: 0.06 s of CPU over 60 s is 0.1 %.
  const double host_share = 100.0 * host_cpu / seconds, base_share = 100.0 * base_cpu / seconds;
  std::printf("supervise-daemon at rest, %.0f s with the 10 s period (%d heartbeats from the host)\n", seconds,
              heartbeats);
  std::printf("  host CPU      %.4f %% of a core (%.3f s; %.3f s since its start)  goal <= %.1f %%\n", host_share,
              host_cpu, host_cpu_total, kGoalCpuPercent);
  std::printf("  host peak RSS %.1f MiB  goal <= %.1f MiB\n", host_rss, kGoalRssMib);
  std::printf("  baseline (bare libcurl heartbeat loop): CPU %.4f %% of a core, peak RSS %.1f MiB\n", base_share,
              base_rss);
  // A zero baseline prints a ratio of 0 rather than dividing by it.
  std::printf("  ratio host / baseline: CPU %.2f, RSS %.2f\n", base_share > 0 ? host_share / base_share : 0.0,
              base_rss > 0 ? host_rss / base_rss : 0.0);
  return 0;
}

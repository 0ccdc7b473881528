// download_to_file of a 256 MiB body from a loopback server, against
// `curl -s -o FILE URL && sha256sum FILE` on the same server in the same run.
// Each side runs in its own child process so that its peak resident memory
// can be read from wait4(); the server runs in a third process.
#include <httplib.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/system.h"

namespace {

using Clock = std::chrono::steady_clock;
// 256 << 20 is 268,435,456 bytes, 256 MiB.
constexpr std::size_t kBodyBytes = std::size_t{256} << 20;
constexpr int kRounds = 3;

// One measured child: wall time from before the fork to its reaping, its ru_maxrss in KiB, the
// first word it printed, and whether it exited with 0.
struct Run {
  double seconds = 0;
  long peak_kib = 0;
  std::string digest;
  bool ok = false;
};

// Serves GET /blob: kBodyBytes of a fixed pseudo-random pattern. Returns the port.
int start_server(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Static so the capture-less lambdas below can reach it; filled with a fixed xorshift
    // sequence, so every request serves the same bytes.
    static std::string block(1 << 16, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    httplib::Server server;
    server.Get("/blob", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBodyBytes, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // The body repeats the 64 KiB block: offset 70000 starts at 4464
                                 // and is given at most 61072 bytes, up to the block's end;
                                 // httplib asks again for the rest.
                                 const std::size_t at = offset % block.size();
                                 return sink.write(block.data() + at, std::min(length, block.size() - at));
                               });
    });
    // The port goes to the parent before listen_after_bind blocks in serving.
    const int port = server.bind_to_any_port("127.0.0.1");
    (void)!write(fds[1], &port, sizeof port);
    close(fds[1]);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  int port = -1;
  // A short read, as when the child died first, leaves -1 for main to report.
  if (read(fds[0], &port, sizeof port) != sizeof port) port = -1;
  close(fds[0]);
  return port;
}

// Runs `body` in a child whose standard output is captured; times it and reads its peak memory.
template <class Body>
Run measure(Body body) {
  int fds[2];
  Run run;
  if (pipe(fds) != 0) return run;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child's standard output becomes the pipe, and body's return value becomes its exit
    // status.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    _exit(body());
  }
  close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.digest.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);  // the child's own and its waited-for children's usage
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Keeps the text before the first space or line feed: sha256sum prints the hash and then the
  // file name, ours prints the hash alone.
  run.digest = run.digest.substr(0, run.digest.find_first_of(" \n"));
  return run;
}

// Fastest time with the largest peak across all rounds; the digest stays the first round's.
Run best(const std::vector<Run>& runs) {
  Run b = runs.front();
  for (const auto& r : runs) {
    if (r.seconds < b.seconds) b.seconds = r.seconds;
    b.peak_kib = std::max(b.peak_kib, r.peak_kib);
  }
  return b;
}

}  // namespace

int main() {
  pid_t server_pid = 0;
  const int port = start_server(server_pid);
  if (port <= 0) {
    std::fprintf(stderr, "bench_download: the loopback server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";
  // Both files go to the platform temp folder, named with this process's pid.
  const std::filesystem::path dir = vdesk::platform::temp_dir();
  const std::string pid = std::to_string(getpid());
  const std::filesystem::path ours_file = dir / ("bench-download-" + pid + ".bin");
  const std::filesystem::path curl_file = dir / ("bench-download-curl-" + pid + ".bin");

  std::vector<Run> ours, curl;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    ours.push_back(measure([&] {
      const auto digest =
          vdesk::platform::make_http_client()->download_to_file(url, ours_file, std::chrono::seconds(30));
      if (!digest) {
        std::fprintf(stderr, "bench_download: %s\n", digest.error().message.c_str());
        return 1;
      }
      std::printf("%s\n", digest->c_str());
      // _exit skips stdio's flush at exit, so the digest must be flushed here to reach the pipe.
      std::fflush(stdout);
      return 0;
    }));
    // Removed each round so the next run writes a new file.
    std::filesystem::remove(ours_file);
    curl.push_back(measure([&] {
      const std::string cmd =
          "curl -s -o '" + curl_file.string() + "' '" + url + "' && sha256sum '" + curl_file.string() + "'";
      // The shell replaces this child; 127 is returned only if it cannot be started.
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      return 127;
    }));
    std::filesystem::remove(curl_file);
    // Any failure or digest mismatch ends the rounds early.
    ok = ours.back().ok && curl.back().ok && ours.back().digest == curl.back().digest && !ours.back().digest.empty();
  }
  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);
  if (!ok) {
    std::fprintf(stderr, "bench_download: a run failed or the digests differ (ours %s, curl %s)\n",
                 ours.back().digest.c_str(), curl.back().digest.c_str());
    return 1;
  }

  const Run a = best(ours), b = best(curl);
  const double mib = static_cast<double>(kBodyBytes) / (1 << 20);
  std::printf("download: 256 MiB from 127.0.0.1, best of %d rounds, sha256 %s\n", kRounds, a.digest.c_str());
  std::printf("  download_to_file            %7.3f s  %7.1f MiB/s  peak RSS %6.1f MiB\n", a.seconds, mib / a.seconds,
              a.peak_kib / 1024.0);
  std::printf("  curl -o FILE && sha256sum   %7.3f s  %7.1f MiB/s  peak RSS %6.1f MiB\n", b.seconds, mib / b.seconds,
              b.peak_kib / 1024.0);
  std::printf("  ratio (ours / curl+sha256sum) %.2f\n", a.seconds / b.seconds);
  return 0;
}

// The resident host for the tests, with the fake connector, the fake platform
// server and the fake schtasks around it: as a real process (the product, or
// the shrunk-timings build of its loop), or its loop in this process with a
// fake clock and the connector's runs held here.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/captured_stderr.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_launcher.h"
#include "fakes/fakes.h"
#include "fakes/server/fake_platform_server.h"
#include "host/host_loop.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/keep_awake_testing.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace vdesk::host::rigging {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kOld = "20261101000000-0000000000aa";
inline constexpr const char* kNew = "20261201000000-0000000000bb";
inline constexpr const char* kTask = "Varnimoth Daemon prod";

inline std::string read(const fs::path& path) { return platform::read_file(path, platform::kAnyFileSize).value_or(""); }

inline std::string sha256_hex(const std::string& bytes) {
  auto digest = platform::Sha256::create().value();
  digest.update(bytes.data(), bytes.size());
  return platform::to_hex(digest.finish().value());
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The host running in the background, both outputs drained as they come.
class RunningHost {
 public:
  // `program`: a private copy where the test places files beside the program
  // (the packaged connector), so parallel test programs never see them.
  explicit RunningHost(const fs::path& program = fakes::fake_program("varnimoth-desktop-shrunk.exe")) {
    auto started = platform::start_piped(program, {"supervise-daemon"});
    if (!started) {
      ADD_FAILURE() << "host did not start: " << started.error();
      return;
    }
    child_ = std::move(*started);
    child_->input.close();
    out_reader_ = std::thread([this] { drain(child_->output, nullptr); });
    err_reader_ = std::thread([this] { drain(child_->error, &errors_); });
  }
  ~RunningHost() {
    if (child_ && !code_) child_->process.kill_and_wait();
    stop_readers();
  }
  // Ends it at once, as a crash or a power cut would (SIGKILL; TerminateProcess).
  void kill() {
    if (!child_ || code_) return;
    child_->process.kill_and_wait();
    code_ = 137;
    stop_readers();
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // The exit code once the host has ended; a host that does not end within
  // `limit` is killed and the test fails with what it printed.
  std::uint32_t wait(std::chrono::milliseconds limit = 120s) {
    if (!child_) return 999;
    if (!code_) {
      std::optional<std::uint32_t> ended;
      fakes::eventually(
          [&] {
            ended = child_->process.poll().value_or(std::optional<std::uint32_t>(998));
            return ended.has_value();
          },
          limit);
      if (!ended) {
        child_->process.kill_and_wait();
        ADD_FAILURE() << "the host did not end within " << limit.count() << " ms; it printed:\n" << errors();
      }
      code_ = ended.value_or(997);
    }
    stop_readers();
    return *code_;
  }

 private:
  void drain(platform::PipeEnd& pipe, std::string* into) {
    std::string got;
    for (;;) {
      const auto status = pipe.read_some(got, 100ms);
      if (into && !got.empty()) {
        std::lock_guard lock(mutex_);
        *into += got;
      }
      got.clear();
      if (status == platform::PipeEnd::ReadStatus::End) {
        ++ended_;
        return;
      }
      if (stopping_) return;
    }
  }
  void stop_readers() {
    if (code_) {
      // What the host wrote last is read to the end of both pipes; only a
      // process that still holds them (which the checks name) cuts this short.
      // A killed host's children end with it, but a loaded machine (Wine
      // ending a job's processes) can take seconds over it.
      if (!fakes::eventually([&] { return ended_ == 2; }, 60s))
        ADD_FAILURE() << "the host's output stayed open after it ended: something it started holds it";
    }
    stopping_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  std::optional<platform::PipedChild> child_;
  std::optional<std::uint32_t> code_;
  std::thread out_reader_, err_reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> ended_{0};
  std::mutex mutex_;
  std::string errors_;
};

struct HostRig {
  // The in-process loop's time; the fake server's hooks may read it.
  fakes::FakeClock clock;
  fakes::FakePlatformServer server;
  fakes::ScopedEnv deployment{"VARNIMOTH_ENV", "prod"};
  fs::path dir;
  fs::path install_root;
  fs::path data_root;
  fs::path calls;
  // Where the in-process loop finds the connector packaged beside the program.
  fs::path packaged;
  std::optional<fakes::ScopedEnv> call_log;

  explicit HostRig(const std::string& name) {
    dir = fakes::scratch("supervise-" + name);
    install_root = fs::path(platform::get_env("LOCALAPPDATA").value()) / "Varnimoth-prod";
    data_root = fs::path(platform::get_env("USERPROFILE").value()) / ".varnimoth-prod";
    fs::remove_all(install_root);
    fs::remove_all(data_root);
    fs::create_directories(install_root);
    fs::create_directories(data_root);
    calls = dir / "calls.jsonl";
    packaged = dir / "packaged" / "varnimoth.exe";
    call_log.emplace("VARNIMOTH_FAKE_LOG", fakes::utf8(calls));
    fakes::install_fake_schtasks(dir / "tasks");
    write_config();
  }
  void write_config() {
    const json config = {
        {"serverUrl", server.origin()}, {"computerId", 7}, {"computerToken", "7." + std::string(43, 'A')}};
    ASSERT_FALSE(platform::write_file(data_root / "daemon-config.json", config.dump()));
  }
  // The installed connector; its bytes.
  std::string connector(const json& config) { return read(fakes::make_connector(install_root, config)); }
  // A candidate build's bytes, made away from the install root.
  std::string candidate(const json& config) { return read(fakes::make_connector(dir / "candidate", config)); }
  // The next heartbeat's answer orders this package; later ones order nothing.
  void order(const std::string& bytes, fakes::Package package, const std::string& sha = {}) {
    package.bytes = bytes;
    server.serve_package("/pkg/varnimoth.exe", package);
    server.script_sync({fakes::SyncAnswer::install(kNew, "/pkg/varnimoth.exe", sha.empty() ? sha256_hex(bytes) : sha),
                        fakes::SyncAnswer::none()});
  }
  void settings(const json& value) {
    ASSERT_FALSE(platform::write_file(data_root / "desktop-settings.json", value.dump()));
  }
  std::vector<json> reports() const {
    std::vector<json> out;
    for (const auto& r : server.requests_to(fakes::kSyncPath)) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  bool reported(const json& report) const {
    for (const auto& r : reports())
      if (r == report) return true;
    return false;
  }
  // Waits until a heartbeat says the connector is up and ready with this build.
  bool await_ready(const char* build_id) const {
    return fakes::eventually([&] { return reported({{"installedBuildId", build_id}, {"status", "ok"}}); }, 60s);
  }
  std::string log() const { return read(install_root / "logs" / "desktop.log"); }
  int daemon_runs() const {
    int n = 0;
    for (const auto& line : fakes::read_json_lines(calls))
      if (line.is_object() && line["args"].size() >= 2 && line["args"][0] == "daemon" && line["args"][1] == "run") ++n;
    return n;
  }
  void quit() const { ASSERT_FALSE(platform::write_file(install_root / ".quit", "")); }
  bool has_staging() const {
    for (const auto& entry : fs::directory_iterator(install_root))
      if (entry.path().filename().string().starts_with(".varnimoth-upgrade-")) return true;
    return false;
  }
  bool has_backups() const {
    return fs::exists(install_root / "varnimoth.exe.bak") || fs::exists(install_root / "varnimoth-task.xml.bak");
  }
  // The product itself, for runs that end without waiting on anything.
  platform::CapturedRun run_to_end() {
    platform::CaptureOptions options;
    options.timeout = 120s;
    auto run = platform::run_with_deadline(fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("")),
                                           {"supervise-daemon"}, options);
    EXPECT_TRUE(run.has_value());
    return run.value_or(platform::CapturedRun{999, "", ""});
  }
};

// The real timings but for the queries of a connector, a real process that a
// loaded machine can start slowly: these tests do not judge their limits.
inline HostTimings loop_timings() {
  HostTimings timings;
  timings.version_limit = 60s;
  timings.inspect_limit = 60s;
  return timings;
}

// supervise_daemon on a thread of this process with `timings`, the rig's fake
// clock (each sleep also lets a few real milliseconds pass, so the loop does
// not spin) and the connector's runs held in this process; what it prints on
// standard error is captured.
class LoopHost {
 public:
  explicit LoopHost(HostRig& rig, const HostTimings& timings = loop_timings())
      : rig_(rig),
        launcher_(rig.clock),
        captured_(rig.dir / "host-stderr.txt"),
        keep_awake_base_(platform::keep_awake_requests().size()) {
    rig.clock.set_real_pause(5ms);
    HostSetup setup{host_paths().value(), rig.packaged, timings, rig.clock.clock(), launcher_.launcher()};
    thread_ = std::thread([this, setup] {
      result_ = supervise_daemon(setup);
      done_ = true;
    });
  }
  ~LoopHost() {
    if (thread_.joinable()) wait();
  }
  LoopHost(const LoopHost&) = delete;
  LoopHost& operator=(const LoopHost&) = delete;

  std::string errors() const { return captured_.text(); }
  const fakes::FakeLauncher& launcher() const { return launcher_; }
  // What the loop asked of the power manager so far.
  std::vector<std::uint32_t> keep_awake() const {
    const auto all = platform::keep_awake_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(keep_awake_base_), all.end()};
  }
  // 0 once the loop has returned success, 1 for an error text. A loop that
  // has not returned within `limit` fails the test and is stopped through
  // the quit marker.
  std::uint32_t wait(std::chrono::milliseconds limit = 60s) {
    if (!fakes::eventually([&] { return done_.load(); }, limit)) {
      ADD_FAILURE() << "the loop did not return within " << limit.count() << " ms; it printed:\n" << errors();
      rig_.quit();
    }
    if (thread_.joinable()) thread_.join();
    if (!result_) ADD_FAILURE() << "the loop failed: " << result_.error();
    return result_ ? 0u : 1u;
  }

 private:
  HostRig& rig_;
  fakes::FakeLauncher launcher_;
  fakes::CapturedStderr captured_;
  std::size_t keep_awake_base_;
  std::expected<void, std::string> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace vdesk::host::rigging

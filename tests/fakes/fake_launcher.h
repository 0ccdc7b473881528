// The host's connector launcher with "daemon run" held in this process: the
// program file's appended fake configuration decides the build and the run
// (fake_connector_run.h), its status answers come from a loopback server
// here, and a run that exits ends by the fake clock. So the host loop runs
// in-process while its short connector commands (--version, inspect) still
// run the fake connector program.
#pragma once
#include <httplib.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_connector_run.h"
#include "fakes/test_support.h"
#include "host/worker.h"
#include "platform/files.h"
#include "platform/job.h"

namespace vdesk::fakes {

// One held "daemon run": listening from its start until it ends.
class HeldConnector : public platform::JobProcess {
 public:
  HeldConnector(FakeClock& clock, const nlohmann::json& config, std::uint32_t instance)
      : clock_(clock),
        run_(config.value("run", nlohmann::json::object())),
        build_id_(connector_build_id(config)),
        instance_(run_.value("instanceId", "fake-held-" + std::to_string(instance))),
        started_(clock.now()) {
    if (run_.value("mode", std::string()) == "exit")
      exit_.emplace(started_ + std::chrono::milliseconds(run_.value("exitAfterMs", 0)), run_.value("exitCode", 0u));
    server_.Get("/api/daemon/status", [this](const httplib::Request&, httplib::Response& res) {
      const auto answer = connector_status(
          run_, build_id_, instance_, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started_));
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type);
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // Listening before anything can stop it: a stop that came first would be lost.
    if (port > 0 && !eventually([&] { return server_.is_running(); }, std::chrono::seconds(30)))
      ADD_FAILURE() << "the held connector's status server did not start listening";
    write_connector_runtime(port, instance_, own_pid(), build_id_);
  }
  ~HeldConnector() override { end(platform::kStillActive); }

  std::uint32_t pid() const override { return own_pid(); }
  std::optional<std::uint32_t> exit_code() override {
    if (!ended_ && exit_ && clock_.now() >= exit_->first) end(exit_->second);
    return ended_;
  }
  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    if (auto code = exit_code()) return code;
    const auto left =
        exit_ ? std::chrono::duration_cast<std::chrono::milliseconds>(exit_->first - clock_.now()) : timeout;
    clock_.sleep(std::min(left, timeout));
    return exit_code();
  }
  std::expected<void, std::string> terminate(std::uint32_t code) override {
    end(code);
    return {};
  }
  std::optional<std::size_t> active_processes() override { return ended_ ? 0u : 1u; }

 private:
  void end(std::uint32_t code) {
    if (!ended_) ended_ = code;
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  FakeClock& clock_;
  nlohmann::json run_;
  std::string build_id_;
  std::string instance_;
  Clock::time_point started_;
  std::optional<std::pair<Clock::time_point, std::uint32_t>> exit_;
  std::optional<std::uint32_t> ended_;
  httplib::Server server_;
  std::thread listener_;
};

// Hands out held connectors; each start is written to VARNIMOTH_FAKE_LOG as
// the fake program writes its calls.
class FakeLauncher {
 public:
  explicit FakeLauncher(FakeClock& clock) : clock_(clock) {}

  host::ConnectorLauncher launcher() {
    return
        [this](
            const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::filesystem::path&,
            const std::filesystem::path& folder) -> std::expected<std::unique_ptr<platform::JobProcess>, std::string> {
          std::error_code ec;
          if (!std::filesystem::is_regular_file(program, ec)) return std::unexpected("no program at " + utf8(program));
          const auto bytes = platform::read_file(program, platform::kAnyFileSize);
          if (!bytes) return std::unexpected("cannot read " + utf8(program));
          const auto at = bytes->rfind(kConfigMarker);
          auto config = at == std::string::npos
                            ? nlohmann::json::object()
                            : nlohmann::json::parse(bytes->substr(at + kConfigMarker.size()), nullptr, false);
          if (!config.is_object()) config = nlohmann::json::object();
          std::lock_guard lock(mutex_);
          starts_.push_back(clock_.now());
          if (const auto log = env("VARNIMOTH_FAKE_LOG")) {
            const nlohmann::json line = {{"pid", own_pid()},
                                         {"buildId", connector_build_id(config)},
                                         {"args", arguments},
                                         {"cwd", utf8(folder)},
                                         {"env", nlohmann::json::object()}};
            append_line(from_utf8(*log), line.dump());
          }
          return std::make_unique<HeldConnector>(clock_, config, static_cast<std::uint32_t>(starts_.size()));
        };
  }
  // The fake time of every start, in order.
  std::vector<Clock::time_point> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> starts_;
};

}  // namespace vdesk::fakes

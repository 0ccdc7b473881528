// What the fake connector's "daemon run" answers, shared by the fake program
// and the in-process stand-in the host tests launch (fake_launcher.h): its
// build id, where it writes its runtime state, and its status answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_support.h"

namespace vdesk::fakes {

// The build id a fake configuration names, or the fake's own default.
inline std::string connector_build_id(const nlohmann::json& config) {
  return config.value("buildId", std::string("20260101000000-0123456789ab"));
}

// The connector's data root, as the real one finds it: USERPROFILE (else
// HOME) and the deployment code (else "prod").
inline std::filesystem::path connector_data_root() {
  auto home = env("USERPROFILE");
  if (!home) home = env("HOME");
  auto code = env("VARNIMOTH_ENV").value_or("");
  if (code.empty()) code = "prod";
  return from_utf8(home.value_or(".")) / from_utf8(".varnimoth-" + code);
}

struct StatusAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// GET /api/daemon/status of a run whose "run" section is `run`, `running`
// after its start. Modes: "healthy" (the default), "503", "slow" (503 until
// "readyAfterMs"), "bad-body", "wrong-build" ("reportedBuildId"), "exit".
inline StatusAnswer connector_status(const nlohmann::json& run, const std::string& build_id,
                                     const std::string& instance, std::chrono::milliseconds running) {
  const std::string mode = run.value("mode", std::string("healthy"));
  if (mode == "503" || (mode == "slow" && running < std::chrono::milliseconds(run.value("readyAfterMs", 0))))
    return {503, "application/json", "{\"status\":\"starting\"}"};
  if (mode == "bad-body") return {200, "text/plain", "this is not json"};
  const std::string reported =
      mode == "wrong-build" ? run.value("reportedBuildId", std::string("20250101000000-ffffffffffff")) : build_id;
  const nlohmann::json body = {
      {"status", "ok"},
      {"instanceId", instance},
      {"buildId", reported},
      {"computerControl",
       {{"register", {{"state", run.value("registerState", std::string("registered"))}}},
        {"configuration", {{"valid", true}, {"serverUrl", "http://127.0.0.1"}, {"computerId", 1}}}}},
      {"elevated", false}};
  return {200, "application/json", body.dump()};
}

// daemon.runtime.json as a running connector writes it.
inline void write_connector_runtime(int port, const std::string& instance, std::uint32_t pid,
                                    const std::string& build_id) {
  const auto root = connector_data_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const nlohmann::json runtime = {{"port", port}, {"instanceId", instance}, {"pid", pid}, {"buildId", build_id}};
  write_atomically(root / "daemon.runtime.json", runtime.dump());
}

}  // namespace vdesk::fakes

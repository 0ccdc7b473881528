// Drives the fake wsl.exe (this folder): a fresh state folder per test,
// scripted answers, and on POSIX a sandbox in which commands run for real
// with fake docker, sudo, service, systemctl, ps and sleep.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "local_server/local_server.h"
#include "platform/child_process.h"
#include "platform/system.h"

namespace vdesk::local_server::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr bool kFakeRunsScripts = VDESK_FAKE_WSL_RUNS_SCRIPTS != 0;

// Puts the fake where the program looks for wsl.exe, once per test program.
inline void install_fake_wsl() {
  static const bool placed = [] {
    fakes::place_fake_system_program(VDESK_FAKE_WSL, "wsl.exe");
    return true;
  }();
  (void)placed;
}

class FakeWsl {
 public:
  fs::path dir;

  explicit FakeWsl(const std::string& name) : dir(fakes::scratch("wsl-" + name)) {
    install_fake_wsl();
    fs::create_directories(dir / "rules");
    fakes::set_env("VDESK_FAKE_WSL_DIR", dir.string());
  }

  void listing(std::string_view bytes) { fakes::spit(dir / "list", bytes); }

  // Rules are tried in the order of their names.
  void rule(const std::string& name, const json& r) { fakes::spit(dir / "rules" / (name + ".json"), r.dump()); }
  void answer(const std::string& name, const std::string& match, const std::string& out, std::uint32_t exit = 0,
              const std::string& err = "") {
    rule(name, {{"match", match}, {"out", out}, {"err", err}, {"exit", exit}});
  }
  // The probe script's answer, and "deploy.env" (nothing: cat fails).
  void probe_answers(const std::string& out) { answer("50-probe", "printf 'distro=%s", out); }
  void deploy_env(const std::optional<std::string>& text) {
    if (text)
      answer("40-env", "cat ~/deploy/", *text);
    else
      answer("40-env", "cat ~/deploy/", "", 1);
  }

  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(dir / "calls.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // Calls whose command line contains `match`.
  std::size_t count_calls(const std::string& match) const {
    std::size_t n = 0;
    for (const auto& c : calls()) {
      std::string line;
      for (const auto& w : c["command"]) line += w.get<std::string>() + " ";
      if (line.find(match) != std::string::npos) ++n;
    }
    return n;
  }

  // ---- the POSIX sandbox ------------------------------------------------
  fs::path home() const { return dir / "home"; }
  fs::path state() const { return dir / "state"; }

  // Every call runs for real in a login shell whose PATH holds the chosen
  // fakes and /usr/bin:/bin only.
  void sandbox(const std::vector<std::string>& programs, const std::string& distro = "Ubuntu-24.04") {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_directories(state());
    for (const auto& p : programs)
      fs::copy_file(fs::path(VDESK_FAKE_WSL_SANDBOX) / p, bin / p, fs::copy_options::overwrite_existing);
    fakes::spit(home() / ".profile", "PATH=\"" + bin.string() +
                                         ":/usr/bin:/bin\"\nexport PATH\nexport FAKE_WSL_STATE=\"" + state().string() +
                                         "\"\nexport WSL_DISTRO_NAME=\"" + distro + "\"\n");
    rule("90-run", {{"match", ""}, {"run", true}});
  }
  void flag(const std::string& name, const std::string& content = "") { fakes::spit(state() / name, content); }
  std::string state_file(const std::string& name) const { return fakes::slurp(state() / name); }
  void installed_server(const std::string& code, const std::string& deploy_env) {
    const fs::path folder = home() / "deploy" / ("varnimoth-" + code);
    fakes::spit(folder / "compose.yaml", "services: {}\n");
    fakes::spit(folder / "config" / "deploy.env", deploy_env);
  }
};

// A loopback server answering the health POST with what the test sets.
class HealthServer {
 public:
  std::string url() const { return server_.origin(); }
  int port() const { return server_.port(); }
  // Answers in turn; the last one repeats.
  void answers(std::vector<std::pair<int, std::string>> a) {
    std::lock_guard lock(m_);
    answers_ = std::move(a);
    hits_ = 0;
  }
  void answer(int status, std::string body) { answers({{status, std::move(body)}}); }
  std::size_t hits() {
    std::lock_guard lock(m_);
    return hits_;
  }
  std::string last_body() {
    std::lock_guard lock(m_);
    return last_body_;
  }
  std::string last_content_type() {
    std::lock_guard lock(m_);
    return last_content_type_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<int, std::string>> answers_{{404, ""}};
  std::size_t hits_ = 0;
  std::string last_body_, last_content_type_;
  fakes::LoopbackServer server_{[this](httplib::Server& http) {
    http.Post("/api/server/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      ++hits_;
      last_body_ = req.body;
      last_content_type_ = req.get_header_value("content-type");
      const std::size_t i = std::min(hits_ - 1, answers_.size() - 1);
      res.status = answers_[i].first;
      res.set_content(answers_[i].second, "application/json");
    });
  }};
};

// The real seams with a fixed deployment and fast timings.
inline local_server::LocalServerSeams seams_for(const std::string& deployment) {
  auto seams = local_server::default_local_server_seams();
  seams.deployment = [deployment] { return deployment; };
  seams.timings.health_timeout = 2s;
  return seams;
}

}  // namespace vdesk::local_server::testing

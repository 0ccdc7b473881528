// Shared set-up of the LAN-sharing tests: a state folder for the fake system
// programs, the fakes installed where the program looks for them (first on
// PATH on Linux, the system folder of the Wine prefix on Windows), a firewall
// in memory, and a way to run the real executable.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "lan_sharing/sharing_system.h"
#include "platform/child_process.h"
#include "platform/elevate.h"
#include "platform/firewall.h"
#include "platform/system.h"

#ifndef VDESK_FAKE_SYSPROG
#error "VDESK_FAKE_SYSPROG names the built fake system program"
#endif

namespace vdesk::lan::testing {

namespace fs = std::filesystem;

// Puts the fake under the four names, once per test program.
inline void install_fakes() {
  static const bool done = [] {
    for (const char* name : {"netsh.exe", "netstat.exe", "tasklist.exe", "sc.exe"})
      fakes::place_fake_system_program(fs::absolute(fs::path(VDESK_FAKE_SYSPROG)), name);
    return true;
  }();
  (void)done;
}

// An in-memory firewall.
struct MemoryRule {
  std::string name;
  platform::FirewallRuleFacts facts;
};
class MemoryFirewall final : public platform::FirewallRules {
 public:
  explicit MemoryFirewall(std::vector<MemoryRule> rules, std::optional<std::string> walk_error)
      : rules_(std::move(rules)), walk_error_(std::move(walk_error)) {}
  std::optional<platform::FirewallRuleFacts> rule_named(std::string_view name) override {
    for (const auto& r : rules_)
      if (r.name == name) return r.facts;
    return std::nullopt;
  }
  std::expected<void, std::string> each_rule(
      const std::function<bool(const platform::FirewallRuleFacts&)>& visit) override {
    if (walk_error_) return std::unexpected(*walk_error_);
    for (const auto& r : rules_)
      if (!visit(r.facts)) break;
    return {};
  }

 private:
  std::vector<MemoryRule> rules_;
  std::optional<std::string> walk_error_;
};

inline platform::FirewallRuleFacts allow_in() {
  return {true, platform::kFirewallActionAllow, platform::kFirewallDirectionIn, {}};
}

// The fakes' state folder for one test, LOCALAPPDATA and TMP beside it, and a
// system whose programs are the fakes and whose other answers tests set.
struct SharingWorld {
  fs::path root;
  fs::path state;
  std::string code = "devbox";
  std::uint16_t server_port = 19630;
  bool server_present = false;
  std::optional<std::string> lan_address = "192.168.7.20";
  std::vector<MemoryRule> rules;
  std::optional<std::string> open_error, walk_error;
  bool firewall_from_store = false;  // read the fake netsh's rules instead of `rules`
  fs::path own_exe = fs::path("C:/Program Files/Varnimoth/varnimoth-desktop.exe");
  fakes::FakeClock clock;

  explicit SharingWorld(const std::string& name) {
    install_fakes();
    root = fakes::scratch("world-" + name);
    state = root / "state";
    fs::create_directories(state);
    fs::create_directories(root / "localappdata");
    fakes::set_env("VARNIMOTH_SYSPROG_STATE", platform::path_to_utf8(state));
    fakes::set_env("LOCALAPPDATA", platform::path_to_utf8(root / "localappdata"));
  }

  void file(const std::string& name, const std::string& text) { fakes::spit(state / name, text); }
  std::string file(const std::string& name) const { return fakes::slurp(state / name); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(file("calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path record_path() const { return root / "localappdata" / "Varnimoth" / ("sharing-" + code + ".json"); }
  void record(std::uint16_t port, const std::string& deployment = "") {
    fakes::spit(record_path(), "{\"deployment\":\"" + (deployment.empty() ? code : deployment) +
                                   "\",\"port\":" + std::to_string(port) +
                                   ",\"targetAddress\":\"127.0.0.1\",\"targetPort\":19630,\"createdAt\":\"1\"}");
  }

  // The fake netsh's rules, read as the firewall would show them.
  std::vector<MemoryRule> store_rules() const {
    std::vector<MemoryRule> out;
    std::istringstream in(file("firewall-rules.tsv"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream cols(line);
      for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
      if (f.size() < 4) continue;
      platform::FirewallRuleFacts facts;
      if (f[1] == "in") facts.direction = platform::kFirewallDirectionIn;
      if (f[1] == "out") facts.direction = platform::kFirewallDirectionOut;
      if (f[2] == "allow") facts.action = platform::kFirewallActionAllow;
      if (f[2] == "block") facts.action = platform::kFirewallActionBlock;
      if (f[3] != "-") facts.enabled = f[3] == "yes";
      out.push_back({f[0], facts});
    }
    return out;
  }

  SharingSystem system() {
    SharingSystem s = default_sharing_system();
    s.deployment = [this] { return code; };
    s.server_port = [this] { return server_port; };
    s.server_present = [this] { return server_present; };
    s.lan_address = [this] { return lan_address; };
    s.open_firewall = [this]() -> std::expected<std::unique_ptr<platform::FirewallRules>, std::string> {
      if (open_error) return std::unexpected(*open_error);
      return std::make_unique<MemoryFirewall>(firewall_from_store ? store_rules() : rules, walk_error);
    };
    s.own_exe = [this] { return std::optional<fs::path>(own_exe); };
    s.clock = clock.clock();
    return s;
  }
};

// The built varnimoth-desktop with these arguments, in this environment.
inline platform::CapturedRun run_desktop(const std::vector<std::string>& args) {
  const char* exe = std::getenv("VDESK_DESKTOP_EXE");
  EXPECT_NE(exe, nullptr);
  auto run = platform::run_captured(fs::absolute(fs::path(exe ? exe : "")), args);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error());
  return run.value_or(platform::CapturedRun{99, "", ""});
}

// A launcher that never elevates: it records what it was asked to start and
// "ends" at once, leaving the result it was given.
struct FakeLauncher {
  struct Seen {
    fs::path executable;
    std::vector<std::string> arguments;
  };
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::optional<platform::ElevatedOutput> result = platform::ElevatedOutput{0, "", ""};
  std::optional<std::string> start_error;
  fs::path folder;

  struct Ended final : platform::ElevatedProcess {
    std::optional<std::uint32_t> wait(std::chrono::milliseconds) override { return 0u; }
  };

  platform::ElevatedRunner runner() const {
    platform::ElevatedRunner r;
    r.start = [self = *this](const fs::path& exe, const std::vector<std::string>& args, const std::optional<fs::path>&,
                             const std::string&) -> std::expected<platform::StartedElevated, std::string> {
      self.seen->push_back({exe, args});
      if (self.start_error) return std::unexpected(*self.start_error);
      const auto path = self.folder / ("varnimoth-elevated-1-" + std::to_string(self.seen->size()) + ".json");
      if (self.result) {
        json::ObjectWriter w;
        w.integer("exitCode", self.result->exit_code)
            .string("stdout", self.result->stdout_text)
            .string("stderr", self.result->stderr_text);
        fakes::spit(path, w.finish());
      }
      return platform::StartedElevated{std::make_unique<Ended>(), path};
    };
    return r;
  }
};

}  // namespace vdesk::lan::testing

// Every way this program starts a child gives it default SIGPIPE handling,
// though the program itself ignores SIGPIPE: a child that inherited the
// ignore would write on into a closed pipe instead of ending.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fakes/fakes.h"
#include "platform/child_process.h"
#include "platform/elevate.h"
#include "platform/open_url.h"
#include "platform/process_start.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;

// The ignored-signal mask a child reported into `out`, once it has.
std::optional<unsigned long long> ignored_mask(const fs::path& out) {
  std::optional<unsigned long long> mask;
  fakes::eventually(
      [&] {
        std::ifstream in(out);
        std::string key, hex;
        if (in >> key >> hex && key == "SigIgn:") mask = std::stoull(hex, nullptr, 16);
        return mask.has_value();
      },
      std::chrono::seconds(30));
  return mask;
}

TEST(ChildSignals, EveryStartResetsSigpipe) {
  const auto dir = fakes::scratch("child_signals");
  // Named as the URL opener too, so open_url finds it first on PATH.
  const auto reporter = dir / "xdg-open";
  fakes::spit(reporter, "#!/bin/sh\ngrep '^SigIgn:' /proc/self/status > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
  fs::permissions(reporter, fs::perms::owner_all);
  const fakes::ScopedEnv path("PATH", dir.string() + ":" + fakes::env("PATH").value_or(""));
  const auto previous = ::signal(SIGPIPE, SIG_IGN);

  struct Case {
    const char* how;
    std::function<std::expected<void, std::string>(const fs::path& out)> start;
  };
  const Case cases[] = {
      {"run_captured",
       [&](const fs::path& out) -> std::expected<void, std::string> {
         auto r = run_captured(reporter, {out.string()});
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"start_process",
       [&](const fs::path& out) -> std::expected<void, std::string> {
         auto r = start_process(reporter, {out.string()}, dir);
         if (!r) return std::unexpected(r.error());
         (*r)->wait(std::chrono::seconds(30));
         return {};
       }},
      {"start_elevated",
       [&](const fs::path& out) -> std::expected<void, std::string> {
         auto r = start_elevated(reporter, {out.string()}, dir, "test");
         if (!r) return std::unexpected(r.error());
         r->process->wait(std::chrono::seconds(30));
         return {};
       }},
      {"open_url", [&](const fs::path& out) { return open_url(out.string()); }},
  };
  for (const auto& c : cases) {
    const auto out = dir / (std::string(c.how) + ".txt");
    const auto started = c.start(out);
    ASSERT_TRUE(started) << c.how << ": " << started.error();
    const auto mask = ignored_mask(out);
    ASSERT_TRUE(mask) << c.how << ": the child reported nothing";
    EXPECT_EQ(*mask & (1ULL << (SIGPIPE - 1)), 0u) << c.how << ": the child ignores SIGPIPE";
  }
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace vdesk::platform
#endif

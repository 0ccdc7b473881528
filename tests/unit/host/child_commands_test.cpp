#include <gtest/gtest.h>

#include "common/log_text.h"
#include "fakes/fakes.h"
#include "host/child_commands.h"
#include "host/host_paths.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// For the cases that do not judge a limit: the fake is a real process, which a
// loaded machine can start slowly.
constexpr auto kRoom = 60s;

std::filesystem::path variant(const std::string& name, const json& config) {
  const auto dir = fakes::scratch("child_" + name);
  fakes::set_env("VARNIMOTH_FAKE_LOG", fakes::utf8(dir / "calls.jsonl"));
  return fakes::make_connector(dir, config);
}

TEST(ChildCommands, DaemonVersion) {
  struct Case {
    std::string name;
    json version;
    std::string want;  // the text, or the error after the executable's path
    bool error;
  };
  const Case cases[] = {
      {"crlf", json::object(), "20260101000000-0123456789ab", false},
      {"empty", {{"stdout", ""}}, "", false},
      {"blanks", {{"stdout", " \t v1 \r\n\r\n"}}, "v1", false},
      // Not UTF-8: kept as written, so that a log shows it as "\xNN" like any other text.
      {"invalid",
       {{"stdoutBytes", "2076ff31c30d0a"}},
       "v\xff"
       "1\xc3",
       false},
      {"exit2", {{"stdout", "20260101000000-0123456789ab\n"}, {"exit", 2}}, " --version exited 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exe = variant(c.name, {{"version", c.version}});
    const auto r = daemon_version(exe, kRoom);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), platform::path_text(exe) + c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.want);
      if (c.name == "invalid") {
        EXPECT_EQ(escape_log_text(*r), "v\\xff1\\xc3");
      }
    }
  }
}

TEST(ChildCommands, LargeErrorOutputIsCollectedWhole) {
  const auto exe = variant("big_stderr", {{"version", {{"stderrBytes", 6 * 1024 * 1024}}}});
  const auto r = run_with_timeout(exe, {"--version"}, kRoom);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0u);
  EXPECT_EQ(r->error.size(), 6u * 1024 * 1024);
  EXPECT_EQ(r->output, "20260101000000-0123456789ab\r\n");
}

TEST(ChildCommands, HangingChildIsKilledAtTheDeadline) {
  const auto exe = variant("hang", {{"version", {{"hang", true}}}, {"inspect", {{"hang", true}}}});
  auto start = Clock::now();
  const auto r = run_with_timeout(exe, {"--version"}, 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), platform::path_text(exe) + " timed out after 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);  // far from a hang, whatever a loaded machine adds

  const auto i = daemon_inspect(exe, "d", "i", "e", 1s);
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error(), "run " + platform::path_text(exe) + " daemon inspect failed: " + platform::path_text(exe) +
                           " timed out after 1s");
}

TEST(ChildCommands, GrandchildHoldingThePipesIsBounded) {
  // The child ends at once (or hangs) but leaves a grandchild with its output
  // pipes for 30 s; the call still returns within its limit plus the grace.
  struct Case {
    std::string name;
    json version;
    std::chrono::seconds timeout;
    bool times_out;
  };
  const Case cases[] = {
      {"grandchild_exit", {{"grandchildSeconds", 30}}, 10s, false},
      {"grandchild_hang", {{"grandchildSeconds", 30}, {"hang", true}}, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exe = variant(c.name, {{"version", c.version}});
    const auto start = Clock::now();
    const auto r = run_with_timeout(exe, {"--version"}, c.timeout);
    const auto took = Clock::now() - start;
    // At most 1 s of limit (or the child's own quick exit) plus the 2 s
    // grace, never the grandchild's 30 s; the rest is margin for load.
    EXPECT_LT(took, 20s);
    if (c.times_out) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), platform::path_text(exe) + " timed out after 1s");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->output, "20260101000000-0123456789ab\r\n");  // what was written is kept
      EXPECT_EQ(r->exit_code, 0u);
    }
  }
}

// A host killed while a query or a schtasks call of its own runs takes that
// child with it: a leftover candidate or schtasks would keep the connector's
// files busy when the host starts again.
TEST(ChildCommands, ChildrenEndWithAKilledHost) {
  struct Case {
    std::string name;
    std::vector<std::string> host_args;
    std::filesystem::path pid_log;  // JSON lines with the child's "pid", or bare numbers
  };
  const auto version_exe = variant("tied_version", {{"version", {{"delayMs", 60000}}}});
  const auto tasks = fakes::scratch("child_tied_schtasks");
  fakes::install_fake_schtasks(tasks);
  ASSERT_FALSE(platform::write_file(tasks / "create-delay-ms", "60000"));
  const Case cases[] = {
      {"version", {"version", fakes::utf8(version_exe)}, version_exe.parent_path() / "calls.jsonl"},
      {"schtasks", {"register-task"}, tasks / "pids.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = platform::start_piped(fakes::fake_program("fake_job_host.exe"), c.host_args);
    ASSERT_TRUE(host.has_value()) << host.error();
    std::uint32_t child = 0;
    const bool started = fakes::eventually(
        [&] {
          for (const auto& line : fakes::read_json_lines(c.pid_log))
            child = line.is_object() ? line["pid"].get<std::uint32_t>() : line.get<std::uint32_t>();
          return child != 0;
        },
        30s);
    host->process.kill_and_wait();
    ASSERT_TRUE(started) << "the host stand-in never started its child";
    // Without the tie the child would sleep out its minute.
    EXPECT_TRUE(fakes::eventually([&] { return !platform::pid_alive(child); }, 15s))
        << "child " << child << " outlived its host";
  }
  // The killed stand-in's task XML stays in the temporary folder.
  for (const auto& entry : std::filesystem::directory_iterator(platform::temp_dir()))
    if (fakes::utf8(entry.path().filename()).starts_with("varnimoth-task-")) std::filesystem::remove(entry.path());
}

TEST(ChildCommands, MissingExecutable) {
  const auto exe = fakes::scratch("child_missing") / "varnimoth.exe";
  const auto v = daemon_version(exe);
  ASSERT_FALSE(v.has_value());
  const std::string prefix = "run " + platform::path_text(exe) + " failed: ";
  EXPECT_EQ(v.error().rfind(prefix, 0), 0u) << v.error();
  EXPECT_GT(v.error().size(), prefix.size());

  const auto i = daemon_inspect(exe, "d", "i", "e", 4s);
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error(), "run " + platform::path_text(exe) + " daemon inspect failed: " + v.error());
}

TEST(ChildCommands, DaemonInspect) {
  const auto dir = fakes::scratch("child_inspect_paths");
  const auto data = dir / "data root", install = dir / "install", desktop = dir / "desk top.exe";

  const auto ok = variant("inspect_ok", {{"buildId", "20260202000000-abcdefabcdef"}});
  const auto r = daemon_inspect(ok, data, install, desktop, kRoom);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->buildId, "20260202000000-abcdefabcdef");
  EXPECT_EQ(r->service.name, "Varnimoth Daemon prod");
  EXPECT_NE(r->service.content.find("<Task"), std::string::npos);
  const auto calls = fakes::read_json_lines(ok.parent_path() / "calls.jsonl");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"daemon", "inspect", "--data-root", platform::path_text(data), "--install-root",
                                      platform::path_text(install), "--desktop-executable",
                                      platform::path_text(desktop), "--json"}));

  struct Case {
    std::string name;
    json inspect;
    std::string error;  // after the executable's path when it starts with a blank
  };
  const Case failures[] = {
      {"inspect_no_service", {{"service", false}}, "inspect output has no service"},
      {"inspect_exit", {{"exit", 3}}, " daemon inspect exited 3"},
      {"inspect_garbage", {{"stdout", "not json"}}, ""},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const auto exe = variant(c.name, {{"inspect", c.inspect}});
    const auto f = daemon_inspect(exe, data, install, desktop, kRoom);
    ASSERT_FALSE(f.has_value());
    if (c.error.empty())
      EXPECT_FALSE(f.error().empty());
    else if (c.error[0] == ' ')
      EXPECT_EQ(f.error(), platform::path_text(exe) + c.error);
    else
      EXPECT_EQ(f.error(), c.error);
  }
}

#ifdef _WIN32
TEST(ChildCommands, CrashStatusShowsNegative) {
  const auto exe = variant("crash", {{"version", {{"exit", 0xC0000005u}}}});
  const auto r = daemon_version(exe, kRoom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), platform::path_text(exe) + " --version exited -1073741819");
}
#endif

}  // namespace
}  // namespace vdesk::host

// run_elevated with a fake launcher, and for real: this test program starts
// itself through start_elevated (the elevation prompt under Wine, a plain
// child on Linux) and acts as the elevated program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "fakes/test_support.h"
#include "platform/elevate.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fakes' gate; an answer "at once" comes well within half of it, however
// busy the machine, and one that waited for the gate does not.
constexpr auto kGateLimit = 60s;
constexpr auto kAtOnce = kGateLimit / 2;

// The test program's folder, emptied once.
fs::path scratch_dir() {
  static const fs::path dir = fakes::scratch("run");
  return dir;
}

// A gate the fakes block on until the test opens it (or ends). Its own
// limit is far beyond the product's waits, so a run that waited for the gate
// instead of its own time-out shows as such.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, kGateLimit, [&] { return open; });
  }
};

// What a fake elevated process does when it is waited for.
struct Script {
  std::optional<std::string> result_file;  // written just before the process "ends"
  std::optional<std::uint32_t> exit_code = 0u;
  bool block = false;  // never ends while the gate is shut
  bool throws = false;
};

struct Observed {
  std::atomic<bool> waited{false};
  std::atomic<bool> closed{false};
  std::mutex m;
  fs::path result_path;
  std::vector<std::string> arguments;
  std::string label;
};

class FakeProcess final : public ElevatedProcess {
 public:
  FakeProcess(Script script, fs::path result, std::shared_ptr<Observed> seen, std::shared_ptr<Gate> gate)
      : script_(std::move(script)), result_(std::move(result)), seen_(std::move(seen)), gate_(std::move(gate)) {}
  ~FakeProcess() override { seen_->closed = true; }
  std::optional<std::uint32_t> wait(std::chrono::milliseconds) override {
    seen_->waited = true;
    if (script_.throws) throw std::runtime_error("wait failed");
    if (script_.block) {
      gate_->wait();
      return std::nullopt;
    }
    if (script_.result_file) std::ofstream(result_, std::ios::binary) << *script_.result_file;
    return script_.exit_code;
  }

 private:
  Script script_;
  fs::path result_;
  std::shared_ptr<Observed> seen_;
  std::shared_ptr<Gate> gate_;
};

class FakeLauncher : public ::testing::Test {
 protected:
  ~FakeLauncher() override { gate->release(); }

  // A starter that (after the gate, when `prompt_waits`) starts a FakeProcess running `script`.
  ElevatedRunner runner(Script script, bool prompt_waits = false, bool throws = false) {
    ElevatedRunner r;
    r.timings.start_wait = prompt_waits ? 200ms : kGateLimit;
    r.start = [script, prompt_waits, throws, seen = seen, gate = gate, n = counter++](
                  const fs::path&, const std::vector<std::string>& args, const std::optional<fs::path>&,
                  const std::string& label) -> std::expected<StartedElevated, std::string> {
      if (throws) throw std::runtime_error("no thread body");
      if (prompt_waits) gate->wait();
      const fs::path result = scratch_dir() / ("fake-result-" + std::to_string(n) + ".json");
      fs::remove(result);
      {
        std::lock_guard lock(seen->m);
        seen->result_path = result;
        seen->arguments = args;
        seen->label = label;
      }
      return StartedElevated{std::make_unique<FakeProcess>(script, result, seen, gate), result};
    };
    return r;
  }

  ElevatedRequest request(std::chrono::milliseconds result_timeout = kGateLimit) {
    return ElevatedRequest{"C:\\tool.exe", {"daemon", "restart"}, std::nullopt, result_timeout, "安装"};
  }

  std::shared_ptr<Observed> seen = std::make_shared<Observed>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  int counter = 0;
};

TEST_F(FakeLauncher, ResultFileIsReadParsedAndRemoved) {
  struct Case {
    const char* file;
    std::expected<ElevatedOutput, std::string> expected;
  };
  const Case cases[] = {
      {R"({"exitCode":3})", ElevatedOutput{3, "", ""}},
      {"{\"exitCode\":-2,\"stdout\":\"done\",\"stderr\":\"warn\"}\n", ElevatedOutput{-2, "done", "warn"}},
      {R"({"stdout":"no code"})", std::unexpected(std::string("管理员安装结果无法解析：missing field `exitCode`"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto out = run_elevated(request(), runner(Script{c.file, 0u}));
    EXPECT_EQ(out, c.expected);
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->arguments, (std::vector<std::string>{"daemon", "restart"}));
    EXPECT_EQ(seen->label, "安装");
    EXPECT_FALSE(fs::exists(seen->result_path));
  }
}

TEST_F(FakeLauncher, ProcessWithoutResultFileNamesItsUnsignedExitCode) {
  const auto out = run_elevated(request(), runner(Script{std::nullopt, 0xC0000135u}));
  ASSERT_FALSE(out.has_value());
  const std::string prefix = "管理员安装未返回结果（exit 3221225781）：";
  EXPECT_EQ(out.error().substr(0, prefix.size()), prefix) << out.error();
  EXPECT_GT(out.error().size(), prefix.size());  // the system's error text follows
}

TEST_F(FakeLauncher, DeclinedPromptReturnsAtOnce) {
  ElevatedRunner r;
  r.start = [](auto&&...) -> std::expected<StartedElevated, std::string> {
    return std::unexpected(std::string("已取消管理员授权"));
  };
  const auto start = Clock::now();
  const auto out = run_elevated(request(), r);  // default 180 s start wait
  EXPECT_EQ(out, std::unexpected(std::string("已取消管理员授权")));
  EXPECT_LT(Clock::now() - start, kAtOnce);
}

TEST_F(FakeLauncher, UnansweredPromptTimesOutAndALateStartIsNeverRead) {
  const auto start = Clock::now();
  const auto out = run_elevated(request(), runner(Script{R"({"exitCode":0})", 0u}, /*prompt_waits=*/true));
  EXPECT_EQ(out, std::unexpected(std::string("等待管理员授权超时，请重试")));
  EXPECT_LT(Clock::now() - start, kAtOnce);
  gate->release();  // the user answers after all: the process starts, its handle is closed unread
  EXPECT_TRUE(fakes::eventually([&] { return seen->closed.load(); }, kAtOnce));
  EXPECT_FALSE(seen->waited);
}

TEST_F(FakeLauncher, ProcessThatNeverEndsTimesOut) {
  const auto start = Clock::now();
  Script never;
  never.block = true;
  const auto out = run_elevated(request(200ms), runner(never));
  EXPECT_EQ(out, std::unexpected(std::string("管理员安装超时")));
  EXPECT_LT(Clock::now() - start, kAtOnce);
  // The real wait gives up by itself after the same time-out with the same text.
  struct Expired final : ElevatedProcess {
    std::optional<std::uint32_t> wait(std::chrono::milliseconds) override { return std::nullopt; }
  };
  EXPECT_EQ(wait_elevated_result(std::make_unique<Expired>(), scratch_dir() / "untouched.json", 1ms, "安装"),
            std::unexpected(std::string("管理员安装超时")));
}

TEST_F(FakeLauncher, ThreadEndingWithoutSendingIsNotATimeOut) {
  auto start = Clock::now();
  const auto before = run_elevated(request(), runner(Script{}, false, /*throws=*/true));
  EXPECT_EQ(before, std::unexpected(std::string("管理员安装失败：提权线程未启动")));
  EXPECT_LT(Clock::now() - start, kAtOnce);

  Script broken;
  broken.throws = true;
  start = Clock::now();
  const auto after = run_elevated(request(), runner(broken));
  EXPECT_EQ(after, std::unexpected(std::string("管理员安装失败：结果通道已断开")));
  EXPECT_LT(Clock::now() - start, kAtOnce);
}

// ---- the real thing ---------------------------------------------------------

const std::vector<std::string> kTrickyArgs = {
    "plain", "", "a b", "say \"hi\"", "dir with space\\", "a\\\"b", "tab\there", "\xe4\xb8\xad\xe6\x96\x87 x"};

std::vector<std::string> leftover_result_files() {
  std::vector<std::string> out;
  const std::string prefix = "varnimoth-elevated-" + std::to_string(current_pid()) + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp_dir(), ec)) {
    const std::string name = path_to_utf8(e.path().filename());
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(RealElevatedRun, ProgramWritesItsResultFileAndItIsReadBack) {
  const auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  const fs::path folder = scratch_dir();
  std::vector<std::string> args = {"--elevated-helper"};
  args.insert(args.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  const auto out = run_elevated(ElevatedRequest{*exe, args, folder, 60s, "测试"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 7);  // from the file, not the process's own exit code 0
  std::string expected;
  for (const auto& a : kTrickyArgs) expected += "[" + a + "]";
  EXPECT_EQ(out->stdout_text, expected);  // every argument arrived unchanged
  EXPECT_TRUE(fs::equivalent(path_from_utf8(out->stderr_text), folder)) << out->stderr_text;
  EXPECT_EQ(leftover_result_files(), std::vector<std::string>{});
}

TEST(RealElevatedRun, ProgramThatWritesNothingAndAMissingProgram) {
  const auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  const auto silent = run_elevated(ElevatedRequest{*exe, {"--elevated-helper-silent"}, std::nullopt, 60s, "测试"});
  ASSERT_FALSE(silent.has_value());
  const std::string prefix = "管理员测试未返回结果（exit 5）：";
  EXPECT_EQ(silent.error().substr(0, prefix.size()), prefix) << silent.error();

  const auto missing =
      run_elevated(ElevatedRequest{scratch_dir() / "no-such-program.exe", {}, std::nullopt, 60s, "测试"});
  ASSERT_FALSE(missing.has_value());
  const std::string start_failed = "启动管理员测试失败（";
  EXPECT_EQ(missing.error().substr(0, start_failed.size()), start_failed) << missing.error();
}

// The end is seen by a wait after a time-out, and again by the wait after that.
TEST(RealElevatedRun, WaitAfterATimeOutStillSeesTheEnd) {
  const auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  const fs::path go = scratch_dir() / "go";
  auto process =
      elevate_detail::start_elevated_process(*exe, {"--elevated-helper-wait", path_to_utf8(go)}, std::nullopt, "测试");
  ASSERT_TRUE(process.has_value()) << process.error();
  EXPECT_EQ((*process)->wait(0ms), std::nullopt);
  ASSERT_FALSE(write_file(go, ""));
  EXPECT_EQ((*process)->wait(60s), std::optional<std::uint32_t>(6));
  EXPECT_EQ((*process)->wait(0ms), std::optional<std::uint32_t>(6));
}

// The elevated side: `--elevated-helper ARGS... --result-file PATH` reports its
// arguments and current folder with exit code 7; `--elevated-helper-silent`
// writes nothing and exits with 5; `--elevated-helper-wait FILE` exits with 6
// once FILE exists.
int elevated_helper(const std::vector<std::string>& args) {
  if (args[1] == "--elevated-helper-silent") return 5;
  if (args[1] == "--elevated-helper-wait" && args.size() >= 3) {
    // A test that fails before it writes the file must not leave this behind for long.
    const auto give_up = Clock::now() + 2min;
    while (!fs::exists(path_from_utf8(args[2]))) {
      if (Clock::now() > give_up) return 1;
      std::this_thread::sleep_for(20ms);
    }
    return 6;
  }
  if (args.size() < 4 || args[args.size() - 2] != "--result-file") return 3;
  std::string echoed;
  for (std::size_t i = 2; i + 2 < args.size(); ++i) echoed += "[" + args[i] + "]";
  const std::string record = json::ObjectWriter()
                                 .integer("exitCode", 7)
                                 .string("stdout", echoed)
                                 .string("stderr", path_to_utf8(fs::current_path()))
                                 .finish() +
                             "\n";
  return write_file(path_from_utf8(args.back()), record) ? 4 : 0;
}

}  // namespace
}  // namespace vdesk::platform

int main(int argc, char** argv) {
  vdesk::platform::init_process(argc, argv);
  if (const auto args = vdesk::platform::process_arguments();
      args && args->size() >= 2 && args->at(1).rfind("--elevated-helper", 0) == 0)
    return vdesk::platform::elevated_helper(*args);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

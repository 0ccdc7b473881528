// A test program that hangs must fail on its own, saying which test hung,
// before the runner's limit for its entry cuts it off without a word. Each
// entry gives its program VDESK_TEST_BUDGET seconds in all; one test may take
// at most VDESK_TEST_LIMIT seconds (default: the whole budget).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Gives nullopt when the variable is unset, empty, has trailing text or is not positive: "45"
// gives 45 s, while "30s" and "0" give nothing.
std::optional<std::chrono::seconds> seconds_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end || value <= 0) return std::nullopt;
  return std::chrono::seconds(value);
}

// A watcher thread waits for the nearer of the program's end and the running test's end; when it
// reaches one, it names the test and ends the process with status 3.
class Deadline : public ::testing::EmptyTestEventListener {
 public:
  // The budget runs from construction, at static initialisation, not from OnTestProgramStart.
  Deadline(std::chrono::seconds budget, std::chrono::seconds per_test)
      : program_end_(Clock::now() + budget), budget_(budget), per_test_(per_test) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    watcher_ = std::thread([this] { watch(); });
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    {
      std::lock_guard lock(mutex_);
      name_ = std::string(test.test_suite_name()) + "." + test.name();
      test_end_ = Clock::now() + per_test_;
    }
    wake_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    // With no test running, only program_end_ bounds the wait.
    name_.clear();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    // done_ must be set before joining, or the join would wait until the deadline fired.
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto until = name_.empty() ? program_end_ : std::min(program_end_, test_end_);
      if (wake_.wait_until(lock, until, [&] { return done_; })) return;
      const auto now = Clock::now();
      // An early return, or an expired limit from a test that has since ended, loops to wait
      // again.
      if (now < program_end_ && (name_.empty() || now < test_end_)) continue;
      const std::string what = now >= program_end_
                                   ? "the test program ran past its budget of " + std::to_string(budget_.count()) + " s"
                                   : "the test ran past its limit of " + std::to_string(per_test_.count()) + " s";
      std::fprintf(stderr, "\n[ DEADLINE ] %s while running %s; giving up\n", what.c_str(),
                   name_.empty() ? "no test" : name_.c_str());
      // _Exit runs no destructors and flushes nothing, so test output already printed would
      // otherwise be lost.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(3);
    }
  }

  const Clock::time_point program_end_;
  const std::chrono::seconds budget_, per_test_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread watcher_;
  std::string name_;
  Clock::time_point test_end_{};
  bool done_ = false;
};

// Without VDESK_TEST_BUDGET nothing is registered. The per-test limit is capped at the budget: a
// limit of 600 with a budget of 300 gives 300.
const bool registered = [] {
  const auto budget = seconds_from_env("VDESK_TEST_BUDGET");
  if (!budget) return false;
  const auto per_test = seconds_from_env("VDESK_TEST_LIMIT").value_or(*budget);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Deadline(*budget, std::min(per_test, *budget)));
  return true;
}();

}  // namespace

// The one POSIX process start, each option on both of its ways (posix_spawn,
// and fork for a child that ends with its starter): the child gets what it
// was given, a program that cannot start is an error, and no child is left a
// zombie.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fakes/test_support.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/posix/process_posix.h"

namespace vdesk::platform::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Group = StartOptions::Group;

// Children of this process that have ended and not been reaped.
std::set<pid_t> zombie_children() {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto pid = parse_decimal(entry.path().filename().string(), 1 << 30);
    if (!pid) continue;
    const auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == ::getpid() && state == 'Z') out.insert(static_cast<pid_t>(*pid));
  }
  return out;
}

// All that the read end carries until every writer has closed it.
std::optional<std::string> read_to_end(PipeEnd& from, std::chrono::seconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline)
    if (from.read_some(out, 100ms) == PipeEnd::ReadStatus::End) return out;
  return std::nullopt;
}

// The exit status once the child has ended, polled up to `limit`.
std::optional<int> wait_status(pid_t pid, std::chrono::seconds limit) {
  std::optional<int> status;
  fakes::eventually(
      [&] {
        int s = 0;
        if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status.has_value();
      },
      limit);
  return status;
}

std::vector<long> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<long> out;
  for (long n; in >> n;) out.push_back(n);
  return out;
}

TEST(PosixStart, EachOptionOnBothWays) {
  const fs::path dir = fakes::scratch("process_start");
  const fs::path sh = "/bin/sh";
  // Ignored here as the program ignores it; children must not inherit that.
  struct IgnoredSigpipe {
    void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnoredSigpipe() { ::signal(SIGPIPE, previous); }
  } ignored_sigpipe;

  struct Case {
    const char* what;
    fs::path program;
    std::string script;  // for sh -c; what it writes to descriptor 3 is checked
    StartOptions options;
    // Checks what the child wrote, given its pid.
    std::function<void(pid_t, const std::string&)> check;
  };
  const auto writes = [](std::string expected) {
    return [expected](pid_t, const std::string& out) { EXPECT_EQ(out, expected); };
  };
  const Case cases[] = {
      {"inherited descriptor", sh, "echo passed >&3", {}, writes("passed\n")},
      {"standard output moved",
       sh,
       "echo out; echo err >&2",
       // the one pipe stands in for both streams here
       {.moves = {{-1, 1}, {-1, 2}}},
       writes("out\nerr\n")},
      {"whole environment",
       sh,
       "echo \"${VDESK_A-unset} ${VDESK_B-unset} ${HOME-unset}\" >&3",
       {.environment = std::vector<std::string>{"VDESK_A=1", "VDESK_B=two words"}},
       writes("1 two words unset\n")},
      {"own environment kept", sh, "echo \"${VDESK_INHERITED-unset}\" >&3", {}, writes("yes\n")},
      {"working folder", sh, "pwd -P >&3", {.working_folder = dir}, writes(fs::canonical(dir).string() + "\n")},
      {"SIGPIPE back at its default",
       sh,
       "while read -r k v; do if [ \"$k\" = SigIgn: ]; then echo \"$v\" >&3; fi; done < /proc/$$/status",
       {},
       [](pid_t, const std::string& out) {
         ASSERT_FALSE(out.empty());
         EXPECT_EQ(std::stoull(out, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << out;
       }},
      // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
      {"process group inherited",
       sh,
       "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pgrp $sid >&3",
       {},
       writes(std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)) + "\n")},
      {"own process group",
       sh,
       "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pgrp $sid >&3",
       {.group = Group::Own},
       [](pid_t pid, const std::string& out) {
         EXPECT_EQ(numbers(out), (std::vector<long>{pid, ::getsid(0)}));
       }},
      {"own session",
       sh,
       "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pgrp $sid >&3",
       {.group = Group::OwnSession},
       [](pid_t pid, const std::string& out) {
         EXPECT_EQ(numbers(out), (std::vector<long>{pid, pid}));
       }},
      {"looked up on PATH", "sh", "echo found >&3", {.search_path = true}, writes("found\n")},
      {"detached", sh, "echo detached >&3", {.detached = true}, writes("detached\n")},
  };
  const fakes::ScopedEnv inherited("VDESK_INHERITED", "yes");

  for (const bool tied : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tied ? " (ends with its starter)" : ""));
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      PipeEnd read_end(fds[0]), write_end(fds[1]);
      StartOptions options = c.options;
      options.ends_with_starter = tied;
      if (options.moves.empty()) options.moves = {{fds[1], 3}};
      for (auto& [fd, target] : options.moves)
        if (fd < 0) fd = fds[1];
      const auto pid = start(c.program, {"-c", c.script}, options);
      write_end.close();
      if (tied && options.search_path) {
        // No PATH search between fork and exec.
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error().error, EINVAL);
        continue;
      }
      ASSERT_TRUE(pid) << pid.error().step << ": " << pid.error().error;
      const auto out = read_to_end(read_end, 30s);
      ASSERT_TRUE(out) << "the child did not close its end";
      if (options.detached) {
        // Nobody here waits for it; the reaper does, so it goes from /proc.
        EXPECT_TRUE(fakes::eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, 30s))
            << "the detached child was not reaped";
      } else {
        const auto status = wait_status(*pid, 30s);
        ASSERT_TRUE(status) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      }
      c.check(*pid, *out);
    }
  }
}

TEST(PosixStart, AFailedStartIsAnErrorAndLeavesNoZombie) {
  const fs::path dir = fakes::scratch("process_start_failures");
  fakes::spit(dir / "not-executable", "#!/bin/sh\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  ::close(fds[0]);
  const int closed_fd = fds[0];
  struct Case {
    const char* what;
    fs::path program;
    StartOptions options;
    int error;
  };
  const Case cases[] = {
      {"missing program", dir / "missing", {}, ENOENT},
      {"not executable", dir / "not-executable", {}, EACCES},
      {"missing working folder", "/bin/true", {.working_folder = dir / "missing"}, ENOENT},
      {"closed descriptor", "/bin/true", {.moves = {{closed_fd, 3}}}, EBADF},
      {"descriptor out of range", "/bin/true", {.moves = {{1 << 30, 3}}}, EBADF},
  };
  const auto before = zombie_children();
  for (const bool tied : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tied ? " (ends with its starter)" : ""));
      StartOptions options = c.options;
      options.ends_with_starter = tied;
      const auto pid = start(c.program, {}, options);
      ASSERT_FALSE(pid) << "started as " << *pid;
      EXPECT_EQ(pid.error().error, c.error) << pid.error().step;
      EXPECT_STREQ(pid.error().step, tied ? "execve" : "posix_spawn");
    }
  }
  // A zombie of another test ends when its own reaper gets to it.
  EXPECT_TRUE(fakes::eventually(
      [&] {
        const auto now = zombie_children();
        return std::ranges::includes(before, now);
      },
      60s));
}

TEST(PosixStart, AChildThatEndsWithItsStarterIsKilledWhenTheStartingThreadEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipeEnd read_end(fds[0]), write_end(fds[1]);
  // The child waits for a line on its standard input, which only this test holds open.
  std::expected<pid_t, StartFailure> pid;
  std::thread([&] {
    pid = start("/bin/sh", {"-c", "read line"}, {.moves = {{fds[0], 0}}, .ends_with_starter = true});
  }).join();
  ASSERT_TRUE(pid) << pid.error().step << ": " << pid.error().error;
  const auto status = wait_status(*pid, 30s);
  ASSERT_TRUE(status) << "the child outlived the thread that started it";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

}  // namespace
}  // namespace vdesk::platform::posix
#endif

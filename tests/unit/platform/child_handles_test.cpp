// Every way this program starts a child passes it the handles meant for it
// and no other: a child holding an unrelated pipe of this process open would
// keep that pipe's reader from ever seeing its end.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_support.h"
#include "platform/child_process.h"
#include "platform/job.h"
#include "platform/process_start.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child: this test program, which ends with 6 once `go` exists.
std::vector<std::string> child_arguments(const fs::path& go) { return {"--elevated-helper-wait", path_to_utf8(go)}; }

// This process's environment as "NAME=value" entries.
std::vector<std::string> entries() {
  std::vector<std::string> out;
  for (const auto& [name, value] : environment()) out.push_back(name + "=" + value);
  return out;
}

// Whether the pipe's writers are all closed, as its reader sees it.
bool writers_gone(HANDLE read_end) {
  DWORD available = 0;
  return !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

TEST(ChildHandles, NoStartPassesOnAnUnrelatedInheritableHandle) {
  const auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  const fs::path dir = fakes::scratch("child_handles");

  // Starts the child and gives back a wait for its exit code.
  using Wait = std::function<std::optional<std::uint32_t>()>;
  struct Case {
    const char* how;
    std::function<std::expected<Wait, std::string>(const fs::path& go)> start;
  };
  const Case cases[] = {
      {"start_process",
       [&](const fs::path& go) -> std::expected<Wait, std::string> {
         auto p = start_process(*exe, child_arguments(go), dir);
         if (!p) return std::unexpected(p.error());
         return [p = std::shared_ptr<StartedProcess>(std::move(*p))] { return p->wait(60s); };
       }},
      {"job spawn",
       [&](const fs::path& go) -> std::expected<Wait, std::string> {
         auto job = create_kill_on_close_job();
         if (!job) return std::unexpected(job.error());
         auto p = std::move(**job).spawn({*exe, child_arguments(go), dir, entries(), dir / "job.log"});
         if (!p) return std::unexpected(p.error());
         return [p = std::shared_ptr<JobProcess>(std::move(*p))] { return p->wait(60s); };
       }},
      {"start_with_output_files",
       [&](const fs::path& go) -> std::expected<Wait, std::string> {
         auto c =
             start_with_output_files({*exe, child_arguments(go), dir, entries(), dir / "out.txt", dir / "err.txt"});
         if (!c) return std::unexpected(c.error());
         return [c = std::make_shared<ChildHandle>(std::move(*c))]() -> std::optional<std::uint32_t> {
           auto code = c->wait();
           return code ? std::optional(*code) : std::nullopt;
         };
       }},
      {"start_piped",
       [&](const fs::path& go) -> std::expected<Wait, std::string> {
         auto c = start_piped(*exe, child_arguments(go));
         if (!c) return std::unexpected(c.error());
         return [c = std::make_shared<PipedChild>(std::move(*c))]() -> std::optional<std::uint32_t> {
           auto code = c->process.wait();
           return code ? std::optional(*code) : std::nullopt;
         };
       }},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    const fs::path go = dir / ("go-" + std::to_string(n++));
    auto wait = c.start(go);
    CloseHandle(write_end);
    const bool passed_on = !writers_gone(read_end);
    fakes::spit(go, "");
    if (wait) {
      EXPECT_EQ((*wait)(), std::optional<std::uint32_t>(6));
    } else {
      ADD_FAILURE() << wait.error();
    }
    CloseHandle(read_end);
    EXPECT_FALSE(passed_on);
  }
}

}  // namespace
}  // namespace vdesk::platform
#endif

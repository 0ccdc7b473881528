#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/open_url.h"
#include "platform/posix/process_posix.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform {

std::expected<void, std::string> open_url(std::string_view url) {
  const std::string target(url);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be started; what xdg-open does
  // next (it may wait on the browser) is not ours to wait for.
  const posix::SpawnAttributes attr;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, attr.get(), argv, environ);
  if (rc != 0) return std::unexpected(error_text(std::error_code(rc, std::generic_category())));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vdesk::platform

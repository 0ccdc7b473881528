/*
 * Finds programs on PATH and runs one while capturing its output. system_program_path tries PATH
 * entries from left to right and returns the first absolute entry that holds an executable regular
 * file. run_captured spawns the program with stdin on /dev/null and stdout and stderr on two
 * pipes. It drains both pipes with poll until each reaches end of file and only then reaps the
 * child, so a child blocked on a full pipe cannot stall the wait.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/system.h"
#include "platform/system_programs.h"

extern char** environ;

namespace vdesk::platform {

std::optional<std::filesystem::path> system_program_path(std::string_view name) {
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current folder: never search that.
    if (!dir.empty() && dir.front() == '/') {
      // Only absolute entries are tried. For example, PATH "bin:/usr/bin" tries only
      // /usr/bin/name.
      const std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the descriptors 1 and 2 that the file
  // actions make, not the original ends.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error_text());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const auto text = last_error_text();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(text);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  const std::string exe = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent closes its write ends right after the spawn; while it still held them, the reads
  // below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (err != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(error_text(std::error_code(err, std::generic_category())));
  }

  CapturedRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A read of 0 (end of file) or an error other than EINTR closes that pipe. An interrupted
      // read is retried on the next poll round.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its own code; a signal gives 128 plus its number, so SIGKILL (9) gives
  // 137. In any other case, exit_code keeps the value it already had.
  if (WIFEXITED(status))
    run.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    run.exit_code = static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return run;
}

}  // namespace vdesk::platform

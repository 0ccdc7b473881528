/*
 * POSIX side of child processes: it finds programs on PATH, starts children through posix::start
 * with their standard streams moved onto pipes or files, and waits for or reaps them. PipeEnd
 * wraps a file descriptor for blocking reads, full writes and polled reads. ChildHandle holds a
 * pid until a wait or poll collects its status; after that it holds kNone. An exit code is the
 * exit status, or 128 plus the signal number for a child killed by a signal. System failures come
 * back as the system's error text.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "platform/child_process.h"
#include "platform/posix/process_posix.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

// Wraps an errno value as a generic-category code, so error_text can give the system's message for
// it.
std::string errno_text(int e) { return error_text(std::error_code(e, std::generic_category())); }

// The child's pid, or the system's text of what failed.
std::expected<pid_t, std::string> start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                        const posix::StartOptions& options) {
  const auto pid = posix::start(program, arguments, options);
  // posix::start reports failure as an errno value in .error, which is turned into text here.
  if (!pid) return std::unexpected(errno_text(pid.error().error));
  return *pid;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // Needs a regular file that may be executed; a directory with search permission would pass
  // access(X_OK) on its own.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// Searches the PATH entries in order and returns the first executable match. Example: for
// "/usr/bin::bin:/bin" it checks /usr/bin, skips the empty entry and "bin", then checks /bin. With
// PATH unset or empty, or with no match, the error is ENOENT's text.
std::expected<std::filesystem::path, std::string> system_program(std::string_view name) {
  const auto path_var = get_env("PATH");
  std::string_view rest = path_var ? std::string_view(*path_var) : std::string_view();
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    // The last entry has no colon after it, so nothing is left to search.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Only absolute entries: an empty or relative one would mean the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    const auto candidate = path_from_utf8(dir) / path_from_utf8(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::unexpected(errno_text(ENOENT));
}

// Retries when a signal interrupts the read. Returns 0 at end of file, otherwise the number of
// bytes read.
std::expected<std::size_t, std::string> PipeEnd::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

std::expected<void, std::string> PipeEnd::write_all(std::string_view bytes) {
  // SIGPIPE is held back on this thread, so a reader that has gone away
  // shows as EPIPE; a signal raised meanwhile is taken off before unblocking.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The earlier mask is saved so it can be put back once writing ends.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int failure = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    // A short write leaves the rest for the next pass, so every byte is written or an error stops
    // the loop.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure == EPIPE) {
    const timespec zero{};
    // With a zero timeout, sigtimedwait returns at once, so the loop stops as soon as no SIGPIPE
    // is pending.
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure) return std::unexpected(errno_text(failure));
  return {};
}

// Waits up to `wait` for input, then does one read of at most 64 KiB and appends it to `out`. A
// timeout or an interrupted poll gives Idle; a poll error, end of file or read error gives End.
PipeEnd::ReadStatus PipeEnd::read_some(std::string& out, std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(native_), POLLIN, 0};
  // A negative wait makes poll block until the descriptor is ready.
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return ReadStatus::Idle;
  if (ready < 0) return ReadStatus::End;
  char buf[65536];
  const ssize_t n = ::read(static_cast<int>(native_), buf, sizeof buf);
  // EAGAIN only comes from a non-blocking descriptor with nothing to read yet, so it is treated
  // like a timeout.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadStatus::Idle;
  if (n <= 0) return ReadStatus::End;
  out.append(buf, static_cast<std::size_t>(n));
  return ReadStatus::Data;
}

// A second call finds kClosed and does nothing.
void PipeEnd::close() {
  if (native_ != kClosed) ::close(static_cast<int>(native_));
  native_ = kClosed;
}

ChildHandle::~ChildHandle() {
  if (native_ == kNone) return;
  // Nobody waits for it any more: reap it when it ends so it leaves no zombie.
  posix::reap_when_ended(static_cast<pid_t>(native_));
}

// Blocks until the child ends and retries on EINTR. A second wait fails with "no process to wait
// for".
std::expected<std::uint32_t, std::string> ChildHandle::wait() {
  if (native_ == kNone) return std::unexpected(std::string("no process to wait for"));
  const pid_t pid = static_cast<pid_t>(native_);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  // Cleared so the destructor does not try to reap a pid that has already been collected.
  native_ = kNone;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A child ended by signal 9 gives 137.
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(status);
}

// A non-blocking check: an empty optional means the child is still running. Once its status is
// collected, the handle holds kNone, as after wait.
std::expected<std::optional<std::uint32_t>, std::string> ChildHandle::poll() {
  if (native_ == kNone) return std::unexpected(std::string("no process to wait for"));
  int status = 0;
  pid_t r;
  do r = ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_text(errno));
  if (r == 0) return std::optional<std::uint32_t>();
  native_ = kNone;
  if (WIFEXITED(status)) return std::optional<std::uint32_t>(WEXITSTATUS(status));
  return std::optional<std::uint32_t>(128 + WTERMSIG(status));
}

// SIGKILL cannot be caught, so the following wait returns; its result is dropped.
void ChildHandle::kill_and_wait() {
  if (native_ == kNone) return;
  ::kill(static_cast<pid_t>(native_), SIGKILL);
  (void)wait();
}

ChildJob::~ChildJob() = default;  // POSIX children hold no job

// Makes three close-on-exec pipes and moves their child ends onto descriptors 0, 1 and 2 of the
// child. The parent keeps the write end of stdin and the read ends of stdout and stderr.
std::expected<PipedChild, std::string> start_piped(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments, ChildTie tie) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  PipeEnd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  PipeEnd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  PipeEnd err_read(err[0]), err_write(err[1]);

  const auto pid =
      start(program, arguments,
            {.moves = {{in[0], 0}, {out[1], 1}, {err[1], 2}}, .ends_with_starter = tie == ChildTie::EndsWithParent});
  if (!pid) return std::unexpected(pid.error());

  // On POSIX, ChildJob holds nothing; it only fills the PipedChild.
  return PipedChild{ChildHandle(*pid), std::move(in_write), std::move(out_read), std::move(err_read), ChildJob()};
}

// The child shares this process's standard streams. The call blocks until the child ends and
// returns the exit code that wait decodes.
std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments, ChildTie tie) {
  const auto pid = start(program, arguments, {.ends_with_starter = tie == ChildTie::EndsWithParent});
  if (!pid) return std::unexpected(pid.error());
  return ChildHandle(*pid).wait();
}

// Both files are created or truncated with mode 0600 before the child starts, then moved onto its
// stdout and stderr. The working folder and environment are passed to posix::start.
std::expected<ChildHandle, std::string> start_with_output_files(const FileOutputRun& run) {
  const int out = ::open(run.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(errno_text(errno));
  PipeEnd out_guard(out);
  const int err = ::open(run.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // On this return the output file has already been created or truncated.
  if (err < 0) return std::unexpected(errno_text(errno));
  PipeEnd err_guard(err);

  const auto pid =
      start(run.program, run.arguments,
            {.moves = {{out, 1}, {err, 2}}, .working_folder = run.working_folder, .environment = run.environment});
  if (!pid) return std::unexpected(pid.error());
  return ChildHandle(*pid);
}

}  // namespace vdesk::platform

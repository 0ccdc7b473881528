#include "gui/shell/win32/single_instance_win32.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "common/detached_thread.h"
#include "gui/shell/handover.h"
#include "platform/win32/wide.h"

namespace vdesk::shell::win32 {
namespace {

constexpr DWORD kMaxHandover = 1 << 20;
constexpr auto kHandoverWait = std::chrono::seconds(5);

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle = nullptr) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

std::wstring pipe_name(const std::wstring& scope) { return L"\\\\.\\pipe\\" + scope; }
// The session's namespace: one shell per user and log-on session.
std::wstring mutex_name(const std::wstring& scope) { return L"Local\\" + scope; }

// The SID of the user a process runs as, as text ("S-1-5-21-..."), or nullopt.
std::optional<std::string> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  auto sid = platform::from_wide(text);
  LocalFree(text);
  return sid;
}

std::optional<std::string> token_user_sid() { return process_user_sid(GetCurrentProcess()); }

std::string user_sid() { return token_user_sid().value_or("unknown-user"); }

// Any account may create a pipe of this name first: the arguments go only to
// a process of this user.
bool served_by_this_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.h) return false;
  const auto theirs = process_user_sid(process.h);
  return theirs && theirs == token_user_sid();
}

// The pipe admits this user and the system, and no one else: another
// account could otherwise hold its one instance and stall a hand-over.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PipeSecurity() = default;
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
  bool make(const std::string& sid) {
    // Protected: nothing is inherited from elsewhere.
    const auto sddl = platform::to_wide("D:P(A;;GA;;;" + sid + ")(A;;GA;;;SY)");
    return sddl &&
           ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor, nullptr);
  }
};

HANDLE create_pipe(const std::wstring& name, bool first, const PipeSecurity& security) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = security.descriptor;
  // Remote clients are refused outright.
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                          kMaxHandover, 0, &attributes);
}

bool read_message(HANDLE pipe, std::string& out) {
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    const BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &n, nullptr);
    if (out.size() + n > kMaxHandover) return false;
    out.append(buffer, n);
    if (ok) return true;
    if (GetLastError() != ERROR_MORE_DATA) return false;
  }
}

// True once the running instance has acknowledged.
bool hand_over(const std::wstring& name, const std::string& message) {
  const auto until = std::chrono::steady_clock::now() + kHandoverWait;
  // The first instance may hold the mutex a moment before its pipe exists,
  // and the pipe has one instance: wait for it to be free.
  for (;;) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe.h) {
      if (!served_by_this_user(pipe.h)) return false;
      DWORD mode = PIPE_READMODE_MESSAGE;
      DWORD written = 0;
      std::string ack;
      return SetNamedPipeHandleState(pipe.h, &mode, nullptr, nullptr) &&
             WriteFile(pipe.h, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
             written == message.size() && read_message(pipe.h, ack) && ack == "1";
    }
    const DWORD error = GetLastError();
    if (std::chrono::steady_clock::now() > until) return false;
    if (error == ERROR_PIPE_BUSY)
      WaitNamedPipeW(name.c_str(), 200);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

struct SingleInstanceGuard::State {
  Handle mutex;
  std::wstring pipe;
  PipeSecurity security;
  std::atomic<bool> stopping{false};
};

std::string single_instance_scope(std::string_view identifier) { return std::string(identifier) + "-" + user_sid(); }

SingleInstanceGuard::~SingleInstanceGuard() {
  if (!state_) return;
  state_->stopping = true;
  // Wakes the listener out of its wait for a client.
  Handle wake(CreateFileW(state_->pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

std::pair<SingleInstanceGuard::Outcome, std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::claim(
    const std::string& scope, const std::vector<std::string>& args, const std::string& cwd, Handler handler) {
  const std::wstring wide_scope = platform::to_wide(scope).value_or(L"varnimoth-desktop");
  auto state = std::make_shared<State>();
  state->pipe = pipe_name(wide_scope);
  state->mutex.h = CreateMutexW(nullptr, TRUE, mutex_name(wide_scope).c_str());
  const bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  if (!state->mutex.h) return {Outcome::first, nullptr};
  if (exists) {
    if (hand_over(state->pipe, encode_handover({args, cwd}))) return {Outcome::handed_over, nullptr};
    // The holder does not answer as we do: run without a guard rather than not at all.
    return {Outcome::first, nullptr};
  }
  // Without its own access list the pipe is not made at all: the shell runs
  // without a guard rather than listen to other accounts.
  const auto sid = token_user_sid();
  if (!sid || !state->security.make(*sid)) return {Outcome::first, nullptr};
  HANDLE first = create_pipe(state->pipe, true, state->security);
  if (first == INVALID_HANDLE_VALUE) return {Outcome::first, nullptr};

  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
  guard->state_ = state;
  start_detached([state, pipe = first, handler = std::move(handler)]() mutable {
    for (;;) {
      Handle conn(pipe);
      const bool connected = ConnectNamedPipe(conn.h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (state->stopping) return;
      std::string message;
      if (connected && read_message(conn.h, message)) {
        DWORD written = 0;
        WriteFile(conn.h, "1", 1, &written, nullptr);
        FlushFileBuffers(conn.h);
        auto [a, c] = decode_handover(message);
        if (handler) handler(std::move(a), std::move(c));
      }
      DisconnectNamedPipe(conn.h);
      // One instance at a time: the old one goes before the next is made.
      CloseHandle(conn.h);
      conn.h = nullptr;
      pipe = create_pipe(state->pipe, false, state->security);
      if (pipe == INVALID_HANDLE_VALUE) return;
    }
  });
  return {Outcome::first, std::move(guard)};
}

}  // namespace vdesk::shell::win32

/*
 * Finds and stops processes by where their program files live. processes_running_from turns each
 * place into an absolute, upper-cased root with no trailing backslash. It then walks a snapshot of
 * the processes and keeps each pid whose image path is that root or lies inside it.
 * ask_process_to_exit is the request to end such a process, and terminate_pid is the forced end.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "platform/running_programs.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// File names compare without regard to case, as the file system does.
std::wstring folded(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

std::wstring image_of(DWORD pid) {
  // If the process has ended or refuses the query, there is no handle, and the empty path returned
  // is skipped by the caller.
  Handle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.h) return {};
  // 32768 characters holds the longest Windows path. size goes in as the buffer's capacity and
  // comes back as the length written.
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.h, 0, buffer.data(), &size)) return {};
  buffer.resize(size);
  return buffer;
}

}  // namespace

std::vector<std::uint32_t> processes_running_from(const std::vector<fs::path>& places) {
  std::vector<std::uint32_t> out;
  std::vector<std::wstring> roots;
  for (const auto& place : places) {
    std::error_code ec;
    auto root = folded(fs::absolute(place, ec).lexically_normal().wstring());
    while (!root.empty() && root.back() == L'\\') root.pop_back();
    if (!ec && !root.empty()) roots.push_back(std::move(root));
  }
  if (roots.empty()) return out;
  Handle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snapshot.h == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry)) {
    // Pid 0 is the idle process, and this process is never reported.
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
    const auto image = image_of(entry.th32ProcessID);
    if (image.empty()) continue;
    const auto file = folded(fs::path(image).lexically_normal().wstring());
    const auto at_or_inside = [&file](const std::wstring& root) {
      // For example, root "C:\APP" matches "C:\APP\BIN\X.EXE" but not "C:\APPS\X.EXE", where the
      // character after the root is 'S'.
      return file == root || (file.size() > root.size() && file.starts_with(root) && file[root.size()] == L'\\');
    };
    if (std::any_of(roots.begin(), roots.end(), at_or_inside)) out.push_back(entry.th32ProcessID);
  }
  return out;
}

void ask_process_to_exit(std::uint32_t pid) {
  Handle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)};
  if (snapshot.h == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  // A thread without a message queue refuses the message; that is no error here.
  for (BOOL more = Thread32First(snapshot.h, &entry); more; more = Thread32Next(snapshot.h, &entry))
    if (entry.th32OwnerProcessID == pid) PostThreadMessageW(entry.th32ThreadID, WM_QUIT, 0, 0);
}

std::error_code terminate_pid(std::uint32_t pid) {
  // SYNCHRONIZE allows the wait below, which lets a process that ended on its own count as
  // terminated.
  Handle process{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)};
  if (!process.h) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return {};  // no such process any more
    return {static_cast<int>(error), std::system_category()};
  }
  if (!TerminateProcess(process.h, 1) && WaitForSingleObject(process.h, 0) != WAIT_OBJECT_0)
    return {static_cast<int>(GetLastError()), std::system_category()};
  return {};
}

}  // namespace vdesk::platform

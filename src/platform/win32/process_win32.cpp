/*
 * Builds and runs the one CreateProcessW of the program. start_win32_process quotes the program
 * and its arguments into one command line and narrows inheritance to the given standard handles
 * through an attribute list. When a job is named, it starts the child suspended, adds it to the
 * job and only then lets it run. InheritList owns the attribute list, and inheritable filters the
 * handles that go into it.
 */
#include "platform/win32/process_win32.h"

#include <algorithm>

#include "common/text.h"
#include "platform/elevate.h"
#include "platform/job.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW of 64-bit Windows");

// An attribute list naming the only handles the new child inherits.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  // The first call only reports the size needed and is expected to fail. list_ is set only after a
  // successful initialisation, so the destructor never deletes a list that was never initialised.
  bool build(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The handle list refuses a handle twice, one that is not inheritable, and
// the console pseudo-handles of older Windows (low two bits set), which the
// console passes on by itself.
std::vector<HANDLE> inheritable(std::initializer_list<HANDLE> handles) {
  std::vector<HANDLE> out;
  for (HANDLE h : handles) {
    if (!h || h == INVALID_HANDLE_VALUE) continue;
    if ((reinterpret_cast<ULONG_PTR>(h) & 3) == 3 && GetFileType(h) == FILE_TYPE_CHAR) continue;
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags) || !(flags & HANDLE_FLAG_INHERIT)) continue;
    // If output and error are one handle, the result has one entry, which still serves as both
    // standard handles.
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

std::unexpected<Win32StartFailure> failure(const char* api, DWORD code) {
  return std::unexpected(Win32StartFailure{api, code});
}

}  // namespace

DWORD wait_ms(std::chrono::milliseconds timeout) {
  // For example, -5 ms waits 0 ms, and 5,000,000,000 ms waits 4,294,967,294 ms.
  return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0xFFFFFFFELL));
}

Win32Start inheriting_start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            HANDLE job) {
  // A process with no standard handle here gets null, and inheritable drops it.
  return {.program = program,
          .arguments = arguments,
          .standard_handles = true,
          .input = GetStdHandle(STD_INPUT_HANDLE),
          .output = GetStdHandle(STD_OUTPUT_HANDLE),
          .error = GetStdHandle(STD_ERROR_HANDLE),
          .job = job};
}

std::string Win32StartFailure::text() const { return api + " failed: Win32 error " + std::to_string(code); }

std::expected<Win32Started, Win32StartFailure> start_win32_process(const Win32Start& start) {
  std::string line = quote_windows_arg(path_to_utf8(start.program));
  for (const auto& a : start.arguments) line += " " + quote_windows_arg(a);
  // With refuse_invalid_text set, invalid UTF-8 makes to_wide fail; otherwise utf8_lossy mends the
  // text first.
  auto command = to_wide(start.refuse_invalid_text ? line : utf8_lossy(line));
  if (!command) return failure("", ERROR_NO_UNICODE_TRANSLATION);

  // Declared before list, so it is destroyed after it: the attribute list points into this
  // vector's data until then.
  std::vector<HANDLE> inherit;
  if (start.standard_handles) inherit = inheritable({start.input, start.output, start.error});
  InheritList list;
  if (!inherit.empty() && !list.build(inherit)) return failure("UpdateProcThreadAttribute", GetLastError());

  STARTUPINFOEXW si{};
  // This is the plain size, unless an attribute list is added below, which needs the extended
  // size.
  si.StartupInfo.cb = sizeof si.StartupInfo;
  if (start.standard_handles) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = start.input;
    si.StartupInfo.hStdOutput = start.output;
    si.StartupInfo.hStdError = start.error;
  }
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (!inherit.empty()) {
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (start.job) flags |= CREATE_SUSPENDED;  // runs nothing outside its job

  std::u16string env;
  if (start.environment) env = environment_block(*start.environment);
  const std::wstring program = start.program.wstring();
  const std::wstring folder = start.working_folder.wstring();
  PROCESS_INFORMATION pi{};
  // The command line is passed as a mutable buffer because CreateProcessW may write into it.
  // Handles are inherited only when the list names some.
  if (!CreateProcessW(program.c_str(), command->data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                      start.environment ? const_cast<char16_t*>(env.c_str()) : nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi))
    return failure("CreateProcessW", GetLastError());

  // Until ResumeThread the child has run nothing, so a failed join or resume ends it before it
  // runs any code outside the job.
  if (start.job) {
    const char* failed = nullptr;
    if (!AssignProcessToJobObject(start.job, pi.hProcess))
      failed = "AssignProcessToJobObject";
    else if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1))
      failed = "ResumeThread";
    if (failed) {
      const DWORD code = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return failure(failed, code);
    }
  }
  // The thread handle is never needed, so only the process handle goes to the caller.
  CloseHandle(pi.hThread);
  return Win32Started{pi.hProcess, pi.dwProcessId};
}

}  // namespace vdesk::platform

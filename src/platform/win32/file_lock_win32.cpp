#include <windows.h>

#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace vdesk::platform {
namespace {

class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(HANDLE h) : h_(h) {}
  ~Win32FileLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

std::expected<std::unique_ptr<FileLock>, std::string> try_lock_file(const std::filesystem::path& path) {
  // Opened unshared and not inheritable: the open handle is the lock.
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return nullptr;
    return std::unexpected(os_error_text(err));
  }
  return std::make_unique<Win32FileLock>(h);
}

}  // namespace vdesk::platform

/*
 * Uses a file opened with no sharing as a lock between processes: while a Win32FileLock holds the
 * handle no other open succeeds, and destroying the lock releases it. Its content and write
 * methods read and replace the whole file through that same handle.
 */
#include <windows.h>

#include <string>

#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace vdesk::platform {
namespace {

class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(HANDLE h) : h_(h) {}
  ~Win32FileLock() override { CloseHandle(h_); }

  std::expected<std::string, std::string> content() const override {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h_, start, nullptr, FILE_BEGIN)) return std::unexpected(last_error_text());
    std::string out;
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h_, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(last_error_text());
      if (n == 0) return out;
      out.append(buffer, n);
    }
  }

  std::error_code write(std::string_view text) override {
    const auto failed = [] { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); };
    LARGE_INTEGER start{};
    // Truncating at the start empties the file first, so a shorter text leaves no old tail:
    // "12345" followed by "ab" gives "ab".
    if (!SetFilePointerEx(h_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) return failed();
    for (std::size_t done = 0; done < text.size();) {
      DWORD n = 0;
      if (!WriteFile(h_, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) return failed();
      done += n;
    }
    return {};
  }

 private:
  HANDLE h_;
};

}  // namespace

// OPEN_ALWAYS creates the lock file when it is missing, so only a held file or a system error
// keeps the lock from being taken.
std::expected<std::unique_ptr<FileLock>, std::string> try_lock_file(const std::filesystem::path& path) {
  // Opened unshared and not inheritable: the open handle is the lock.
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A sharing violation means another handle holds the file; that is success with a null lock,
    // not an error.
    if (err == ERROR_SHARING_VIOLATION) return nullptr;
    return std::unexpected(os_error_text(err));
  }
  return std::make_unique<Win32FileLock>(h);
}

}  // namespace vdesk::platform

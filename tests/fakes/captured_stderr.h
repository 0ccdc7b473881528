// This process's standard error sent to a file for a scope, so a test can
// read what code run in-process printed there as a separate process's
// output would be read. One at a time.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/files.h"

namespace vdesk::fakes {

class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
#ifdef _WIN32
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    into_ = CreateFileW(file_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (into_ != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, into_);
#else
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
#endif
  }
  ~CapturedStderr() {
    std::fflush(stderr);
#ifdef _WIN32
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    if (into_ != INVALID_HANDLE_VALUE) CloseHandle(into_);
#else
    ::dup2(saved_, 2);
    ::close(saved_);
#endif
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written so far.
  std::string text() const { return platform::read_file(file_).value_or(""); }

 private:
  std::filesystem::path file_;
#ifdef _WIN32
  HANDLE saved_ = nullptr;
  HANDLE into_ = INVALID_HANDLE_VALUE;
#else
  int saved_ = -1;
#endif
};

}  // namespace vdesk::fakes

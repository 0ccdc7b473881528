// This process's standard error (or output) sent to a file for a scope, so a
// test can read what code run in-process printed there as a separate
// process's output would be read. One at a time per stream.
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

enum class Stream { output, error };

class CapturedStream {
 public:
  CapturedStream(Stream which, std::filesystem::path file) : which_(which), file_(std::move(file)) {
    flush();
#ifdef _WIN32
    saved_ = GetStdHandle(handle_id());
    into_ = CreateFileW(file_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (into_ != INVALID_HANDLE_VALUE) SetStdHandle(handle_id(), into_);
#else
    saved_ = ::dup(fd());
    const int into = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (into >= 0) {
      ::dup2(into, fd());
      ::close(into);
    }
#endif
  }
  ~CapturedStream() {
    flush();
#ifdef _WIN32
    SetStdHandle(handle_id(), saved_);
    if (into_ != INVALID_HANDLE_VALUE) CloseHandle(into_);
#else
    ::dup2(saved_, fd());
    ::close(saved_);
#endif
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Everything written so far.
  std::string text() const { return platform::read_file(file_, platform::kAnyFileSize).value_or(""); }

 private:
  void flush() const { std::fflush(which_ == Stream::output ? stdout : stderr); }
#ifdef _WIN32
  DWORD handle_id() const { return which_ == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }
  HANDLE saved_ = nullptr;
  HANDLE into_ = INVALID_HANDLE_VALUE;
#else
  int fd() const { return which_ == Stream::output ? 1 : 2; }
  int saved_ = -1;
#endif
  Stream which_;
  std::filesystem::path file_;
};

class CapturedStderr : public CapturedStream {
 public:
  explicit CapturedStderr(std::filesystem::path file) : CapturedStream(Stream::error, std::move(file)) {}
};

}  // namespace vdesk::fakes

// The one CreateProcessW of this program and the one wait clamp: every Win32
// backend that starts or waits for a process goes through these.
#pragma once
#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vdesk::platform {

// A time for WaitForSingleObject: a negative one waits not at all, and a
// longer one is cut just below INFINITE (0xFFFFFFFF), which would never end.
DWORD wait_ms(std::chrono::milliseconds timeout);

struct Win32Start {
  std::filesystem::path program{};  // started as named, never searched for
  std::vector<std::string> arguments{};
  std::filesystem::path working_folder{};                 // empty: this process's
  std::optional<std::vector<std::string>> environment{};  // "NAME=value"; none: this process's
  // Whether the child gets the three handles below as its standard handles
  // (a null one: none). Of them, the inheritable ones and no other handle
  // reach the child, so a child started at the same time on another thread
  // never holds this one's pipes or files open.
  bool standard_handles = false;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // Non-null: the child joins this job before its first instruction; a child
  // that cannot join is ended.
  HANDLE job = nullptr;
  // Invalid UTF-8 in the command line is refused rather than mended to U+FFFD.
  bool refuse_invalid_text = false;
};

// A start whose child gets this process's standard handles, in `job` (or none).
Win32Start inheriting_start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            HANDLE job);

struct Win32Started {
  HANDLE process;  // owned by the caller; the thread handle is already closed
  DWORD pid;
};

// The call that failed and the system's error code. `api` is empty for a
// command line refused as not valid UTF-8 (code ERROR_NO_UNICODE_TRANSLATION).
struct Win32StartFailure {
  std::string api;
  DWORD code = 0;
  // "CreateProcessW failed: Win32 error 2".
  std::string text() const;
};

// Quotes the command line, builds the environment block, limits inheritance
// to the standard handles given and creates the process without a console
// window; nothing is left running on failure.
std::expected<Win32Started, Win32StartFailure> start_win32_process(const Win32Start& start);

}  // namespace vdesk::platform

#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace vdesk::fakes {

namespace fs = std::filesystem;

namespace {

// Absolute in the target's own form: under Wine the runner's
// "/home/user/project/..." becomes "Z:/home/user/project/...", which Windows
// code takes for a full path.
fs::path scratch_root() {
  if (const auto root = platform::get_env("VDESK_TEST_SCRATCH")) return fs::absolute(platform::path_from_utf8(*root));
  return fs::temp_directory_path();
}

}  // namespace

fs::path scratch(std::string_view name) {
  const auto dir = scratch_root() / platform::path_from_utf8(name);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& path) {
  return platform::read_file(path, platform::kAnyFileSize).value_or(std::string());
}

void spit(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const auto ec = platform::write_file(path, bytes);
  EXPECT_FALSE(ec) << "cannot write " << platform::path_to_utf8(path) << ": " << ec.message();
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = platform::Sha256::create().value();
  digest.update(bytes.data(), bytes.size());
  return platform::to_hex(digest.finish().value());
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Both the C runtime's copy (getenv) and the system's block (children,
  // GetEnvironmentVariableW), the system's last: the runtime passes its own
  // change on to the block, and its narrow form would pass UTF-8 on as text
  // of the ANSI code page.
  const std::wstring wide_name(name.begin(), name.end());
  const auto wide_value = value ? platform::path_from_utf8(*value).wstring() : std::wstring();
  _wputenv_s(wide_name.c_str(), value ? wide_value.c_str() : L"");
  SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(platform::get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

void place_fake_system_program(const fs::path& fake, const std::string& name) {
#ifdef _WIN32
  const auto wanted = platform::read_file(fake, platform::kAnyFileSize);
  ASSERT_TRUE(wanted.has_value()) << "fake not built: " << platform::path_to_utf8(fake);
  const auto target = platform::system_program(name);
  ASSERT_TRUE(target.has_value()) << target.error();
  if (platform::read_file(*target, platform::kAnyFileSize).value_or(std::string()) != *wanted) {
    const auto written = platform::write_file_atomically(*target, *wanted);
    // Another test program may have put the same file there meanwhile.
    ASSERT_TRUE(written || platform::read_file(*target, platform::kAnyFileSize).value_or(std::string()) == *wanted)
        << "cannot place the fake " << name << ": " << written.error();
  }
  // Wine prefers its own built-in program; the copy must win (the test
  // prefix's registry, read at each process start).
  const wchar_t native[] = L"native";
  const std::wstring module(name.begin(), name.end());
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", module.c_str(), REG_SZ, native, sizeof native);
#else
  ASSERT_TRUE(fs::exists(fake)) << "fake not built: " << fake.string();
  const auto folder = scratch_root() / "system-programs";
  fs::create_directories(folder);
  std::error_code ec;
  fs::remove(folder / name, ec);
  fs::create_symlink(fs::absolute(fake), folder / name);
  const std::string path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  const std::string first = folder.string() + ":";
  if (!path.starts_with(first)) set_env("PATH", first + path);
#endif
}

}  // namespace vdesk::fakes

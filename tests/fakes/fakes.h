// Test-side access to the built fakes (tests/fakes): where they are, connector
// variants with their own configuration, the fake schtasks put in place, the
// calls a fake logged, and environment changes for the test process.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "fakes/fake_support.h"

namespace vdesk::fakes {

inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::wstring n(name.begin(), name.end());
  const auto v = value ? platform::path_from_utf8(*value).wstring() : std::wstring();
  SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

// Sets a variable for the scope and restores its old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(env(name_)) {
    set_env(name_, value);
  }
  ~ScopedEnv() { set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path fakes_dir() {
  const auto dir = env("VDESK_FAKES_DIR");
  if (!dir) ADD_FAILURE() << "VDESK_FAKES_DIR is not set";
  return from_utf8(dir.value_or("."));
}

inline std::filesystem::path fake_connector() { return fakes_dir() / "connector" / "varnimoth.exe"; }
// A fake in fakes/bin by its file name ("schtasks.exe").
inline std::filesystem::path fake_program(const std::string& name) { return fakes_dir() / "bin" / name; }

// A fresh, empty folder under the test's scratch folder.
inline std::filesystem::path scratch(const std::string& name) {
  const auto root = from_utf8(env("VDESK_TEST_SCRATCH").value_or(utf8(std::filesystem::temp_directory_path())));
  const auto dir = root / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// Copies the fake connector to `folder`/`file_name` with `config` appended:
// {"buildId", "version": {...}, "inspect": {...}, "run": {...}} (see
// fake_connector.cpp for the keys).
inline std::filesystem::path make_connector(const std::filesystem::path& folder, const nlohmann::json& config,
                                            const std::string& file_name = "varnimoth.exe") {
  std::filesystem::create_directories(folder);
  const auto dest = folder / file_name;
  auto bytes = platform::read_file(fake_connector());
  if (!bytes) {
    ADD_FAILURE() << "fake connector not built: " << utf8(fake_connector());
    return dest;
  }
  *bytes += kConfigMarker;
  *bytes += config.dump();
  EXPECT_FALSE(platform::write_file(dest, *bytes));
  std::filesystem::permissions(dest, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return dest;
}

// The JSON lines a fake appended to a log file. Only whole lines count: a
// fake may be writing the last one while it is read.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  const auto bytes = platform::read_file(path);
  if (!bytes) return lines;
  std::size_t start = 0;
  for (auto end = bytes->find('\n'); end != std::string::npos; start = end + 1, end = bytes->find('\n', start)) {
    if (end == start) continue;
    auto line = nlohmann::json::parse(bytes->substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) lines.push_back(std::move(line));
  }
  return lines;
}

// Polls until `done` holds or `limit` passes; the last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Puts the fake system program `file_name` (in fakes/bin) where
// system_program() finds it and points it at `store` through `store_variable`.
// Linux: fakes/bin first on PATH. Windows: a copy in the system folder of the
// (test) Wine prefix, loaded in place of Wine's own program.
inline void install_fake_system_program(const std::string& file_name, const std::string& store_variable,
                                        const std::filesystem::path& store) {
  std::filesystem::create_directories(store);
  set_env(store_variable, utf8(store));
#ifdef _WIN32
  wchar_t folder[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  const auto target = std::filesystem::path(std::wstring(folder, n)) / from_utf8(file_name);
  const auto wanted = platform::read_file(fake_program(file_name));
  const auto present = platform::read_file(target);
  if (wanted && (!present || *present != *wanted)) {
    std::error_code ec;
    std::filesystem::copy_file(fake_program(file_name), target, std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << "cannot place the fake " << file_name << ": " << ec.message();
  }
  // Wine prefers its own built-in program; the copy must win (the test
  // prefix's registry, read at each process start).
  const wchar_t native[] = L"native";
  const std::wstring module(file_name.begin(), file_name.end());
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", module.c_str(), REG_SZ, native, sizeof native);
#else
  static const std::string original_path = env("PATH").value_or("");
  set_env("PATH", utf8(fake_program(file_name).parent_path()) + ":" + original_path);
#endif
}

inline void install_fake_schtasks(const std::filesystem::path& store) {
  install_fake_system_program("schtasks.exe", "VARNIMOTH_FAKE_SCHTASKS_DIR", store);
}

// The fake reg.exe keeps its values in `store`/values.json.
inline void install_fake_reg(const std::filesystem::path& store) {
  install_fake_system_program("reg.exe", "VARNIMOTH_FAKE_REG_DIR", store);
}

}  // namespace vdesk::fakes

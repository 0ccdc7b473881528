// Test-side access to the built fakes (tests/fakes): where they are, connector
// variants with their own configuration, the fake schtasks and reg put in
// place, and the calls a fake logged.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_support.h"
#include "fakes/test_support.h"
#include "platform/files.h"

namespace vdesk::fakes {

inline std::filesystem::path fakes_dir() {
  const auto dir = env("VDESK_FAKES_DIR");
  if (!dir) ADD_FAILURE() << "VDESK_FAKES_DIR is not set";
  return from_utf8(dir.value_or("."));
}

inline std::filesystem::path fake_connector() { return fakes_dir() / "connector" / "varnimoth.exe"; }
// A fake in fakes/bin by its file name ("schtasks.exe").
inline std::filesystem::path fake_program(const std::string& name) { return fakes_dir() / "bin" / name; }

// Copies the fake connector to `folder`/`file_name` with `config` appended:
// {"buildId", "version": {...}, "inspect": {...}, "run": {...}} (see
// fake_connector.cpp for the keys).
inline std::filesystem::path make_connector(const std::filesystem::path& folder, const nlohmann::json& config,
                                            const std::string& file_name = "varnimoth.exe") {
  std::filesystem::create_directories(folder);
  const auto dest = folder / file_name;
  auto bytes = platform::read_file(fake_connector(), platform::kAnyFileSize);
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
  const auto bytes = platform::read_file(path, platform::kAnyFileSize);
  if (!bytes) return lines;
  std::size_t start = 0;
  for (auto end = bytes->find('\n'); end != std::string::npos; start = end + 1, end = bytes->find('\n', start)) {
    if (end == start) continue;
    auto line = nlohmann::json::parse(bytes->substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) lines.push_back(std::move(line));
  }
  return lines;
}

// Puts the fake system program `file_name` (in fakes/bin) where
// system_program() finds it and points it at `store` through `store_variable`.
inline void install_fake_system_program(const std::string& file_name, const std::string& store_variable,
                                        const std::filesystem::path& store) {
  std::filesystem::create_directories(store);
  set_env(store_variable, utf8(store));
  place_fake_system_program(fake_program(file_name), file_name);
}

inline void install_fake_schtasks(const std::filesystem::path& store) {
  install_fake_system_program("schtasks.exe", "VARNIMOTH_FAKE_SCHTASKS_DIR", store);
}

// The fake reg.exe keeps its values in `store`/values.json.
inline void install_fake_reg(const std::filesystem::path& store) {
  install_fake_system_program("reg.exe", "VARNIMOTH_FAKE_REG_DIR", store);
}

}  // namespace vdesk::fakes

// Fake reg.exe: values per key and name in values.json in the folder
// VARNIMOTH_FAKE_REG_DIR ({"KEY\\NAME": {"type", "data"}}). Knows "add KEY /v
// NAME [/t TYPE] /d DATA /f" and "delete KEY /v NAME /f"; every call is
// appended to calls.log in the folder as a JSON array of its arguments.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace {

std::string arg_after(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

void say(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

int main(int argc, char** argv) {
  const auto args = vdesk::fakes::arguments(argc, argv);
  const auto dir_text = vdesk::fakes::env("VARNIMOTH_FAKE_REG_DIR");
  if (!dir_text) {
    say(stderr, "fake reg: VARNIMOTH_FAKE_REG_DIR is not set\n");
    return 1;
  }
  const auto dir = vdesk::fakes::from_utf8(*dir_text);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  vdesk::fakes::append_line(dir / "calls.log", nlohmann::json(args).dump());
  if (args.size() < 2 || arg_after(args, "/v").empty()) {
    say(stderr, "ERROR: Invalid syntax.\r\n");
    return 1;
  }

  const auto store = dir / "values.json";
  auto values = nlohmann::json::parse(vdesk::platform::read_file(store).value_or("{}"), nullptr, false);
  if (!values.is_object()) values = nlohmann::json::object();
  const std::string key = args[1] + "\\" + arg_after(args, "/v");
  if (args[0] == "add") {
    const std::string type = arg_after(args, "/t");
    values[key] = {{"type", type.empty() ? "REG_SZ" : type}, {"data", arg_after(args, "/d")}};
  } else if (args[0] == "delete") {
    if (!values.erase(key)) {
      say(stderr, "ERROR: The system was unable to find the specified registry key or value.\r\n");
      return 1;
    }
  } else {
    say(stderr, "ERROR: Invalid syntax.\r\n");
    return 1;
  }
  vdesk::fakes::write_atomically(store, values.dump());
  say(stdout, "The operation completed successfully.\r\n");
  return 0;
}

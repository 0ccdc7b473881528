// Fake reg.exe: values per key and name in values.json in the folder
// VARNIMOTH_FAKE_REG_DIR ({"KEY\\NAME": {"type", "data"}}). Knows "add KEY /v
// NAME [/t TYPE] /d DATA /f" and "delete KEY /v NAME /f"; every call is
// appended to calls.log in the folder as a JSON array of its arguments.
// While the folder holds a file "stays", a call writes its process id there
// and does not answer, as a reg.exe that hangs (two minutes at most).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_support.h"
#include "platform/files.h"

using vdesk::fakes::arg_after;
using vdesk::fakes::say;
using vdesk::fakes::state_folder;

int main(int argc, char** argv) {
  const auto args = vdesk::fakes::arguments(argc, argv);
  const auto folder = state_folder("fake reg", "VARNIMOTH_FAKE_REG_DIR", args);
  if (!folder) return 1;
  const auto& dir = *folder;
  if (std::filesystem::exists(dir / "stays")) {
    (void)vdesk::platform::write_file(dir / "stays", std::to_string(vdesk::fakes::own_pid()));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 1;
  }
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
  if (!vdesk::fakes::write_atomically(store, values.dump())) {
    say(stderr, "ERROR: Access is denied.\r\n");
    return 1;
  }
  say(stdout, "The operation completed successfully.\r\n");
  return 0;
}

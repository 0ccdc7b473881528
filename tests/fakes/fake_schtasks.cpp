// Fake schtasks: task XML per name in the folder VARNIMOTH_FAKE_SCHTASKS_DIR.
// /Create /XML checks that the file is FF FE UTF-16LE and stores its bytes;
// /Query /XML prints them back as the scheduler does (UTF-16 with its mark);
// /End, /Change and /Delete are recorded. Every call is appended to
// calls.log in the folder as a JSON array of its arguments, and its process
// id to pids.log. A file
// "create-fails" in the folder makes /Create fail with output on both streams;
// a file "create-delay-ms" holding a number makes /Create take that long.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_support.h"
#include "platform/files.h"

namespace {

using vdesk::fakes::arg_after;
using vdesk::fakes::from_utf8;
using vdesk::fakes::say;

bool has(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

std::string hex_name(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + ".xml";
}

// FF FE, an even length and no unpaired surrogate.
bool is_utf16le_with_mark(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  if (static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE) return false;
  bool want_low = false;
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    const unsigned u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (want_low != low) return false;
    want_low = high;
  }
  return !want_low;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vdesk::fakes::arguments(argc, argv);
  const auto folder = vdesk::fakes::state_folder("fake schtasks", "VARNIMOTH_FAKE_SCHTASKS_DIR", args);
  if (!folder) return 1;
  const auto& dir = *folder;
  vdesk::fakes::append_line(dir / "pids.log", std::to_string(vdesk::fakes::own_pid()));

  const std::string name = arg_after(args, "/TN");
  const auto store = dir / hex_name(name);
  if (has(args, "/Query")) {
    auto bytes = vdesk::platform::read_file(store);
    if (!bytes) {
      say(stderr, "ERROR: The system cannot find the file specified.\r\n");
      return 1;
    }
    say(stdout, *bytes);
    return 0;
  }
  if (has(args, "/Create")) {
    if (const auto delay = vdesk::platform::read_file(dir / "create-delay-ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay->c_str())));
    if (std::filesystem::exists(dir / "create-fails")) {
      say(stdout, "  ERROR: Access is denied.\r\n");
      say(stderr, "\r\n(fake refusal)  \n");
      return 5;
    }
    auto bytes = vdesk::platform::read_file(from_utf8(arg_after(args, "/XML")));
    if (!bytes || !is_utf16le_with_mark(*bytes)) {
      say(stderr, "ERROR: The task XML is malformed.\r\n");
      return 1;
    }
    (void)vdesk::platform::write_file(store, *bytes);
    say(stdout, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n");
    return 0;
  }
  std::error_code ec;
  if (has(args, "/Delete")) std::filesystem::remove(store, ec);
  return 0;
}

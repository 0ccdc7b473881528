// What a second start hands the running shell: its arguments and working
// folder, as one JSON text (both backends' single-instance channels carry it).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

std::string encode_handover(const Handover& handover);
// Lenient: what cannot be read is left empty.
Handover decode_handover(std::string_view text);

}  // namespace vdesk::shell

/*
 * Packs a start's arguments and working folder into one JSON object, {"args":[...],"cwd":...}, and
 * reads such text back. Decoding keeps only fields of the expected JSON type.
 */
#include "gui/shell/handover.h"

#include "common/json.h"

namespace vdesk::shell {

std::string encode_handover(const Handover& handover) {
  std::string out = "{\"args\":[";
  for (std::size_t i = 0; i < handover.args.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, handover.args[i]);
  }
  out += "],\"cwd\":";
  json::append_string(out, handover.cwd);
  return out + "}";
}

Handover decode_handover(std::string_view text) {
  Handover out;
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return out;
  // A repeated "args" key appends to the list, and a repeated "cwd" key keeps the last one.
  for (const auto& m : parsed->members) {
    if (m.first == "args" && m.second.is_array())
      for (const auto& a : m.second.items)
        if (a.is_string()) out.args.push_back(a.string);
    if (m.first == "cwd" && m.second.is_string()) out.cwd = m.second.string;
  }
  return out;
}

}  // namespace vdesk::shell

// What one `sharing` command line asks for: the grammar produces it, the
// elevated side performs it.
#pragma once
#include <cstdint>
#include <optional>

namespace vdesk::lan {

struct SharingAction {
  enum class Kind { Enable, Disable, StartIphlpsvc, Purge, Status };
  Kind kind = Kind::Status;
  std::optional<std::uint16_t> port;  // Enable and Disable only
  bool operator==(const SharingAction&) const = default;
};

}  // namespace vdesk::lan

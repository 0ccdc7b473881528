#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnimoth/protocol/daemon_config.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = parse_daemon_config(input);
  if (config && (config->computerId == 0 || config->computerId > kMaxComputerId)) __builtin_trap();
  // Whatever the connector takes, the status report reads too, with the same computer.
  auto loose = parse_daemon_config_loosely(input);
  if (config && (!loose || loose->computerId != config->computerId)) __builtin_trap();
  return 0;
}

/*
 * Fuzz entry that feeds arbitrary bytes to the daemon status reader and, when a status comes back,
 * runs the readiness rule on it.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnimoth/protocol/daemon_runtime.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto status = parse_daemon_status(input)) (void)ready_build_id(*status, "instance");
  return 0;
}

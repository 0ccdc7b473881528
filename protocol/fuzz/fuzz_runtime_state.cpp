/*
 * Fuzz entry that runs the strict and loose runtime-state readers and the build-id check on the
 * same bytes.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnimoth/protocol/daemon_runtime.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto state = parse_runtime_state(input);
  // A strictly accepted state must keep its invariants: a port of 1 to 65535 and a non-empty
  // instance id.
  if (state && (state->port == 0 || state->instanceId.empty())) __builtin_trap();
  (void)parse_runtime_state_loosely(input);
  (void)is_build_id(input);
  return 0;
}

/*
 * Fuzz entry that hands arbitrary bytes to the inspect-output reader and discards the result, so
 * only crashes or sanitizer findings count.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnimoth/protocol/inspect.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_inspect_result(input);
  return 0;
}

/*
 * Fuzz entry that decodes arbitrary bytes as command output and traps on any result that is not
 * valid UTF-8, byte-order mark or not.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "varnimoth/protocol/output_text.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Whatever comes in, valid UTF-8 comes out.
  if (!vdesk::is_valid_utf8(decode_output_text(input))) __builtin_trap();
  return 0;
}

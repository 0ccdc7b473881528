/*
 * Fuzz entry that reads arbitrary bytes as a sync answer for a fixed server URL, then serialises a
 * failed report carrying those bytes as build id and error.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnimoth/protocol/desktop_sync.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_sync_response(input, "https://platform.example:8443/app/");
  (void)sync_report_json(new_sync_report(std::string(input), true, std::string(input)));
  return 0;
}

/*
 * Fuzz entry that parses arbitrary bytes as task XML, compares any parsed definition with itself
 * for one user, and also reads the bytes as a duration.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnimoth/protocol/task_definition.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto definition = parse_task_xml(input)) {
    (void)task_definition_matches(*definition, *definition, "alice");
  }
  (void)duration_minutes(input);
  return 0;
}

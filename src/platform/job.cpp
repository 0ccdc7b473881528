#include "platform/job.h"

#include "common/text.h"

namespace vdesk::platform {

std::u16string environment_block(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const auto& entry : entries) {
    // Lossy, never empty: an empty entry would end the block early.
    block += *utf8_to_utf16(utf8_lossy(entry));
    block += u'\0';
  }
  block += u'\0';
  return block;
}

}  // namespace vdesk::platform

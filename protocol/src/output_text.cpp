/*
 * Turns captured output bytes into UTF-8 text: a UTF-16 byte-order mark picks little- or
 * big-endian decoding, otherwise the bytes are read as UTF-8 and one leading UTF-8 mark is
 * dropped, invalid sequences being replaced by the lossy converters.
 */
#include "varnimoth/protocol/output_text.h"

#include "common/text.h"

namespace varnimoth::protocol {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::u16string decode_pairs(std::string_view bytes, bool little_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Bytes are paired from the start; an odd last byte is dropped, so 5 bytes give 2 units.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(little_endian ? static_cast<char16_t>(first | (second << 8))
                                  : static_cast<char16_t>((first << 8) | second));
  }
  return units;
}

}  // namespace

std::u16string decode_utf16le_pairs(std::string_view bytes) { return decode_pairs(bytes, true); }
std::u16string decode_utf16be_pairs(std::string_view bytes) { return decode_pairs(bytes, false); }

std::string decode_output_text(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return vdesk::utf16_lossy(decode_utf16le_pairs(bytes.substr(2)));
  if (bytes.starts_with("\xFE\xFF")) return vdesk::utf16_lossy(decode_utf16be_pairs(bytes.substr(2)));
  std::string text = vdesk::utf8_lossy(bytes);
  // Only one mark is removed: a second one is content.
  if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
  return text;
}

}  // namespace varnimoth::protocol

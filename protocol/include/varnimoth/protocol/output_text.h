// Turns command output or file bytes into UTF-8 text whatever their
// byte-order mark says. Never fails: what cannot be decoded becomes U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace varnimoth::protocol {

// FF FE: UTF-16LE, FE FF: UTF-16BE (odd last byte dropped, unpaired surrogates
// replaced); otherwise lossy UTF-8 with one leading U+FEFF removed.
std::string decode_output_text(std::string_view bytes);

// 16-bit units from byte pairs; a final odd byte is ignored.
std::u16string decode_utf16le_pairs(std::string_view bytes);
std::u16string decode_utf16be_pairs(std::string_view bytes);

}  // namespace varnimoth::protocol

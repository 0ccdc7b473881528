// UTF-8 / UTF-16 text helpers shared by every part of the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk {

// Exact conversions: nullopt when the input is not valid Unicode
// (invalid UTF-8, an unpaired surrogate).
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);
bool is_valid_utf8(std::string_view bytes);

// One step of decoding at `at`: the scalar value and its length in bytes,
// or (not valid) the length of the maximal invalid subpart there.
struct Utf8Step {
  bool valid;
  char32_t cp;
  std::size_t len;
};
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t at);

// Lossy decoding: one U+FFFD per maximal invalid subpart (UTF-8), per unpaired
// surrogate (UTF-16).
std::string utf8_lossy(std::string_view bytes);
std::string utf16_lossy(std::u16string_view units);

// The longest start of valid UTF-8 text that is at most `max_bytes` long and
// ends between two characters.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view utf8);
// Whether the text holds any Unicode white space.
bool contains_unicode_space(std::string_view utf8);
// The words of a text split at runs of Unicode white space (none at either end).
std::vector<std::string_view> split_unicode_space(std::string_view utf8);

// Whether a byte is a C0 control, a space or DEL: none of them belongs inside
// a URL, and a reader that stops at one would see another URL than a checker.
bool has_control_or_space(std::string_view bytes);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether a leading "+" may come before the digits.
enum class LeadingPlus { rejected, allowed };

// A non-negative decimal number of ASCII digits (leading zeros allowed) at
// most `max`. Nullopt for empty text, any other character (a "-", a blank)
// and any value past `max`, however many digits it takes.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max,
                                           LeadingPlus plus = LeadingPlus::rejected);

}  // namespace vdesk

/*
 * Converts and checks UTF-8 and UTF-16 text, all built on one strict UTF-8 decoder that accepts
 * only shortest forms, no surrogates and nothing past U+10FFFF. Each UTF-8 walker calls
 * decode_utf8 at an offset and moves ahead by the length it returns, which is at least 1 even for
 * bad bytes, so every loop moves forward. Strict callers stop at the first invalid step. The lossy
 * one writes one U+FFFD per invalid subpart, and the white-space helpers count an invalid step as
 * a non-space. Both UTF-16 to UTF-8 paths share one template whose flag chooses between failing
 * and replacing.
 */
#include "common/text.h"

#include <charconv>

namespace vdesk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at s[i]. Returns the value and the number of bytes
// it took, or {none, n} where n is the length of the maximal invalid subpart
// (at least 1) starting at i.
struct Step {
  bool ok;
  char32_t cp;
  std::size_t len;
};

// Needs i < s.size(). Only the second byte's range is narrowed: after E0 it starts at A0 (no
// overlong three-byte form), after ED it ends at 9F (no surrogate), after F0 it starts at 90 (no
// overlong four-byte form), after F4 it ends at 8F (nothing past U+10FFFF). Example: E2 82 AC
// gives cp 2, then 0x82, then 0x20AC, with length 3.
Step decode_utf8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return {true, b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the else branch with 80–BF
  // and F5–FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 0, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A cut-off sequence counts the lead byte and the continuation bytes already accepted: "E2 82"
    // at the end of the text gives {false, 0, 2}.
    if (i + k >= s.size()) return {false, 0, k};
    const unsigned char c = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 41 gives length 1, and the 41 is decoded on its own
    // next step.
    if (c < l || c > h) return {false, 0, k};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {true, cp, need + 1};
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view bytes, std::size_t at) {
  const Step st = decode_utf8(bytes, at);
  return {st.ok, st.cp, st.len};
}

// Only continuation bytes are checked. With "aé" (61 C3 A9) and a limit of 2, utf8[2] is A9, so
// end steps back to 1 and the result is "a".
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  std::size_t end = max_bytes;
  // Back to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode_utf8(bytes, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode_utf8(bytes, i);
    if (st.ok)
      out.append(bytes.substr(i, st.len));
    else
      append_utf8(out, kReplacement);
    i += st.len;
  }
  return out;
}

// Each UTF-8 byte yields at most one UTF-16 unit, so the input size is enough room for the output.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Step st = decode_utf8(utf8, i);
    if (!st.ok) return std::nullopt;
    // Example U+1F600: v is 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is
    // 0xDC00 + 0x200 = 0xDE00.
    if (st.cp >= 0x10000) {
      const char32_t v = st.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(st.cp);
    }
    i += st.len;
  }
  return out;
}

namespace {
// Only a high surrogate that is directly followed by a low one forms a pair. A lone low unit, or a
// high unit at the end or before a non-low unit, counts as unpaired. Example: D83D DE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
template <bool Lossy>
std::optional<std::string> from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!Lossy) return std::nullopt;
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) { return from_utf16<false>(utf16); }
// With Lossy set, from_utf16 has no path that returns nullopt, so the dereference always finds a
// value.
std::string utf16_lossy(std::u16string_view units) { return *from_utf16<true>(units); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty or all-space text gives an empty view. Invalid bytes count as content at both ends, so
// they are kept.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Step st = decode_utf8(s, begin);
    if (!st.ok || !is_unicode_space(st.cp)) break;
    begin += st.len;
  }
  // Walk forward once, remembering where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Step st = decode_utf8(s, i);
    i += st.len;
    if (!st.ok || !is_unicode_space(st.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool contains_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode_utf8(s, i);
    if (st.ok && is_unicode_space(st.cp)) return true;
    i += st.len;
  }
  return false;
}

// Invalid bytes belong to the word they sit in. For example, "a" followed by two spaces and then
// "b" gives "a" and "b", with no empty word.
std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode_utf8(s, i);
    if (st.ok && is_unicode_space(st.cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += st.len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Looks at single bytes only. Bytes from 0x80 up, and so the C1 controls in their UTF-8 form, are
// not matched.
bool has_control_or_space(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only A–Z are folded, so any byte outside ASCII letters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only one "+" is removed, so "++5" fails the digit check. "007" gives 7. Past 2^64−1, from_chars
// reports out of range, so an over-long number also ends in nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, LeadingPlus plus) {
  if (plus == LeadingPlus::allowed && text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would stop quietly at the first non-digit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace vdesk

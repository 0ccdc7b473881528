#include "common/log_text.h"

#include <algorithm>
#include <iterator>

#include "common/text.h"

namespace vdesk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// "\uNNNN", or "\UNNNNNNNN" beyond the first plane.
void append_code_point_escape(std::string& out, char32_t cp) {
  const int digits = cp > 0xffff ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

struct Range {
  char32_t first, last;
};

// General category Cf (format characters) of Unicode 15.0: the bidirectional
// controls, the zero-width characters, the invisible operators, the
// interlinear annotation marks, the tag characters and the like. Taken from
// UnicodeData.txt (Debian's unicode-data 15.0.0), runs of code points merged:
//   awk -F';' '$3 == "Cf" { print $1 }' /usr/share/unicode/UnicodeData.txt
constexpr Range kFormatCharacters[] = {
    {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool is_format_character(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kFormatCharacters), std::end(kFormatCharacters), cp,
                                    [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(kFormatCharacters) && cp <= std::prev(it)->last;
}

// Characters that print nothing of their own but change how the rest of a
// line reads: C1 controls, the format characters (bidirectional controls,
// zero-width characters, the byte-order mark among them), the line and
// paragraph separators, and the fillers that show as blank space (the
// combining grapheme joiner, the Hangul fillers).
bool is_invisible_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0x34f || cp == 0x115f || cp == 0x1160 ||
         cp == 0x3164 || cp == 0xffa0 || is_format_character(cp);
}

void append_escaped(std::string& out, std::string_view bytes, const Utf8Step& step) {
  if (!step.valid) {
    for (const char b : bytes) append_byte_escape(out, static_cast<unsigned char>(b));
  } else if (step.cp == '\\') {
    out += "\\\\";
  } else if (step.cp == '\n') {
    out += "\\n";
  } else if (step.cp == '\r') {
    out += "\\r";
  } else if (step.cp == '\t') {
    out += "\\t";
  } else if (step.cp < 0x20 || step.cp == 0x7f) {
    append_byte_escape(out, static_cast<unsigned char>(step.cp));
  } else if (is_invisible_control(step.cp)) {
    append_code_point_escape(out, step.cp);
  } else {
    out += bytes;
  }
}

std::string escape_within(std::string_view text, std::size_t most) {
  std::string out;
  out.reserve(std::min(text.size(), most) + 16);
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    piece.clear();
    append_escaped(piece, text.substr(i, step.len), step);
    // Whole characters and whole escapes only, so the cut leaves valid UTF-8.
    if (out.size() + piece.size() > most) {
      out += kLogCutMark;
      out += "(" + std::to_string(text.size()) + " bytes)";
      return out;
    }
    out += piece;
    i += step.len;
  }
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where what follows "scheme:" begins; 0 without a scheme.
std::size_t after_scheme(std::string_view url) {
  if (url.empty() || !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return 0;
  std::size_t i = 1;
  while (i < url.size() && is_scheme_char(url[i])) ++i;
  return i < url.size() && url[i] == ':' ? i + 1 : 0;
}

// The address without what may hold a secret, not yet escaped.
std::string without_secrets(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // The user information ends at the authority's last "@". Readers differ on
  // where the authority begins and ends ("\" for "/", slashes left out), so
  // the widest reading is taken: after the scheme and any slashes, up to the
  // next "/".
  std::size_t begin = after_scheme(url);
  while (begin < url.size() && (url[begin] == '/' || url[begin] == '\\')) ++begin;
  const std::string_view authority = url.substr(begin, url.find('/', begin) - begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string kept(url.substr(0, begin));
  kept += "***";
  kept += url.substr(begin + at);
  return kept;
}

}  // namespace

std::string escape_log_text(std::string_view text) { return escape_within(text, kLogTextMost); }

std::string loggable_url(std::string_view url) { return escape_within(without_secrets(url), kLogUrlMost); }

std::string url_for_error_text(std::string_view url) {
  std::string kept = without_secrets(url);
  if (kept.size() <= kLogUrlMost) return kept;
  // Whole characters only (an invalid byte is one of its own).
  std::size_t end = 0;
  for (std::size_t next; (next = end + decode_utf8_at(kept, end).len) <= kLogUrlMost;) end = next;
  return kept.substr(0, end) + "...(" + std::to_string(kept.size()) + " bytes)";
}

}  // namespace vdesk

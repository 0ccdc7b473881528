#include "common/log_text.h"

#include <algorithm>

#include "common/text.h"

namespace vdesk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

// Characters that print nothing of their own but change how the rest of a
// line reads: C1 controls, the bidirectional controls (U+061C and the marks,
// embeddings, overrides and isolates), zero-width characters, the line and
// paragraph separators, the byte-order mark.
bool is_invisible_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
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

}  // namespace

std::string escape_log_text(std::string_view text) { return escape_within(text, kLogTextMost); }

std::string loggable_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // The user information ends at the authority's last "@". Readers differ on
  // where the authority begins and ends ("\" for "/", slashes left out), so
  // the widest reading is taken: after the scheme and any slashes, up to the
  // next "/".
  std::size_t begin = after_scheme(url);
  while (begin < url.size() && (url[begin] == '/' || url[begin] == '\\')) ++begin;
  const std::string_view authority = url.substr(begin, url.find('/', begin) - begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return escape_within(url, kLogUrlMost);
  std::string kept(url.substr(0, begin));
  kept += "***";
  kept += url.substr(begin + at);
  return escape_within(kept, kLogUrlMost);
}

}  // namespace vdesk

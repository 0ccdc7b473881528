// Outside text at its worst for a log line or a console: every character that
// could start a line, drive a terminal, or hide or reorder what follows, after
// a line break that would start a forged line. One set for every test that
// shows a place writes outside text escaped and cut (escape_log_text).
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/log_text.h"
#include "common/text.h"

namespace vdesk::fakes {

// What a raw line break in the hostile text would start a line with.
inline constexpr std::string_view kForgedLine = "FAKE-LINE result=ok";

// The most an escaped outside text takes with its cut mark and length.
inline constexpr std::size_t kEscapedTextMost = kLogTextMost + 24;

struct CodeRange {
  char32_t first, last;
};

// Unicode 15.0's format characters (general category Cf).
inline constexpr CodeRange kFormatCharacters[] = {
    {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

// The fillers that show as blank space, and the line and paragraph separators.
inline constexpr char32_t kFillersAndSeparators[] = {0x34f, 0x115f, 0x1160, 0x3164, 0xffa0, 0x2028, 0x2029};

// What no line of a log or a console may hold raw (the line feed that ends
// it aside).
inline bool is_raw_hazard(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;  // C0, DEL, C1
  for (const char32_t c : kFillersAndSeparators)
    if (cp == c) return true;
  for (const auto& r : kFormatCharacters)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

namespace hostile_detail {
// DEL, all of C1, the fillers, the separators, every format character.
inline std::string beyond_c0() {
  std::string out = "\x7f";
  for (char32_t cp = 0x80; cp <= 0x9f; ++cp) append_utf8(out, cp);
  for (const char32_t cp : kFillersAndSeparators) append_utf8(out, cp);
  for (const auto& r : kFormatCharacters)
    for (char32_t cp = r.first; cp <= r.last; ++cp) append_utf8(out, cp);
  return out;
}
}  // namespace hostile_detail

// Words, then CR LF and a forged line, NUL, BEL, BS, TAB, CR, a terminal's
// colour escape, and everything of beyond_c0: far longer escaped than a log
// line takes.
inline std::string hostile_text() {
  using namespace std::string_literals;
  return "outside words\r\n"s + std::string(kForgedLine) + " \0\a\b\t\r\x1b[31m"s + hostile_detail::beyond_c0();
}

// The same for a text checked as a file name: no C0 control and none of
// \ / : * ? " < > |, so no line break; the rest of the set.
inline std::string hostile_name() { return "outside-name" + hostile_detail::beyond_c0() + "end"; }

// A name of the same kind short enough for a folder or file on every system
// (255 bytes, or UTF-16 units): DEL, two C1 controls, the fillers, the
// separators and the first format character of each range.
inline std::string hostile_folder_name() {
  std::string out = "outside-folder\x7f";
  for (const char32_t cp : {char32_t{0x85}, char32_t{0x9b}}) append_utf8(out, cp);
  for (const char32_t cp : kFillersAndSeparators) append_utf8(out, cp);
  for (const auto& r : kFormatCharacters) append_utf8(out, r.first);
  return out + "end";
}

// `written` (a log's or a stream's text) is whole lines, each at most `most`
// bytes, valid UTF-8 without a raw hazard, none the forged line.
inline ::testing::AssertionResult escaped_lines(std::string_view written, std::size_t most) {
  if (written.empty() || written.back() != '\n')
    return ::testing::AssertionFailure() << "not whole lines: " << ::testing::PrintToString(std::string(written));
  int number = 0;
  for (std::size_t start = 0; start < written.size();) {
    const std::size_t end = written.find('\n', start);
    const std::string_view line = written.substr(start, end - start);
    start = end + 1;
    ++number;
    const auto fail = [&] {
      return ::testing::AssertionFailure() << "line " << number << " (" << line.size()
                                           << " bytes): " << ::testing::PrintToString(std::string(line)) << ": ";
    };
    if (line.size() > most) return fail() << "longer than " << most << " bytes";
    if (line.starts_with(kForgedLine)) return fail() << "a forged line";
    for (std::size_t i = 0; i < line.size();) {
      const Utf8Step step = decode_utf8_at(line, i);
      if (!step.valid) return fail() << "invalid UTF-8 at byte " << i;
      if (is_raw_hazard(step.cp)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(step.cp));
        return fail() << "raw " << code << " at byte " << i;
      }
      i += step.len;
    }
  }
  return ::testing::AssertionSuccess();
}

// The same, and the hostile text in them was cut (kLogCutMark).
inline ::testing::AssertionResult escaped_and_cut(std::string_view written, std::size_t most) {
  if (auto lines = escaped_lines(written, most); !lines) return lines;
  if (written.find(std::string(kLogCutMark) + "(") == std::string_view::npos)
    return ::testing::AssertionFailure() << "nothing was cut: " << ::testing::PrintToString(std::string(written));
  return ::testing::AssertionSuccess();
}

}  // namespace vdesk::fakes

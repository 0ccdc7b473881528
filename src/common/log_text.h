// Outside texts (a server's or a program's words, an address from a page)
// made fit for one log line, in the log file as on standard error.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vdesk {

// The most an outside text takes in a line once escaped, and the most an
// address takes; a longer one is cut there and ends in kLogCutMark.
inline constexpr std::size_t kLogTextMost = 512;
inline constexpr std::size_t kLogUrlMost = 200;
// Followed by the whole text's length: "\...(5000 bytes)". Every backslash
// of the text itself is doubled, so the mark cannot come from the text.
inline constexpr std::string_view kLogCutMark = "\\...";

// The backslash as "\\"; line feed, carriage return and tab as "\n", "\r",
// "\t"; the other C0 controls, DEL and each byte of invalid UTF-8 as "\xNN";
// C1 controls, the line and paragraph separators, every format character
// (Unicode's class Cf: bidirectional controls, zero-width characters, tags)
// and the fillers that show as blank space as "\uNNNN" ("\UNNNNNNNN" past
// U+FFFF). Nothing an outside text holds
// can then start a line, drive a terminal, reorder what follows on its line
// or pass for an escape of its own. Cut at kLogTextMost.
std::string escape_log_text(std::string_view text);

// An address as a log shows it: its user information replaced by "***"
// (a password can sit there), without query and fragment (a token can), then
// escaped as above and cut at kLogUrlMost (a data: address holds a whole file).
std::string loggable_url(std::string_view url);

// The same form for an error text, which is escaped once, where a log writes
// it: without user information, query and fragment, cut after kLogUrlMost
// bytes of whole characters ("...(N bytes)" follows), not yet escaped.
std::string url_for_error_text(std::string_view url);

}  // namespace vdesk

// The program's own lines on standard error, all with one prefix.
#pragma once
#include <string_view>

namespace vdesk::platform {

inline constexpr std::string_view kStderrPrefix = "Varnimoth desktop: ";

// kStderrPrefix, the text escaped as escape_log_text does (an outside text in
// it can neither start a line nor drive the terminal), a line end.
void print_line(std::string_view text);
// The same for a line made for a log, its outside texts escaped as it was
// made: written as it stands, as the log holds it.
void print_log_line(std::string_view line);

}  // namespace vdesk::platform

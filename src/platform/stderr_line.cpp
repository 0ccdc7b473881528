/*
 * Writes the program's own prefixed lines to standard error; print_line escapes its text first,
 * while print_log_line writes a line that is already escaped.
 */
#include "platform/stderr_line.h"

#include <string>

#include "common/log_text.h"
#include "platform/system.h"

namespace vdesk::platform {

void print_line(std::string_view text) { print_log_line(escape_log_text(text)); }

void print_log_line(std::string_view line) { write_stderr(std::string(kStderrPrefix) + std::string(line) + "\n"); }

}  // namespace vdesk::platform

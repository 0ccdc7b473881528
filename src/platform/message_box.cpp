/*
 * Reports a fatal error through the native box, unless a harness file is named, in which case the
 * title and text are appended there as one JSON line.
 */
#include "platform/message_box.h"

#include <string>

#include "common/json.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::platform {

void show_error_box(std::string_view title, std::string_view text) {
  // An empty variable counts as unset. A failed append is ignored, and no box is shown either way.
  if (const auto harness = get_env("VARNIMOTH_DESKTOP_HARNESS_MESSAGE_FILE"); harness && !harness->empty()) {
    const std::string line = "{\"title\":" + json::quote(title) + ",\"text\":" + json::quote(text) + "}\n";
    (void)append_file(path_from_utf8(*harness), line);
    return;
  }
  show_native_error_box(title, text);
}

}  // namespace vdesk::platform

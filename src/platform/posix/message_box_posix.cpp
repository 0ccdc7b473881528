#include "platform/message_box.h"

namespace vdesk::platform {

// The window shell's standard error is where its user looks here.
void show_native_error_box(std::string_view, std::string_view) {}

}  // namespace vdesk::platform

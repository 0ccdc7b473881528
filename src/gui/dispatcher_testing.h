// For tests: the command table itself.
#pragma once
#include <span>

#include "gui/dispatcher.h"

namespace vdesk::gui {

// All 31 commands, in table order.
std::span<const CommandSpec> command_table();

}  // namespace vdesk::gui

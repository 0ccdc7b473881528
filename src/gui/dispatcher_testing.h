// For tests: the command table itself and its lookup by name.
#pragma once
#include <span>
#include <string_view>

#include "gui/dispatcher.h"

namespace vdesk::gui {

// All 31 commands, in table order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match of the whole name; nullptr when there is none.
const CommandSpec* find_command(std::string_view name);

}  // namespace vdesk::gui

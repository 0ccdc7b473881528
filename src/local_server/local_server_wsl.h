// What the local-server files share about running `wsl.exe`.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace vdesk::local_server {

// Runs `wsl.exe` with `arguments` to its end: no standard input, both outputs
// captured, no console window, no time limit. The error is the system's text.
std::expected<platform::CapturedRun, std::string> run_wsl(const std::vector<std::string>& arguments);

// Output bytes as UTF-8 (invalid sequences replaced), trimmed at both ends.
std::string trimmed_output(std::string_view bytes);

}  // namespace vdesk::local_server

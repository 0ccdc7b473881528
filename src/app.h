// The entry's algorithm, kept out of main() so tests can reach its pieces.
#pragma once
#include <string>
#include <string_view>

#include "connector/status_probe.h"

namespace vdesk {

// Writes "Varnimoth desktop (<mode>) failed: <error>" and ends with exit code 1.
[[noreturn]] void fail_and_exit(std::string_view mode, std::string_view error);

// The `status` record: six keys in fixed order, compact, with a line feed.
std::string format_status_record(const connector::DaemonStatusProbe& probe, double probe_ms);

// Where the window's lines go: "desktop.log" of the deployment's install
// root, as given (the window escapes what comes from outside). Nothing
// without a deployment.
void append_window_log(std::string_view line);

// The whole entry; returns the exit code of the roles that return.
int run_main(int argc, char** argv);

}  // namespace vdesk

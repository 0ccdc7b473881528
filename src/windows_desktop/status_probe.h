// The local status probe: what `status` and the window report about the connector.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/http.h"

namespace vdesk::host {

struct DaemonStatusProbe {
  bool process_running = false;
  bool status_ok = false;
  bool configured = false;
  std::optional<bool> elevated;
  std::optional<std::uint64_t> computer_id;
  std::optional<std::string> server_url;
  std::optional<std::string> register_state;
  std::optional<std::string> instance_id;
  std::optional<std::string> build_id;
  std::string detail;
};

DaemonStatusProbe probe_daemon_status(const std::filesystem::path& data_root,
                                      std::shared_ptr<desktop::HttpClient> http);

}  // namespace vdesk::host

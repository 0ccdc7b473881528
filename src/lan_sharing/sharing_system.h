// Everything LAN sharing asks of the machine, as one set of replaceable
// functions; default_sharing_system() is the real machine.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "lan_sharing/system_commands.h"
#include "platform/firewall.h"

namespace vdesk::lan {

struct SharingSystem {
  std::function<std::string()> deployment;     // deployment_or_prod, asked at every use
  ProgramRunner run;                           // run_program
  std::function<std::uint16_t()> server_port;  // the local server's published port
  std::function<bool()> server_present;        // its configuration could be read from WSL
  std::function<std::optional<std::string>()> lan_address;
  std::function<std::expected<std::unique_ptr<platform::FirewallRules>, std::string>()> open_firewall;
  std::function<std::optional<std::filesystem::path>()> own_exe;
  Clock clock;
};

SharingSystem default_sharing_system();

// Seams to the local server's own code (configuration and WSL): the port it
// publishes (19630 when unknown) and whether its configuration is readable.
std::uint16_t local_server_port();
bool local_server_present();

// Whether the server's configuration counts as present: a default
// distribution reported as stopped is never started to look.
bool server_present_from(const std::optional<std::string>& default_distro_state,
                         const std::function<bool()>& config_readable);

}  // namespace vdesk::lan

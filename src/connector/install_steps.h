// What the installer's hooks and the window's start both do around the
// connector: place it from the package (the seed), and register or delete
// the log-on autostart value.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::connector {

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// "Varnimoth " + the deployment code.
std::string autostart_value_name(std::string_view deployment);
// The executable's full path between double quotes, then " --autostart".
std::string autostart_data(const std::filesystem::path& desktop_exe);
std::vector<std::string> reg_add_arguments(std::string_view deployment, std::string_view data);
// Deletes the deployment's autostart value through reg.exe and waits for it;
// whether reg.exe ran and what it answered is ignored (the value may be gone).
void delete_autostart(std::string_view deployment);
// Writes this executable's autostart value for the resolved deployment.
void register_autostart();
// The same for `desktop_exe`: the updater names the copy it made current.
void register_autostart_for(const std::filesystem::path& desktop_exe);
// The reg.exe run that writes `desktop_exe`'s autostart value, for a caller
// that runs it its own way; none (the skip said) without a deployment or reg.exe.
struct ProgramRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};
std::optional<ProgramRun> autostart_registration(const std::filesystem::path& desktop_exe);

// Copies the packaged connector into the install root unless one is
// installed there already, and writes the deployment marker.
std::expected<void, std::string> seed_daemon();

// Runs a program with the standard handles inherited and waits for it
// without a limit; whether it starts or how it ends does not matter.
void run_and_wait(const std::expected<std::filesystem::path, std::string>& program,
                  const std::vector<std::string>& arguments);

}  // namespace vdesk::connector

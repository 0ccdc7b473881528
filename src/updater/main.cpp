/*
 * Updater entry point: arguments that cannot be read exit with code 2; otherwise updater_main's
 * result is the exit code.
 */
#include "platform/system.h"
#include "update/updater_cli.h"

int main(int argc, char** argv) {
  vdesk::platform::init_process(argc, argv);
  auto args = vdesk::platform::process_arguments();
  if (!args) {
    vdesk::platform::write_stderr("varnimoth-updater: " + args.error() + "\n");
    return 2;
  }
  return vdesk::update::updater_main(*args, [](std::string_view) {});
}

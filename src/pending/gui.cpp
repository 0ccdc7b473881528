// The window shell is not in this build yet.
#include "pending/not_built.h"
#include "roles.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/asset_table.h"

namespace vdesk {
// The context (with the embedded web UI) is built as the shell will need it;
// the shell itself is not here yet.
void run_gui(bool) {
  const auto assets = varnimoth::app_context::embedded_asset_descriptor();
  const auto context = varnimoth::app_context::create_app_context_or_exit(assets);
  (void)context;
  pending::not_built("the window shell");
}
}  // namespace vdesk

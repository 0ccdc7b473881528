// Asset tables built from test folders by the same build step as the program's own.
#pragma once
#include "varnimoth/app_context/asset_table.h"

namespace varnimoth::app_context {

// app-context/testing/fixture-web
AssetDescriptor fixture_web_descriptor();
// The folder of generate_web_tree().
AssetDescriptor generated_tree_descriptor();

}  // namespace varnimoth::app_context

// The shell's request path for files of the application's own origin: the
// fallback chain that ends at the web UI's entry page.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnimoth/app_context/asset_table.h"

namespace varnimoth::app_context {

// Where the serving lines go; an empty sink drops them.
struct AssetLog {
  std::function<void(std::string_view)> debug;
  std::function<void(std::string_view)> error;
};

// The program's pages run with the shell's command bridge, so no script may
// run that the program did not ship: no inline scripts or event handlers, no
// scripts of other origins (documents written into a page, such as the print
// window's, carry content from the server and from users).
inline constexpr std::string_view kContentSecurityPolicy =
    "script-src 'self' 'wasm-unsafe-eval'; object-src 'none'; base-uri 'self'";

struct ResponseHeader {
  std::string name;
  std::string value;
};

struct EmbeddedResponse {
  std::string asset_path;  // the table key that was served
  std::string mime_type;
  std::vector<std::uint8_t> body;
  std::vector<ResponseHeader> headers;  // sent besides the content type
};

// Error: "asset not found: " + path, when not even "/index.html" is there.
std::expected<EmbeddedResponse, std::string> serve_embedded_asset(const AssetTable& table, std::string_view path,
                                                                  const AssetLog& log = {});

// "%XX" becomes its byte (anything else after "%" stays as it is), then
// sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Media type by the path's extension; without a known one, from the bytes.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace varnimoth::app_context

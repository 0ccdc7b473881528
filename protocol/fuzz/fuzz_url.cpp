// URL reading, origins and install-URL resolution. The input is split at the
// first newline into a server URL and an install path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnimoth/protocol/desktop_sync.h"
#include "varnimoth/protocol/url.h"

using namespace varnimoth::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = parse_url(input)) (void)format_origin(*url);
  (void)normalize_server_origin(input);
  const std::size_t newline = input.find('\n');
  const std::string_view server = input.substr(0, newline);
  const std::string_view path = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  (void)desktop_sync_url(server);
  if (auto resolved = resolve_install_url(server, path)) {
    // Whatever is accepted stays on the server's origin.
    if (format_origin(*parse_url(*resolved)) != format_origin(*parse_url(server))) __builtin_trap();
  }
  return 0;
}

// The bridge plumbing both backends share: the address of the program's own
// pages, the reply envelope the page's bridge reads, the script that hands an
// event to a page, and how one bridge message becomes a routed page call.
// What crosses the engine, and the Base64 codec, stays with each backend.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/shell.h"

namespace vdesk::shell {

// The address of the program's own page `path` (leading slashes ignored).
std::string app_url(std::string_view origin, std::string_view path);
// Whether a window of the program's own pages may show `url` in its top
// frame: a page of `origin`, or a blob document such a page makes. Not an
// about: page: a blank window has no bridge, and nothing would bring the
// program's page back. Anything else goes where outside links go, and the
// program's page stays.
bool stays_on_app_pages(std::string_view origin, std::string_view url);

using Base64Encoder = std::function<std::string(const std::vector<std::uint8_t>&)>;
// None when the text is not Base64.
using Base64Decoder = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view)>;

// The reply as the page's bridge reads it: {"ok":true,"value":…},
// {"ok":true,"bytes":"<Base64>"} or {"ok":false,"error":…}.
std::string reply_envelope(const ReplyPayload& payload, const Base64Encoder& base64);

// The script that hands `payload_json` to a page's listeners of `event`.
std::string event_script(std::string_view event, std::string_view payload_json);

// Where one bridge message came from and how its reply goes back.
struct BridgeSource {
  std::shared_ptr<Window> window;
  // The page's address as the engine reports it. None where the engine
  // tells no sender: the relay's "url" (its own location) stands for it.
  std::optional<std::string> engine_page_url;
  Base64Decoder from_base64;
  // The delivery of the reply to the call of `command` the relay numbered
  // `id` (none when the message carries no number). Any thread.
  std::function<std::function<void(ReplyPayload)>(std::string_view command, std::optional<std::int64_t> id)> reply_to;
};

// Reads one bridge message ({"cmd", "args" or "raw", and "id"/"url" as the
// relay sends them}) and routes it as a page call from the source's window;
// a message that is no complete call is answered with an error.
void receive_bridge_message(App& app, const ShellConfig& config, std::string_view app_origin, std::string_view message,
                            const BridgeSource& source);

// The answer to a message that cannot even be read as a call.
void refuse_bridge_message(std::function<void(ReplyPayload)> deliver, std::string_view why);

}  // namespace vdesk::shell

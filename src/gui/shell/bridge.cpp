/*
 * Builds addresses of the program's pages, the reply envelopes and event scripts the page bridge
 * reads, and turns one JSON bridge message into an Invoke for route_invoke. A message is parsed,
 * its known members picked out by type, the page address taken from the engine when it names one,
 * and Base64 raw bytes preferred over JSON args text. A message lacking a command, page address or
 * arguments is answered with an error through the source's reply delivery, numbered by its id when
 * it has one.
 */
#include "gui/shell/bridge.h"

#include "common/json.h"

namespace vdesk::shell {

// E.g. origin "O" and path "//a/b" give "O/a/b"; an empty path gives "O/".
std::string app_url(std::string_view origin, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(origin) + "/" + std::string(path);
}

bool stays_on_app_pages(std::string_view origin, std::string_view url) {
  // A blob URL carries its creator's address after "blob:", so that address is what is checked.
  if (url.starts_with("blob:")) url.remove_prefix(5);
  // The origin ends where its path begins: "…localhost.example" or
  // "…localhost@example" is another host.
  return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

std::string reply_envelope(const ReplyPayload& payload, const Base64Encoder& base64) {
  switch (payload.kind) {
    case ReplyPayload::Kind::json:
      // The value is inserted as JSON text unquoted, so payload.json must already be valid JSON.
      return "{\"ok\":true,\"value\":" + payload.json + "}";
    case ReplyPayload::Kind::bytes:
      return "{\"ok\":true,\"bytes\":\"" + base64(payload.bytes) + "\"}";
    case ReplyPayload::Kind::error:
      break;
  }
  // The error kind falls out of the switch to here, as does any kind value outside the three
  // cases.
  return "{\"ok\":false,\"error\":" + payload.json + "}";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload goes in as a quoted string; the page's listener JSON.parses it back.
  return "window.postMessage({__varnimothBridge:'event',event:" + json::quote(event) +
         ",payload:" + json::quote(payload_json) + "},'*');";
}

void refuse_bridge_message(std::function<void(ReplyPayload)> deliver, std::string_view why) {
  // Nothing was read from the message, so the reply names no command and carries no id.
  Responder("<unnamed>", std::move(deliver)).send(ReplyPayload::error_text(why));
}

void receive_bridge_message(App& app, const ShellConfig& config, std::string_view app_origin, std::string_view message,
                            const BridgeSource& source) {
  std::optional<std::int64_t> id;
  std::string command = "<unnamed>";
  // Uses command and id as read so far: a message failing before its cmd is read is answered as
  // "<unnamed>" with no id.
  const auto fail = [&](std::string_view why) {
    Responder(command, source.reply_to(command, id)).send(ReplyPayload::error_text(why));
  };
  const auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return fail("the bridge message is not a JSON object");

  Invoke call;
  std::string stated_url;
  const json::Value* args = nullptr;
  const json::Value* raw = nullptr;
  // Members of the wrong type are ignored; when a key repeats, the last matching one wins.
  for (const auto& [key, member] : parsed->members) {
    if (key == "id" && member.is_integer()) id = member.signed_value;
    if (key == "cmd" && member.is_string()) call.command = member.string;
    if (key == "url" && member.is_string()) stated_url = member.string;
    if (key == "args" && member.is_string()) args = &member;
    if (key == "raw" && member.is_string()) raw = &member;
  }
  // Where the engine names the sender, that is the page's address, never the message's own word.
  call.page_url = source.engine_page_url ? *source.engine_page_url : std::move(stated_url);
  if (!call.command.empty()) command = call.command;
  if (call.command.empty() || call.page_url.empty() || (!args && !raw))
    return fail("the bridge message lacks its command, page or arguments");
  // With both raw and args present, raw is used and args dropped.
  if (raw) {
    auto bytes = source.from_base64(raw->string);
    if (!bytes) return fail("the bridge message's bytes are not Base64");
    call.args = std::move(*bytes);
  } else {
    call.args = args->string;
  }
  call.window_label = source.window->label();
  call.webview_label = call.window_label;
  call.window = source.window;
  // The id goes into the delivery, so the reply settles the page's promise for this call.
  call.responder = Responder(call.command, source.reply_to(call.command, id));
  route_invoke(app, config, app_origin, std::move(call));
}

}  // namespace vdesk::shell

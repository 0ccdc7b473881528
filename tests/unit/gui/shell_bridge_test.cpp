// The bridge plumbing both shell backends share, below any engine: a message
// as the relay sends it becomes one routed call or one error reply.
#include <gtest/gtest.h>

#include "common/json.h"
#include "fake_shell.h"
#include "gui/shell/bridge.h"

namespace gui_tests {
namespace {

constexpr std::string_view kOrigin = "varnimoth://localhost";
const std::string kPage = "varnimoth://localhost/index.html";

// A stand-in codec: "AAEC" is the only Base64 it knows.
std::optional<std::vector<std::uint8_t>> test_decoder(std::string_view text) {
  if (text == "AAEC") return std::vector<std::uint8_t>{0, 1, 2};
  return std::nullopt;
}
// Writes only a byte count, so the envelope tests check where the bytes go rather than how they
// are encoded.
std::string test_encoder(const std::vector<std::uint8_t>& bytes) {
  return "<" + std::to_string(bytes.size()) + " bytes>";
}

struct Received {
  std::optional<shell::Invoke> call;
  std::vector<std::optional<std::int64_t>> reply_ids;
  // The command each reply is for, as the backend's log names it.
  std::vector<std::string> reply_commands;
  std::vector<shell::ReplyPayload> replies;
};

// The handler records the call and answers "true". `reply_to` logs each reply's id and command and
// returns a sink that collects the payload. So an accepted call yields one JSON reply, and a
// rejected message yields one error reply.
Received receive(std::string_view message, std::optional<std::string> engine_page_url = std::nullopt) {
  FakeApp app;
  Received got;
  shell::ShellConfig config;
  config.on_command = [&](shell::App&, shell::Invoke& call) {
    got.call = call;
    call.responder.send(shell::ReplyPayload::ok_json("true"));
    return true;
  };
  shell::BridgeSource source;
  source.window = std::make_shared<FakeWindow>(opts("main"));
  source.engine_page_url = std::move(engine_page_url);
  source.from_base64 = test_decoder;
  source.reply_to = [&](std::string_view command, std::optional<std::int64_t> id) {
    got.reply_ids.push_back(id);
    got.reply_commands.emplace_back(command);
    return [&got](shell::ReplyPayload payload) { got.replies.push_back(std::move(payload)); };
  };
  shell::receive_bridge_message(app, config, kOrigin, message, source);
  // The responder's sink refers to this function's local `got`, which is returned by copy;
  // clearing it keeps the returned call from holding that sink.
  if (got.call) got.call->responder = {};  // the channel's owner is gone with the app
  return got;
}

TEST(ShellBridge, MessagesThatAreNoCompleteCallAreAnsweredWithAnError) {
  struct Case {
    std::string message;
    std::optional<std::string> engine_url;
    std::optional<std::int64_t> id;
    std::string error;
    std::string command = "status";
  };
  const std::string lacks = "the bridge message lacks its command, page or arguments";
  // The cases cover text that is not JSON, an array, missing `args`, missing `cmd`, a missing page
  // url, blocked `raw` bytes, and fields of the wrong type. A string id is dropped to `nullopt`,
  // and a numeric `cmd` counts as unnamed.
  const Case cases[] = {
      {"not json", std::nullopt, std::nullopt, "the bridge message is not a JSON object", "<unnamed>"},
      {"[1]", std::nullopt, std::nullopt, "the bridge message is not a JSON object", "<unnamed>"},
      {R"({"id":7,"cmd":"status","url":")" + kPage + "\"}", std::nullopt, 7, lacks},
      {R"({"id":8,"args":"{}","url":")" + kPage + "\"}", std::nullopt, 8, lacks, "<unnamed>"},
      {R"({"cmd":"status","args":"{}"})", std::nullopt, std::nullopt, lacks},
      // An engine that names no address is not overruled by the message.
      {R"({"id":9,"cmd":"status","args":"{}","url":")" + kPage + "\"}", "", 9, lacks},
      {R"({"id":-2,"cmd":"status","raw":"@@","url":")" + kPage + "\"}", std::nullopt, -2,
       "the bridge message's bytes are not Base64"},
      {R"({"id":"4","cmd":1,"args":"{}","url":")" + kPage + "\"}", std::nullopt, std::nullopt, lacks, "<unnamed>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Received got = receive(c.message, c.engine_url);
    EXPECT_FALSE(got.call);
    ASSERT_EQ(got.replies.size(), 1u);
    EXPECT_EQ(got.replies[0].kind, shell::ReplyPayload::Kind::error);
    EXPECT_EQ(got.replies[0].json, vdesk::json::quote(c.error));
    // The reply goes back under the message's id as given, even a negative one; the command is
    // named "<unnamed>" when none could be read.
    EXPECT_EQ(got.reply_ids.back(), c.id);
    EXPECT_EQ(got.reply_commands.back(), c.command);
  }
}

TEST(ShellBridge, ACompleteCallReachesTheHandlerFromItsWindow) {
  // The `args` text reaches the handler as the string alternative. Both labels come from the
  // source window, "main".
  const Received text = receive(R"({"id":3,"cmd":"status","args":"{\"a\":1}","url":")" + kPage + "\"}");
  ASSERT_TRUE(text.call);
  EXPECT_EQ(text.call->command, "status");
  EXPECT_EQ(text.call->page_url, kPage);
  EXPECT_EQ(text.call->window_label, "main");
  EXPECT_EQ(text.call->webview_label, "main");
  EXPECT_EQ(std::get<std::string>(text.call->args), R"({"a":1})");
  ASSERT_EQ(text.replies.size(), 1u);
  EXPECT_EQ(text.replies[0].kind, shell::ReplyPayload::Kind::json);
  EXPECT_EQ(text.reply_ids.back(), 3);
  EXPECT_EQ(text.reply_commands.back(), "status");

  const Received bytes = receive(R"({"cmd":"status","raw":"AAEC","url":")" + kPage + "\"}");
  ASSERT_TRUE(bytes.call);
  // `raw` is decoded into the byte alternative of `args`. A message without an id is answered with
  // `nullopt`.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes.call->args), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(bytes.reply_ids.back(), std::nullopt);

  // The engine's word on the sender beats the message's: a page of another
  // origin that claims ours is refused.
  const std::string claimed = R"({"cmd":"status","args":"{}","url":")" + kPage + "\"}";
  EXPECT_TRUE(receive(claimed, kPage).call);
  // An engine url from another origin is refused with the ACL error, even though the message
  // claims our page.
  const Received foreign = receive(claimed, "https://elsewhere.example/");
  EXPECT_FALSE(foreign.call);
  ASSERT_EQ(foreign.replies.size(), 1u);
  EXPECT_EQ(foreign.replies[0].json, vdesk::json::quote("Command status not allowed by ACL"));
}

TEST(ShellBridge, EnvelopeEventScriptAndAppAddress) {
  // A JSON value goes under "value" unquoted. Bytes go under "bytes" through the encoder, and an
  // error goes under "error" as a quoted string.
  EXPECT_EQ(shell::reply_envelope(shell::ReplyPayload::ok_json(R"({"a":1})"), test_encoder),
            R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(shell::reply_envelope(shell::ReplyPayload::ok_bytes({1, 2, 3}), test_encoder),
            R"({"ok":true,"bytes":"<3 bytes>"})");
  EXPECT_EQ(shell::reply_envelope(shell::ReplyPayload::error_text("no \"way\""), test_encoder),
            R"({"ok":false,"error":"no \"way\""})");

  // Names and payloads go in as JSON strings, so neither can change the script.
  EXPECT_EQ(shell::event_script("a'b\"", R"({"x":"</script>"})"),
            R"(window.postMessage({__varnimothBridge:'event',event:"a'b\"",payload:"{\"x\":\"</script>\"}"},'*');)");

  EXPECT_EQ(shell::app_url(kOrigin, "index.html"), "varnimoth://localhost/index.html");
  // Leading slashes on the path collapse to one; an empty path gives the origin with a single
  // slash.
  EXPECT_EQ(shell::app_url(kOrigin, "//pdf/viewer.html?x=1"), "varnimoth://localhost/pdf/viewer.html?x=1");
  EXPECT_EQ(shell::app_url(kOrigin, ""), "varnimoth://localhost/");
}

// A blank top frame has no bridge and no way back: about: pages leave too.
TEST(AppPages, OnlyTheProgramsOwnOriginAndItsBlobDocumentsStay) {
  // Only our exact origin stays, with any path, query or fragment, along with blob URLs of that
  // origin. A look-alike host, userinfo, a port, other schemes, about: pages in any case, and the
  // empty string all leave.
  const std::pair<const char*, bool> cases[] = {
      {"varnimoth://localhost/index.html", true},
      {"varnimoth://localhost/pdf/viewer.html?x=1#p", true},
      {"varnimoth://localhost", true},
      {"blob:varnimoth://localhost/5d0a7c31", true},
      {"about:blank", false},
      {"about:blank#top", false},
      {"about:srcdoc", false},
      {"ABOUT:BLANK", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:9/varnimoth://localhost/", false},
      {"varnimoth://localhost.example.com/", false},
      {"varnimoth://localhost@example.com/", false},
      {"varnimoth://localhost:8080/", false},
      {"blob:https://example.com/5d0a7c31", false},
      {"about:config", false},
      {"data:text/html,<p>x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, stays] : cases) EXPECT_EQ(shell::stays_on_app_pages(kOrigin, url), stays) << url;
}

// Release builds keep the engine's developer tools shut unless asked for
// with exactly "1"; debug builds keep them open.
TEST(DevTools, OpenInDebugBuildsAndInReleaseBuildsOnlyWhenAskedFor) {
  // Each tuple is (release, variable, open). Debug builds are always open; release builds open
  // only for exactly "1".
  const std::tuple<bool, std::optional<std::string>, bool> cases[] = {
      {false, std::nullopt, true}, {false, "0", true},    {true, std::nullopt, false}, {true, "1", true},
      {true, "0", false},          {true, "true", false}, {true, " 1", false},         {true, "", false},
  };
  for (const auto& [release, variable, open] : cases) {
    SCOPED_TRACE(std::string(release ? "release " : "debug ") + variable.value_or("<unset>"));
    EXPECT_EQ(shell::devtools_enabled(release, variable), open);
  }
}

}  // namespace
}  // namespace gui_tests

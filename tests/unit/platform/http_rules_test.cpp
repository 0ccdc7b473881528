// The parts of the HTTP client that need no network: digests, the text body
// reader and the redirect rules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/http_detail.h"
#include "platform/sha256.h"

namespace vdesk::platform {
namespace {

using namespace http_detail;

std::string sha256_hex(const std::vector<std::string>& pieces) {
  auto digest = platform::Sha256::create();
  EXPECT_TRUE(digest.has_value());
  for (const auto& p : pieces) digest->update(p.data(), p.size());
  auto sum = digest->finish();
  EXPECT_TRUE(sum.has_value());
  return to_hex(*sum);
}

TEST(HttpRules, ToHex) {
  EXPECT_EQ(to_hex({}), "");
  const std::uint8_t two[] = {0x0a, 0xff};
  EXPECT_EQ(to_hex(two), "0aff");
  const std::uint8_t edges[] = {0x00, 0x09, 0x10, 0x7f, 0x80};
  EXPECT_EQ(to_hex(edges), "0009107f80");
}

TEST(HttpRules, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same bytes fed in uneven pieces, as a download delivers them.
  std::vector<std::string> pieces;
  // Piece sizes follow n → n*7 % 65537 + 1, so they run 1, 8, 57, 400, 2801, 19608, 6183, … and
  // always stay between 1 and 65537; the stream is cut into uneven pieces without a fixed pattern.
  for (std::size_t total = 0, n = 1; total < 1000000; total += n, n = n * 7 % 65537 + 1)
    pieces.emplace_back(std::min(n, 1000000 - total), 'a');
  EXPECT_EQ(sha256_hex(pieces), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A reader that hands out `body` in pieces of at most `piece` bytes, then
// either the end or `error`.
BodyRead pieces_of(std::string body, std::size_t piece, std::optional<std::string> error = std::nullopt) {
  // Copies of the returned reader share this one remaining string, so each byte is handed out only
  // once, whichever copy is called.
  auto rest = std::make_shared<std::string>(std::move(body));
  return [rest, piece, error](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    // Once drained, every further call repeats the end: the given error if there is one, else 0.
    if (rest->empty()) {
      if (error) return std::unexpected(*error);
      return 0;
    }
    // The piece limit, the caller's buffer and what is left all bound a read. For example, "not
    // here" with piece 3 comes out as 3, 3 and 2 bytes, then 0.
    const std::size_t n = std::min({rest->size(), buffer.size(), piece});
    std::memcpy(buffer.data(), rest->data(), n);
    rest->erase(0, n);
    return n;
  };
}

// A stream's digest is taken over exactly the bytes passed on, chunk by chunk.
TEST(HttpRules, Sha256OfStream) {
  const std::string big(70000, 'x');  // more than one 64 KiB buffer
  // A piece size of 1 MiB is larger than any buffer, so there the buffer size alone decides how
  // much each read takes.
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    std::string passed;
    const auto sum =
        platform::sha256_of_stream(pieces_of(big, size), [&](std::string_view p) -> std::expected<void, std::string> {
          passed += p;
          return {};
        });
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(passed, big) << size;
    EXPECT_EQ(to_hex(*sum), sha256_hex({big})) << size;
  }
  // Without a sink, only the digest is asked for.
  const auto abc = platform::sha256_of_stream(pieces_of("abc", 1));
  ASSERT_TRUE(abc);
  EXPECT_EQ(to_hex(*abc), sha256_hex({"abc"}));
}

TEST(HttpRules, Sha256OfStreamEndsAtTheFirstFailure) {
  // The three bytes are read first, then the reader's error text comes back unchanged as the
  // result.
  EXPECT_EQ(platform::sha256_of_stream(pieces_of("abc", 1, "reset by peer")).error(), "reset by peer");

  int reads = 0;
  // The wrapper counts calls into the shared reader, so the test can see how often the stream was
  // pulled.
  const auto counted = [&reads, inner = pieces_of("abcdef", 2)](std::span<char> b) {
    ++reads;
    return inner(b);
  };
  const auto refused = platform::sha256_of_stream(counted, [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk full"));
  });
  EXPECT_EQ(refused.error(), "disk full");
  EXPECT_EQ(reads, 1);  // nothing more is pulled once a chunk cannot be kept
}

TEST(HttpRules, Sha256OfFile) {
  const auto path = std::filesystem::temp_directory_path() / "sha256_of_file_abc";
  // write_file gives a falsy value on success, so ASSERT_FALSE expects no error.
  ASSERT_FALSE(platform::write_file(path, "abc"));
  const auto sum = platform::sha256_of_file(path);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(to_hex(*sum), sha256_hex({"abc"}));
  EXPECT_EQ(platform::sha256_of_file(path.string() + ".missing").error(), "open failed");
}

TEST(HttpRules, ReadTextResponse) {
  // A status outside 2xx is still a value. The body is gathered from 3-byte pieces, and the status
  // passes through.
  auto ok = read_text_response(404, pieces_of("not here", 3));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 404);
  EXPECT_EQ(ok->body, "not here");

  // Each byte comes as its own read. The stray 0xff and the unfinished three-byte sequence at the
  // end each become one U+FFFD, and the reader carries the partial bytes across reads.
  auto lossy = read_text_response(200, pieces_of("a\xff"
                                                 "b\xe2\x82",
                                                 1));
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->body,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");

  const auto limit = read_text_response(200, pieces_of(std::string(kMaxTextBodyBytes, 'x'), 70000));
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->body.size(), kMaxTextBodyBytes);

  const auto over = read_text_response(200, pieces_of(std::string(kMaxTextBodyBytes + 1, 'x'), 70000));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, body_too_large_text());
  EXPECT_EQ(over.error().status, 200);

  // A read that fails partway reports the reader's message and the response status, not the
  // partial body.
  const auto cut = read_text_response(503, pieces_of("partial", 4, "connection reset"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "connection reset");
  EXPECT_EQ(cut.error().status, 503);
}

TEST(HttpRules, FollowRedirect) {
  const UrlOrigin http_a{"http", "a.example", 80};
  const UrlOrigin http_a_8080{"http", "a.example", 8080};
  const UrlOrigin https_a{"https", "a.example", 443};
  const UrlOrigin http_b{"http", "b.example", 80};
  const UrlOrigin ftp_a{"ftp", "a.example", 21};
  // The request carries two headers and a body, so each case can show which of them survive the
  // redirect.
  const HttpRequest post{
      "POST", "http://a.example/x", {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}, "{}"};

  struct Case {
    const char* name;
    std::uint16_t status;
    UrlOrigin from, to;
    // This is the count of redirects already followed before this one. With 4 the move is allowed;
    // with 5 it is refused.
    int followed;
    bool refused;
    bool keeps_auth;
    const char* method;
  };
  const Case cases[] = {
      {"same origin keeps the header", 307, http_a, http_a, 0, false, true, "POST"},
      {"other host drops it", 307, http_a, http_b, 0, false, false, "POST"},
      {"other port drops it", 308, http_a, http_a_8080, 0, false, false, "POST"},
      {"other scheme drops it", 307, http_a, https_a, 0, false, false, "POST"},
      {"303 turns a POST into a GET", 303, http_a, http_a, 0, false, true, "GET"},
      {"302 turns a POST into a GET", 302, http_a, http_b, 0, false, false, "GET"},
      {"fifth redirect is followed", 301, http_a, http_a, 4, false, true, "GET"},
      {"sixth redirect is refused", 301, http_a, http_a, 5, true, false, ""},
      {"https down to http is refused", 302, https_a, http_a, 0, true, false, ""},
      {"ftp is refused", 302, http_a, ftp_a, 0, true, false, ""},
      {"an unknown scheme is refused", 302, http_a, UrlOrigin{}, 0, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The origins are passed apart from the URL text, so the rules are judged only on c.from and
    // c.to, and the same target string serves every case.
    const auto next = follow_redirect(post, c.status, "http://target/", c.from, c.to, c.followed);
    ASSERT_EQ(!next.has_value(), c.refused);
    if (c.refused) continue;
    EXPECT_EQ(next->url, "http://target/");
    const bool is_post = std::string(c.method) == "POST";
    // The expected list keeps the request's order, Authorization before Content-Type, because the
    // vectors are compared in order.
    std::vector<HttpHeader> kept;
    if (c.keeps_auth) kept.push_back({"Authorization", "Bearer t"});
    if (is_post) kept.push_back({"Content-Type", "application/json"});
    EXPECT_EQ(next->headers, kept);
    EXPECT_EQ(next->method, c.method);
    EXPECT_EQ(next->body.has_value(), is_post);
  }
  const auto too_many = follow_redirect(post, 302, "http://target/", http_a, http_a, 5);
  // When redirects run out, the refusal text names the limit.
  EXPECT_EQ(too_many.error(), "Maximum (5) redirects followed");
}

}  // namespace
}  // namespace vdesk::platform

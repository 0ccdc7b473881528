// What the two HTTP client implementations share: body limits, the text body
// reader, the redirect rules and the failure texts.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/http_session.h"

namespace vdesk::platform::http_detail {

inline constexpr std::size_t kMaxTextBodyBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kBodyBufferBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{15000};
inline constexpr int kMaxRedirects = 5;
inline constexpr const char* kUserAgent = "Varnimoth-Desktop";

// Pulls the next piece of a body into `buffer`: the byte count (0 at the end)
// or the read error's text.
using BodyRead = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

// The whole body of a received response as text (invalid UTF-8 replaced by
// U+FFFD), or a failure carrying `status`. More than 10 MiB fails.
std::expected<HttpTextResponse, DownloadFailure> read_text_response(std::uint16_t status, const BodyRead& read);

std::string body_too_large_text();
DownloadFailure download_status_failure(std::uint16_t status);
// A download stopped once its body passed the size it was allowed.
DownloadFailure larger_than_failure(std::uint64_t max_bytes, std::optional<std::uint16_t> status);
DownloadFailure create_file_failure(const std::filesystem::path& path, std::string_view error, std::uint16_t status);
// A download ended by a stop request.
DownloadFailure stopped_failure(std::optional<std::uint16_t> status);
// A download that saw no byte move for `stall`.
std::string stall_text(std::chrono::milliseconds stall);
// A get/post whose whole-call limit ran out between two redirect hops.
std::string deadline_text(std::chrono::milliseconds timeout);

using platform::HttpHeader;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // sent in order, names as written
  std::optional<std::string> body;  // POST only
  bool same_origin_only = false;    // a redirect that leaves the origin fails
};

// Both clients turn the two text operations into one request path.
class TextRequestClient : public HttpClient {
 public:
  std::expected<HttpTextResponse, DownloadFailure> http_get(std::string_view url,
                                                            std::chrono::milliseconds timeout) const final {
    return text_call(HttpRequest{"GET", std::string(url), {}, std::nullopt}, timeout);
  }
  std::expected<HttpTextResponse, DownloadFailure> http_get_same_origin(std::string_view url,
                                                                        std::chrono::milliseconds timeout) const final {
    return text_call(HttpRequest{"GET", std::string(url), {}, std::nullopt, true}, timeout);
  }
  std::expected<HttpTextResponse, DownloadFailure> http_post_json(std::string_view url, std::string_view authorization,
                                                                  std::string_view body,
                                                                  std::chrono::milliseconds timeout) const final {
    return text_call(HttpRequest{"POST",
                                 std::string(url),
                                 {{"authorization", std::string(authorization)}, {"content-type", "application/json"}},
                                 std::string(body)},
                     timeout);
  }

 protected:
  virtual std::expected<HttpTextResponse, DownloadFailure> text_call(HttpRequest request,
                                                                     std::chrono::milliseconds timeout) const = 0;
};

// Scheme and host in lower case; port with the scheme's default filled in.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};

// 301, 302, 303, 307, 308: answers that are followed when they name a Location.
bool is_redirect_status(std::uint16_t status);

// The request that follows a redirect answer from `from` to `target` (already
// resolved against the current URL), or the refusal's text. At most five are
// followed, http and https only, never from https down to http; an
// authorization header does not leave its origin (nor does a same-origin-only
// request); 301/302/303 turn a POST into a GET without a body or content type.
std::expected<HttpRequest, std::string> follow_redirect(const HttpRequest& current, std::uint16_t status,
                                                        std::string target, const UrlOrigin& from, const UrlOrigin& to,
                                                        int redirects_followed);

}  // namespace vdesk::platform::http_detail

namespace vdesk::platform {
// The libcurl / WinHTTP client, chosen by the build.
std::shared_ptr<platform::HttpClient> make_system_http_client();
}  // namespace vdesk::platform

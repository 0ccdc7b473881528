// A long-lived HTTP session for the resident host: one set of time-outs for
// every request, no proxy, and requests that hand back their response as soon
// as its headers have arrived so the caller reads the body itself. It shares
// the redirect rules and the request path of the blocking client
// (platform/http.h); WinHTTP on Windows, libcurl elsewhere.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vdesk::platform {

// One request header, sent as written.
struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct SessionTimeouts {
  std::chrono::milliseconds resolve;
  std::chrono::milliseconds connect;
  std::chrono::milliseconds send;
  std::chrono::milliseconds receive;  // each wait for response headers or body bytes
};

// A request whose final response headers have arrived.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual std::uint16_t status() const = 0;
  // The next piece of the body into `buffer`: its size (0 at the end) or the
  // read error's text.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// Used by one thread at a time; requests run one after another.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Applies to requests opened afterwards.
  virtual void set_timeouts(const SessionTimeouts& timeouts) = 0;
  // Sends the request (a body only with "POST") and waits for the final
  // response headers, following redirects as the blocking client does. No
  // compression is asked for: the body is the bytes the server sent. With
  // `whole`, the exchange from the first send to the last body byte fails
  // once that time has passed, however the server paces its bytes.
  virtual std::expected<std::unique_ptr<HttpResponse>, std::string> open_request(
      std::string_view method, std::string_view url, std::span<const HttpHeader> headers,
      std::optional<std::string_view> body, std::optional<std::chrono::milliseconds> whole) = 0;
};

// Direct connections only (no proxy), user agent "Varnimoth-Desktop". The
// error is the system's text ("WinHttpOpen failed: Win32 error ...").
std::expected<std::unique_ptr<HttpSession>, std::string> open_http_session(const SessionTimeouts& timeouts);

}  // namespace vdesk::platform

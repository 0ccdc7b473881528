/*
 * Shared pieces of the two HTTP clients: the process-wide client, the base class's download entry
 * points, hex encoding, the text body reader, the failure texts and the redirect rules.
 * make_http_client builds the system client once and gives every caller that same pointer. The
 * three public download calls all funnel into the protected virtual download, differing only in
 * the size cap and stop token they pass. The client implementations call read_text_response to
 * drain a body through a BodyRead callback into a bounded string, and follow_redirect to turn a
 * redirect answer into the next request or a refusal text.
 */
#include "platform/http.h"

#include <vector>

#include "common/text.h"
#include "platform/http_detail.h"
#include "platform/system.h"

namespace vdesk::platform {

std::shared_ptr<HttpClient> make_http_client() {
  // A function-local static is initialised once, even with concurrent first callers, so every call
  // returns the same shared client.
  static const std::shared_ptr<HttpClient> client = platform::make_system_http_client();
  return client;
}

std::expected<HttpTextResponse, DownloadFailure> HttpClient::http_get_same_origin(std::string_view,
                                                                                  std::chrono::milliseconds) const {
  // The base default fails without sending anything; TextRequestClient overrides it with a
  // same-origin-only GET.
  return std::unexpected(DownloadFailure{"this HTTP client cannot keep redirects within one origin", std::nullopt});
}

std::expected<std::string, DownloadFailure> HttpClient::download_to_file(std::string_view url,
                                                                         const std::filesystem::path& path,
                                                                         std::chrono::milliseconds timeout) const {
  // No size cap and a default stop_token, on which a stop can never be requested.
  return download(url, path, timeout, std::nullopt, {});
}

std::expected<std::string, DownloadFailure> HttpClient::download_to_file_at_most(std::string_view url,
                                                                                 const std::filesystem::path& path,
                                                                                 std::chrono::milliseconds timeout,
                                                                                 std::uint64_t max_bytes) const {
  return download(url, path, timeout, max_bytes, {});
}

std::expected<std::string, DownloadFailure> HttpClient::download_to_file_until(std::string_view url,
                                                                               const std::filesystem::path& path,
                                                                               std::chrono::milliseconds timeout,
                                                                               std::stop_token stop) const {
  return download(url, path, timeout, std::nullopt, std::move(stop));
}

// Example: bytes {0x0a, 0xff} give "0aff".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high nibble comes first, so each byte reads as it is written in hex.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace vdesk::platform

namespace vdesk::platform::http_detail {

std::expected<HttpTextResponse, DownloadFailure> read_text_response(std::uint16_t status, const BodyRead& read) {
  std::string bytes;
  // One 64 KiB buffer is reused for every read; only the filled part is appended.
  std::vector<char> buffer(kBodyBufferBytes);
  for (;;) {
    const auto n = read(buffer);
    if (!n) return std::unexpected(DownloadFailure{n.error(), status});
    // A zero count marks the end of the body.
    if (*n == 0) break;
    // bytes.size() never exceeds the limit, so the subtraction cannot wrap. The check runs before
    // appending: with 100 bytes of room left, a 64 KiB piece fails rather than being cut short.
    if (*n > kMaxTextBodyBytes - bytes.size()) return std::unexpected(DownloadFailure{body_too_large_text(), status});
    bytes.append(buffer.data(), *n);
  }
  return HttpTextResponse{status, utf8_lossy(bytes)};
}

std::string body_too_large_text() {
  return "response body is larger than " + std::to_string(kMaxTextBodyBytes) + " bytes";
}

DownloadFailure download_status_failure(std::uint16_t status) {
  return {"download failed: HTTP " + std::to_string(status), status};
}

DownloadFailure larger_than_failure(std::uint64_t max_bytes, std::optional<std::uint16_t> status) {
  return DownloadFailure{"the download is larger than the expected " + std::to_string(max_bytes) + " bytes", status};
}

DownloadFailure create_file_failure(const std::filesystem::path& path, std::string_view error, std::uint16_t status) {
  return {"create " + platform::path_to_utf8(path) + " failed: " + std::string(error), status};
}

DownloadFailure stopped_failure(std::optional<std::uint16_t> status) {
  return DownloadFailure{"the download was stopped", status};
}

std::string stall_text(std::chrono::milliseconds stall) {
  return "Operation timed out: no data transferred for " + std::to_string(stall.count()) + " milliseconds";
}

std::string deadline_text(std::chrono::milliseconds timeout) {
  return "Operation timed out after " + std::to_string(timeout.count()) + " milliseconds";
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<HttpRequest, std::string> follow_redirect(const HttpRequest& current, std::uint16_t status,
                                                        std::string target, const UrlOrigin& from, const UrlOrigin& to,
                                                        int redirects_followed) {
  // redirects_followed counts hops already taken; with a limit of 5, the sixth redirect is
  // refused. The count is checked before the scheme rules.
  if (redirects_followed >= kMaxRedirects)
    return std::unexpected("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
  if (to.scheme != "http" && to.scheme != "https")
    return std::unexpected(std::string("redirect to a URL that is neither http nor https refused"));
  if (from.scheme == "https" && to.scheme == "http")
    return std::unexpected(std::string("redirect from https to http refused"));
  // Origins compare scheme, host and port, so a change of port alone counts as leaving.
  if (current.same_origin_only && !(from == to))
    return std::unexpected(std::string("redirect to another origin refused"));
  // The copy keeps the method, body, headers and same-origin flag; only the URL is replaced.
  HttpRequest next = current;
  next.url = std::move(target);
  const auto drop = [&](std::string_view name) {
    std::erase_if(next.headers, [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
  };
  // Removed with a case-insensitive name match, so no spelling of the header is carried to another
  // origin.
  if (!(from == to)) drop("authorization");
  // 307 and 308 keep the POST and its body; the other redirect codes downgrade it, and a GET
  // passes through unchanged.
  if (status != 307 && status != 308 && next.method == "POST") {
    next.method = "GET";
    next.body.reset();
    drop("content-type");
  }
  return next;
}

}  // namespace vdesk::platform::http_detail

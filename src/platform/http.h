// Blocking HTTP operations used by the window side: a GET returning text, a
// JSON POST with an authorization header, and a download streamed to a file
// with its SHA-256 computed on the way. libcurl on Linux, WinHTTP on Windows.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace vdesk::platform {

struct HttpTextResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The failure of every operation. `status` is present exactly when a response
// arrived (a failure while reading its body, a refused download status).
struct DownloadFailure {
  std::string message;
  std::optional<std::uint16_t> status;
};

// Stateless: nothing is shared between calls, so any thread may call at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Any final status is a result (404 included). `timeout` bounds the whole call.
  virtual std::expected<HttpTextResponse, DownloadFailure> http_get(std::string_view url,
                                                                    std::chrono::milliseconds timeout) const = 0;
  // As http_get, but a redirect is followed only within the URL's own origin
  // (scheme, host and port); one that leaves it fails. For code fetched to be run.
  virtual std::expected<HttpTextResponse, DownloadFailure> http_get_same_origin(
      std::string_view url, std::chrono::milliseconds timeout) const;
  // Sends "authorization" (even when empty) and "content-type: application/json".
  virtual std::expected<HttpTextResponse, DownloadFailure> http_post_json(std::string_view url,
                                                                          std::string_view authorization,
                                                                          std::string_view body,
                                                                          std::chrono::milliseconds timeout) const = 0;
  // A 2xx body streamed into `path` (replaced; its folder must exist). Returns
  // the lower-case hex SHA-256 of the bytes written. 15 s to connect, then
  // `timeout` for each read and write, no limit on the whole transfer. A file
  // left by a failure after its creation is the caller's to delete; it may
  // be deleted while it is written (it then goes once the writer closes it).
  std::expected<std::string, DownloadFailure> download_to_file(std::string_view url, const std::filesystem::path& path,
                                                               std::chrono::milliseconds timeout) const;
  // As download_to_file, but the transfer stops and fails as soon as the body
  // passes `max_bytes`: a file larger than its publisher said is not fetched whole.
  std::expected<std::string, DownloadFailure> download_to_file_at_most(std::string_view url,
                                                                       const std::filesystem::path& path,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::uint64_t max_bytes) const;
  // As download_to_file, but a stop requested on `stop` ends the transfer,
  // which then fails: libcurl's at once, WinHTTP's before its next read (a
  // read under way waits for its bytes, at most `timeout`).
  std::expected<std::string, DownloadFailure> download_to_file_until(std::string_view url,
                                                                     const std::filesystem::path& path,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token stop) const;

 protected:
  // The download all of them make: no `max_bytes`, no limit; a client that
  // cannot stop a transfer may leave `stop` unread and run it to its end.
  virtual std::expected<std::string, DownloadFailure> download(std::string_view url, const std::filesystem::path& path,
                                                               std::chrono::milliseconds timeout,
                                                               std::optional<std::uint64_t> max_bytes,
                                                               std::stop_token stop) const = 0;
};

// The process-wide client.
std::shared_ptr<HttpClient> make_http_client();

// Two lower-case hex digits per byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vdesk::platform

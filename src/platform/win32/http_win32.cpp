// HttpClient and the host's HttpSession over WinHTTP. HTTPS is verified against the Windows certificate
// store. Redirects are followed here, hop by hop, so that the shared redirect
// rules apply; WinHTTP's own following is switched off.
#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/http_detail.h"
#include "platform/http_session.h"
#include "platform/os_error.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

using namespace http_detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The program's form for a failed Win32 call: name and code, nothing more.
std::string call_failed(const char* call, DWORD code) {
  return std::string(call) + " failed: Win32 error " + std::to_string(code);
}

std::string last_failed(const char* call) { return call_failed(call, GetLastError()); }

std::wstring wide(std::string_view utf8) { return to_wide(utf8_lossy(utf8)).value_or(std::wstring()); }

struct CrackedUrl {
  std::wstring host;
  std::wstring path;  // path and query
  INTERNET_PORT port = 0;
  bool secure = false;
  UrlOrigin origin;
};

std::optional<CrackedUrl> crack(const std::string& url) {
  const std::wstring w = wide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (w.empty() || !WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc)) return std::nullopt;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  CrackedUrl out;
  out.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  out.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.lpszExtraInfo) out.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (out.path.empty()) out.path = L"/";
  out.port = uc.nPort;
  out.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  out.origin = UrlOrigin{out.secure ? "https" : "http", ascii_lower(from_wide(out.host).value_or("")), uc.nPort};
  return out;
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  const std::wstring wbase = wide(base), wloc = wide(location);
  DWORD size = 2048;
  std::wstring out(size, L'\0');
  HRESULT hr = UrlCombineW(wbase.c_str(), wloc.c_str(), out.data(), &size, 0);
  if (hr == E_POINTER) {  // size now holds the length needed
    out.assign(size + 1, L'\0');
    hr = UrlCombineW(wbase.c_str(), wloc.c_str(), out.data(), &size, 0);
  }
  if (hr != S_OK) return std::nullopt;
  out.resize(size);
  return from_wide(out);
}

std::optional<std::uint16_t> query_status(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

// A response header's value, trimmed; empty when it is absent.
std::string query_header(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return std::string(trim_unicode(from_wide(value).value_or("")));
}

std::string query_location(HINTERNET request) { return query_header(request, WINHTTP_QUERY_LOCATION); }

// The body's length as the server announced it, when the bytes read are
// that body as sent (no content encoding); none otherwise.
std::optional<std::uint64_t> announced_length(HINTERNET request) {
  const std::string encoding = ascii_lower(query_header(request, WINHTTP_QUERY_CONTENT_ENCODING));
  if (!encoding.empty() && encoding != "identity") return std::nullopt;
  return parse_decimal(query_header(request, WINHTTP_QUERY_CONTENT_LENGTH), UINT64_MAX);
}

// A connection closed early ends the reads as the body's end would: a body
// shorter than announced is a failure, not the whole answer.
std::optional<DownloadFailure> cut_short(std::uint64_t received, std::optional<std::uint64_t> announced,
                                         std::uint16_t status) {
  if (!announced || received >= *announced) return std::nullopt;
  return DownloadFailure{
      "the connection closed after " + std::to_string(received) + " of " + std::to_string(*announced) + " bytes",
      status};
}

int clamp_ms(milliseconds ms) { return static_cast<int>(std::clamp<long long>(ms.count(), 1, INT_MAX)); }

bool set_dword(HINTERNET h, DWORD option, DWORD value) { return WinHttpSetOption(h, option, &value, sizeof value); }

// An open request whose response headers have arrived, or a redirect to follow.
struct Exchange {
  Handle connect;
  Handle request;
  std::uint16_t status = 0;
  std::string location;  // of a redirect answer, resolved
};

// Sends one hop and waits for its response headers. `limits` is asked
// before each step: what is left of the whole call for get/post, the
// per-read limit for a download or a session request. A gzip answer is
// decoded only when `decode` is set.
std::expected<Exchange, DownloadFailure> exchange(HINTERNET session, const HttpRequest& req,
                                                  const std::function<SessionTimeouts()>& limits, bool decode = true) {
  const auto url = crack(req.url);
  if (!url) return std::unexpected(DownloadFailure{call_failed("WinHttpCrackUrl", ERROR_WINHTTP_INVALID_URL), {}});
  Exchange ex;
  ex.connect.h = WinHttpConnect(session, url->host.c_str(), url->port, 0);
  if (!ex.connect.h) return std::unexpected(DownloadFailure{last_failed("WinHttpConnect"), {}});
  const std::wstring method = wide(req.method);
  ex.request.h = WinHttpOpenRequest(ex.connect.h, method.c_str(), url->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!ex.request.h) return std::unexpected(DownloadFailure{last_failed("WinHttpOpenRequest"), {}});
  HINTERNET h = ex.request.h;
  set_dword(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);
  // gzip decoding needs Windows 8.1; without it nothing compressed is asked for.
  if (decode) set_dword(h, WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_GZIP);
  const SessionTimeouts first = limits();
  WinHttpSetTimeouts(h, clamp_ms(first.resolve), clamp_ms(first.connect), clamp_ms(first.send),
                     clamp_ms(first.receive));
  // Its own default is 90 s, and it must be set before the request is sent:
  // some WinHTTP versions already wait for the response inside the send.
  set_dword(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(clamp_ms(first.receive)));

  if (!req.headers.empty()) {
    std::wstring headers;
    for (const HttpHeader& header : req.headers) headers += wide(header.name) + L": " + wide(header.value) + L"\r\n";
    if (!WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
      return std::unexpected(DownloadFailure{last_failed("WinHttpAddRequestHeaders"), {}});
  }
  const std::string body = req.method == "POST" ? req.body.value_or(std::string()) : std::string();
  const DWORD body_size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), body_size, body_size,
                          0))
    return std::unexpected(DownloadFailure{last_failed("WinHttpSendRequest"), {}});
  const DWORD receive = static_cast<DWORD>(clamp_ms(limits().receive));
  set_dword(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive);
  set_dword(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, receive);
  if (!WinHttpReceiveResponse(h, nullptr))
    return std::unexpected(DownloadFailure{last_failed("WinHttpReceiveResponse"), {}});
  const auto status = query_status(h);
  if (!status) return std::unexpected(DownloadFailure{last_failed("WinHttpQueryHeaders"), {}});
  ex.status = *status;
  if (is_redirect_status(ex.status)) {
    if (const std::string location = query_location(h); !location.empty()) {
      const auto target = resolve(req.url, location);
      if (!target) return std::unexpected(DownloadFailure{"redirect location is not a valid URL", {}});
      ex.location = *target;
    }
  }
  return ex;
}

std::expected<HttpRequest, std::string> next_hop(const HttpRequest& request, const Exchange& ex, int redirects) {
  // A target WinHTTP cannot crack is not http or https: its empty scheme is refused.
  const auto from = crack(request.url);
  const auto to = crack(ex.location);
  return follow_redirect(request, ex.status, ex.location, from ? from->origin : UrlOrigin{},
                         to ? to->origin : UrlOrigin{}, redirects);
}

// Sends `request` and follows its redirects to the first answer that is not
// one. `expired`, when given, is asked before each hop: a call whose whole
// limit has passed stops with its text.
std::expected<Exchange, DownloadFailure> exchange_following(
    HINTERNET session, HttpRequest request, const std::function<SessionTimeouts()>& limits, bool decode,
    const std::function<std::optional<std::string>()>& expired = {}) {
  for (int redirects = 0;; ++redirects) {
    if (expired)
      if (auto text = expired()) return std::unexpected(DownloadFailure{std::move(*text), {}});
    auto ex = exchange(session, request, limits, decode);
    if (!ex || ex->location.empty()) return ex;
    auto next = next_hop(request, *ex, redirects);
    if (!next) return std::unexpected(DownloadFailure{next.error(), {}});
    request = std::move(*next);
  }
}

Handle open_session(DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
  return Handle(WinHttpOpen(wide(kUserAgent).c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
}

class WinHttpClient final : public TextRequestClient {
 private:
  // WinHTTP's blocking reads cannot be broken off from another thread (its
  // handles must not be closed under a synchronous call): a stop is seen
  // between two reads.
  std::expected<std::string, DownloadFailure> download(std::string_view url, const std::filesystem::path& path,
                                                       milliseconds timeout, std::optional<std::uint64_t> max_bytes,
                                                       std::stop_token stop) const override {
    Handle session = open_session();
    if (!session.h) return std::unexpected(DownloadFailure{last_failed("WinHttpOpen"), {}});
    HttpRequest request{"GET", std::string(url), {}, std::nullopt};
    const SessionTimeouts limits{kDownloadConnectTimeout, kDownloadConnectTimeout, timeout, timeout};
    auto ex = exchange_following(
        session.h, std::move(request), [&] { return limits; }, true);
    if (!ex) return std::unexpected(std::move(ex.error()));
    const std::uint16_t status = ex->status;
    if (status < 200 || status > 299) return std::unexpected(download_status_failure(status));
    if (stop.stop_requested()) return std::unexpected(stopped_failure(status));

    // Deletable while it is written: it then goes as it is closed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(create_file_failure(path, last_error_text(), status));
    auto result = stream(ex->request.h, file, status, announced_length(ex->request.h), max_bytes, stop);
    if (!CloseHandle(file) && result) result = std::unexpected(DownloadFailure{last_error_text(), status});
    return result;
  }

  static std::expected<std::string, DownloadFailure> stream(HINTERNET request, HANDLE file, std::uint16_t status,
                                                            std::optional<std::uint64_t> announced,
                                                            std::optional<std::uint64_t> max_bytes,
                                                            const std::stop_token& stop) {
    std::uint64_t received = 0;
    bool too_large = false;
    bool stopped = false;
    const auto read = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
      if (stop.stop_requested()) {
        stopped = true;
        return std::unexpected(std::string("stopped"));
      }
      DWORD n = 0;
      if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n))
        return std::unexpected(last_failed("WinHttpReadData"));
      received += n;
      if (max_bytes && received > *max_bytes) {
        too_large = true;
        return std::unexpected(std::string("too large"));
      }
      return n;
    };
    const auto write = [file](std::string_view chunk) -> std::expected<void, std::string> {
      for (std::size_t done = 0; done < chunk.size();) {
        DWORD written = 0;
        if (!WriteFile(file, chunk.data() + done, static_cast<DWORD>(chunk.size() - done), &written, nullptr))
          return std::unexpected(last_error_text());
        done += written;
      }
      return {};
    };
    auto sum = sha256_of_stream(read, write);
    if (too_large) return std::unexpected(larger_than_failure(*max_bytes, status));
    if (stopped) return std::unexpected(stopped_failure(status));
    if (!sum) return std::unexpected(DownloadFailure{sum.error(), status});
    if (auto cut = cut_short(received, announced, status)) return std::unexpected(std::move(*cut));
    return to_hex(*sum);
  }

  std::expected<HttpTextResponse, DownloadFailure> text_call(HttpRequest request, milliseconds timeout) const override {
    const auto deadline = Clock::now() + timeout;
    const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
    Handle session = open_session();
    if (!session.h) return std::unexpected(DownloadFailure{last_failed("WinHttpOpen"), {}});
    auto ex = exchange_following(
        session.h, std::move(request),
        [&] {
          const auto l = left();
          return SessionTimeouts{l, l, l, l};
        },
        true,
        [&]() -> std::optional<std::string> {
          if (left().count() < 1) return deadline_text(timeout);
          return std::nullopt;
        });
    if (!ex) return std::unexpected(std::move(ex.error()));
    HINTERNET h = ex->request.h;
    const auto announced = announced_length(h);
    std::uint64_t received = 0;
    auto response =
        read_text_response(ex->status, [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
          // Each read gets what is left of the whole call.
          const auto remaining = left();
          if (remaining.count() < 1) return std::unexpected(call_failed("WinHttpReadData", ERROR_WINHTTP_TIMEOUT));
          set_dword(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(clamp_ms(remaining)));
          // WinHttpReadData waits to fill the buffer, each socket read with a
          // fresh time-out, so a trickling body would outlive the call's limit.
          // Asking what has arrived first keeps each read to one wait.
          DWORD available = 0;
          if (!WinHttpQueryDataAvailable(h, &available))
            return std::unexpected(last_failed("WinHttpQueryDataAvailable"));
          const DWORD want = available == 0 ? static_cast<DWORD>(buffer.size())
                                            : std::min(available, static_cast<DWORD>(buffer.size()));
          DWORD n = 0;
          if (!WinHttpReadData(h, buffer.data(), want, &n)) return std::unexpected(last_failed("WinHttpReadData"));
          received += n;
          return static_cast<std::size_t>(n);
        });
    if (response)
      if (auto cut = cut_short(received, announced, ex->status)) return std::unexpected(std::move(*cut));
    return response;
  }
};

// The time left of a session request's whole limit, if it has one.
class RequestDeadline {
 public:
  explicit RequestDeadline(std::optional<milliseconds> whole)
      : whole_(whole), end_(whole ? std::optional(Clock::now() + *whole) : std::nullopt) {}
  bool passed() const { return end_ && Clock::now() >= *end_; }
  // `limit`, shortened to what is left.
  milliseconds cap(milliseconds limit) const {
    if (!end_) return limit;
    return std::min(limit, std::chrono::ceil<milliseconds>(*end_ - Clock::now()));
  }
  SessionTimeouts cap(const SessionTimeouts& t) const {
    return {cap(t.resolve), cap(t.connect), cap(t.send), cap(t.receive)};
  }
  std::string text() const { return deadline_text(whole_.value_or(milliseconds(0))); }

 private:
  std::optional<milliseconds> whole_;
  std::optional<Clock::time_point> end_;
};

class WinHttpResponse final : public HttpResponse {
 public:
  WinHttpResponse(Exchange ex, RequestDeadline deadline, milliseconds receive)
      : ex_(std::move(ex)), deadline_(deadline), receive_(receive) {}
  std::uint16_t status() const override { return ex_.status; }
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (deadline_.passed()) return std::unexpected(deadline_.text());
    set_dword(ex_.request.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(clamp_ms(deadline_.cap(receive_))));
    // What has arrived, or one wait of the receive time-out for more.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(ex_.request.h, &available)) {
      if (deadline_.passed()) return std::unexpected(deadline_.text());
      return std::unexpected(last_failed("WinHttpQueryDataAvailable"));
    }
    if (available == 0) return 0;
    DWORD n = 0;
    if (!WinHttpReadData(ex_.request.h, buffer.data(), std::min(available, static_cast<DWORD>(buffer.size())), &n))
      return std::unexpected(last_failed("WinHttpReadData"));
    return static_cast<std::size_t>(n);
  }

 private:
  Exchange ex_;  // both handles close with the response
  RequestDeadline deadline_;
  milliseconds receive_;
};

class WinHttpSession final : public HttpSession {
 public:
  WinHttpSession(Handle session, const SessionTimeouts& timeouts) : session_(std::move(session)) {
    set_timeouts(timeouts);
  }

  void set_timeouts(const SessionTimeouts& timeouts) override {
    timeouts_ = timeouts;
    WinHttpSetTimeouts(session_.h, clamp_ms(timeouts.resolve), clamp_ms(timeouts.connect), clamp_ms(timeouts.send),
                       clamp_ms(timeouts.receive));
  }

  std::expected<std::unique_ptr<HttpResponse>, std::string> open_request(std::string_view method, std::string_view url,
                                                                         std::span<const HttpHeader> headers,
                                                                         std::optional<std::string_view> body,
                                                                         std::optional<milliseconds> whole) override {
    HttpRequest request{std::string(method),
                        std::string(url),
                        {headers.begin(), headers.end()},
                        body ? std::optional<std::string>(*body) : std::nullopt};
    const RequestDeadline deadline(whole);
    auto ex = exchange_following(
        session_.h, std::move(request), [&] { return deadline.cap(timeouts_); }, false,
        [&]() -> std::optional<std::string> {
          if (deadline.passed()) return deadline.text();
          return std::nullopt;
        });
    if (!ex) {
      if (deadline.passed()) return std::unexpected(deadline.text());
      return std::unexpected(std::move(ex.error().message));
    }
    return std::make_unique<WinHttpResponse>(std::move(*ex), deadline, timeouts_.receive);
  }

 private:
  Handle session_;
  SessionTimeouts timeouts_{};
};

}  // namespace

std::shared_ptr<platform::HttpClient> make_system_http_client() { return std::make_shared<WinHttpClient>(); }

std::expected<std::unique_ptr<HttpSession>, std::string> open_http_session(const SessionTimeouts& timeouts) {
  Handle session = open_session(WINHTTP_ACCESS_TYPE_NO_PROXY);
  if (!session.h) return std::unexpected(last_failed("WinHttpOpen"));
  return std::make_unique<WinHttpSession>(std::move(session), timeouts);
}

}  // namespace vdesk::platform

// HttpClient and the host's HttpSession over libcurl. Redirects are followed
// here, hop by hop, so that the shared redirect rules apply; the download and
// the session's requests run on a multi handle so that a stall is seen at
// millisecond resolution.
#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/text.h"
#include "platform/http_detail.h"
#include "platform/http_session.h"
#include "platform/os_error.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

using namespace http_detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::optional<UrlOrigin> origin_of(const std::string& url) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto number = port ? parse_decimal(*port, 65535) : std::nullopt;
  if (!scheme || !host || !number) return std::nullopt;
  return UrlOrigin{ascii_lower(*scheme), ascii_lower(*host), static_cast<std::uint16_t>(*number)};
}

// `location` resolved against `base`, as curl would.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ascii_lower(host) == "localhost") return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(addr, kLoop, 16) == 0;
  }
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// Stream: the body waits in `body` until the reader takes it; the transfer
// pauses while a buffer's worth is waiting.
enum class Mode { Text, Download, Stream };

// One request/response exchange and what the callbacks learnt of it.
struct Hop {
  CURL* easy = nullptr;
  Mode mode = Mode::Text;

  std::optional<std::uint16_t> status;  // set once the final header block is complete
  std::string location;                 // of the response being read
  bool redirect = false;

  // Text mode: the body, stopped one byte past the limit.
  std::string body;
  bool capped = false;

  // Download mode.
  const std::filesystem::path* path = nullptr;
  Sha256* digest = nullptr;
  int fd = -1;
  std::optional<std::uint64_t> max_bytes;  // the body may not pass it
  std::uint64_t written = 0;
  std::optional<DownloadFailure> failure;  // our own reason for ending the transfer
  std::stop_token stop;                    // ends the transfer once requested

  // Stream mode.
  bool paused = false;

  // Stall detection (download mode).
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0, seen_up = 0;

  void touch() { last_activity = Clock::now(); }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  hop.touch();
  if (hop.status) return n;  // trailers
  const std::string_view line(data, n);
  if (starts_with_ci(line, "HTTP/")) {
    hop.location.clear();
    return n;
  }
  if (starts_with_ci(line, "location:")) {
    hop.location = std::string(trim_header_value(line.substr(9)));
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  long code = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;  // an interim answer; the final one follows
  hop.status = static_cast<std::uint16_t>(code);
  if (is_redirect_status(*hop.status) && !hop.location.empty()) {
    hop.redirect = true;
    return 0;  // its body is of no use; the next hop starts from the Location
  }
  if (hop.mode == Mode::Download) {
    if (*hop.status < 200 || *hop.status > 299) {
      hop.failure = download_status_failure(*hop.status);
      return 0;
    }
    hop.fd = ::open(hop.path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (hop.fd < 0) {
      hop.failure = create_file_failure(*hop.path, last_error_text(), *hop.status);
      return 0;
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  hop.touch();
  if (hop.mode == Mode::Stream) {
    if (!hop.body.empty() && hop.body.size() + n > kBodyBufferBytes) {
      hop.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again after the unpause
    }
    hop.body.append(data, n);
    return n;
  }
  if (hop.mode == Mode::Text) {
    const size_t room = kMaxTextBodyBytes + 1 - hop.body.size();
    if (n > room - 1) {
      hop.body.append(data, std::min(n, room));
      hop.capped = true;
      return 0;
    }
    hop.body.append(data, n);
    return n;
  }
  if (hop.max_bytes && hop.written + n > *hop.max_bytes) {
    hop.failure = larger_than_failure(*hop.max_bytes, hop.status);
    return 0;
  }
  hop.written += n;
  hop.digest->update(data, n);
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(hop.fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      hop.failure = DownloadFailure{last_error_text(), hop.status};
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& hop = *static_cast<Hop*>(user);
  if (dlnow != hop.seen_down || ulnow != hop.seen_up) {
    hop.seen_down = dlnow;
    hop.seen_up = ulnow;
    hop.touch();
  }
  return 0;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto& hop = *static_cast<Hop*>(user);
  hop.connected = true;  // the stall clock starts once the connection stands
  hop.touch();
  return CURL_PREREQFUNC_OK;
}

struct Transfer {
  CURLcode code = CURLE_OK;
  bool stalled = false;
  bool overran = false;  // the deadline passed
  bool stopped = false;  // a stop was requested on the hop's token
};

// An easy handle driven step by step on its own multi handle, ended once no
// byte has moved for `stall` after the connection was made, or at the
// deadline whatever moves.
class MultiTransfer {
 public:
  MultiTransfer(CURL* easy, Hop& hop, milliseconds stall, std::optional<Clock::time_point> deadline = std::nullopt)
      : easy_(easy), hop_(hop), stall_(stall), deadline_(deadline) {
    if (!multi_) return;
    curl_multi_add_handle(multi_, easy_);
    wake_on_stop_.emplace(hop_.stop, Wake{multi_});
  }
  ~MultiTransfer() {
    if (!multi_) return;
    wake_on_stop_.reset();  // waits for a wake-up under way on another thread
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

  // Lets curl work, then waits for its sockets; false once the transfer has
  // ended (see result()).
  bool step() {
    if (finished_) return false;
    if (!multi_) return finish(CURLE_OUT_OF_MEMORY);
    if (hop_.stop.stop_requested()) {
      result_.stopped = true;
      finished_ = true;
      return false;
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return finish(CURLE_OUT_OF_MEMORY);
    if (running == 0) {
      CURLcode code = CURLE_OK;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) code = msg->data.result;
      return finish(code);
    }
    if (hop_.paused) return true;  // nothing can move until the reader resumes it
    int wait_ms = 1000;
    if (deadline_) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        result_.overran = true;
        finished_ = true;
        return false;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    if (hop_.connected) {
      const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - hop_.last_activity);
      if (idle >= stall_) {
        result_.stalled = true;
        finished_ = true;
        return false;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, (stall_ - idle).count()));
    }
    curl_multi_poll(multi_, nullptr, 0, std::max(wait_ms, 1), nullptr);
    return true;
  }
  bool finished() const { return finished_; }
  const Transfer& result() const { return result_; }

 private:
  bool finish(CURLcode code) {
    result_.code = code;
    finished_ = true;
    return false;
  }
  // A stop requested from another thread ends the socket wait at once.
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };
  CURLM* multi_ = curl_multi_init();
  std::optional<std::stop_callback<Wake>> wake_on_stop_;
  CURL* easy_;
  Hop& hop_;
  milliseconds stall_;
  std::optional<Clock::time_point> deadline_;
  Transfer result_;
  bool finished_ = false;
};

// Runs the easy handle to its end; with `stall`, ends it once no byte has
// moved for that long after the connection was made.
Transfer run(CURL* easy, Hop& hop, std::optional<milliseconds> stall) {
  if (!stall) return {curl_easy_perform(easy), false};
  MultiTransfer transfer(easy, hop, *stall);
  while (transfer.step()) {
  }
  return transfer.result();
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

// Sets up `easy` for one hop of `request`.
void prepare(EasyHandle& easy, const HttpRequest& request, Hop& hop, char* errbuf) {
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  // A proxy named in the environment must not see loopback traffic.
  const auto origin = origin_of(request.url);
  curl_easy_setopt(h, CURLOPT_PROXY, origin && is_loopback_host(origin->host) ? "" : nullptr);

  curl_slist_free_all(easy.headers);
  easy.headers = nullptr;
  for (const HttpHeader& header : request.headers) {
    // curl drops a header with an empty value unless it is written "name;".
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  if (request.method == "POST") {
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
}

// A transfer run by MultiTransfer: `connect` to connect, then the hop's
// clock is kept by every byte that moves.
void watch_stalls(CURL* h, Hop& hop, milliseconds connect) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyBufferBytes));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
}

std::string curl_text(CURLcode code, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// The request that follows a hop which ended in a redirect answer, or the
// text of its refusal.
std::expected<HttpRequest, std::string> next_hop(const HttpRequest& request, const Hop& hop, int redirects) {
  const auto from = origin_of(request.url);
  auto target = resolve(request.url, hop.location);
  const auto to = target ? origin_of(*target) : std::nullopt;
  if (!from || !to) return std::unexpected(std::string("redirect location is not a valid URL"));
  return follow_redirect(request, *hop.status, std::move(*target), *from, *to, redirects);
}

class CurlHttpClient final : public TextRequestClient {
 private:
  std::expected<std::string, DownloadFailure> download(std::string_view url, const std::filesystem::path& path,
                                                       milliseconds timeout, std::optional<std::uint64_t> max_bytes,
                                                       std::stop_token stop) const override {
    global_init();
    char errbuf[CURL_ERROR_SIZE];  // outlives the handle that may write to it
    EasyHandle easy;
    if (!easy.h) return std::unexpected(DownloadFailure{"curl_easy_init failed", std::nullopt});
    auto digest = Sha256::create();
    if (!digest) return std::unexpected(DownloadFailure{digest.error(), std::nullopt});

    HttpRequest request{"GET", std::string(url), {}, std::nullopt};
    for (int redirects = 0;; ++redirects) {
      Hop hop;
      hop.easy = easy.h;
      hop.mode = Mode::Download;
      hop.path = &path;
      hop.digest = &*digest;
      hop.max_bytes = max_bytes;
      hop.stop = stop;
      errbuf[0] = '\0';
      prepare(easy, request, hop, errbuf);
      watch_stalls(easy.h, hop, kDownloadConnectTimeout);

      const Transfer t = run(easy.h, hop, timeout);
      std::optional<DownloadFailure> failure = hop.failure;
      if (!failure && t.stopped) failure = stopped_failure(hop.status);
      if (!failure && t.stalled) failure = DownloadFailure{stall_text(timeout), hop.status};
      if (!failure && hop.redirect) {
        auto next = next_hop(request, hop, redirects);
        if (!next) return std::unexpected(DownloadFailure{next.error(), std::nullopt});
        request = std::move(*next);
        continue;
      }
      if (!failure && t.code != CURLE_OK) failure = DownloadFailure{curl_text(t.code, errbuf), hop.status};
      if (!failure && !hop.status) failure = DownloadFailure{"no HTTP response received", std::nullopt};
      if (hop.fd >= 0 && ::close(hop.fd) != 0 && !failure) failure = DownloadFailure{last_error_text(), hop.status};
      if (failure) return std::unexpected(std::move(*failure));
      auto sum = digest->finish();
      if (!sum) return std::unexpected(DownloadFailure{sum.error(), hop.status});
      return to_hex(*sum);
    }
  }

  std::expected<HttpTextResponse, DownloadFailure> text_call(HttpRequest request, milliseconds timeout) const override {
    global_init();
    char errbuf[CURL_ERROR_SIZE];  // outlives the handle that may write to it
    EasyHandle easy;
    if (!easy.h) return std::unexpected(DownloadFailure{"curl_easy_init failed", std::nullopt});
    const auto deadline = Clock::now() + timeout;
    for (int redirects = 0;; ++redirects) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() < 1) return std::unexpected(DownloadFailure{deadline_text(timeout), std::nullopt});
      Hop hop;
      hop.easy = easy.h;
      errbuf[0] = '\0';
      prepare(easy, request, hop, errbuf);
      curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(easy.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

      const Transfer t = run(easy.h, hop, std::nullopt);
      if (hop.redirect) {
        auto next = next_hop(request, hop, redirects);
        if (!next) return std::unexpected(DownloadFailure{next.error(), std::nullopt});
        request = std::move(*next);
        continue;
      }
      if (!hop.status) {
        const std::string text = t.code != CURLE_OK ? curl_text(t.code, errbuf) : "no HTTP response received";
        return std::unexpected(DownloadFailure{text, std::nullopt});
      }
      // The body as it arrived, then the error that cut it short (the limit
      // is reported by the reader itself).
      std::optional<std::string> read_error;
      if (t.code != CURLE_OK && !hop.capped) read_error = curl_text(t.code, errbuf);
      std::string_view rest = hop.body;
      return read_text_response(*hop.status, [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        if (!rest.empty()) {
          const size_t n = std::min(rest.size(), buffer.size());
          std::memcpy(buffer.data(), rest.data(), n);
          rest.remove_prefix(n);
          return n;
        }
        if (read_error) return std::unexpected(*read_error);
        return 0;
      });
    }
  }
};

// The body of a session request, pulled piece by piece from a transfer that
// pauses while the reader has not taken what arrived.
class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(milliseconds receive, std::optional<milliseconds> whole)
      : receive_(receive), whole_(whole), deadline_(whole ? std::optional(Clock::now() + *whole) : std::nullopt) {}

  // Sends one hop and waits for its final response headers.
  std::expected<void, std::string> start(const HttpRequest& request, const SessionTimeouts& limits) {
    transfer_.reset();
    hop_ = Hop{};
    hop_.easy = easy_.h;
    hop_.mode = Mode::Stream;
    errbuf_[0] = '\0';
    prepare(easy_, request, hop_, errbuf_);
    curl_easy_setopt(easy_.h, CURLOPT_PROXY, "");                 // the session connects directly
    curl_easy_setopt(easy_.h, CURLOPT_ACCEPT_ENCODING, nullptr);  // the bytes as sent, nothing decoded
    // curl's connect limit covers the name look-up as well.
    watch_stalls(easy_.h, hop_, limits.resolve + limits.connect);
    // Sending and each wait for an answer get their own limit.
    const bool sending = request.body && !request.body->empty();
    transfer_.emplace(easy_.h, hop_, sending ? std::max(limits.send, receive_) : receive_, deadline_);
    while (!hop_.status && transfer_->step()) {
    }
    if (hop_.status) return {};
    return std::unexpected(ended_text());
  }
  bool redirected() const { return hop_.redirect; }
  const Hop& hop() const { return hop_; }

  std::uint16_t status() const override { return *hop_.status; }

  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    while (hop_.body.size() == taken_) {
      hop_.body.clear();
      taken_ = 0;
      if (hop_.paused) {
        hop_.paused = false;
        hop_.touch();
        curl_easy_pause(easy_.h, CURLPAUSE_CONT);  // may deliver bytes at once
        continue;
      }
      if (transfer_->finished() || !transfer_->step()) {
        if (hop_.body.size() > taken_) break;
        const Transfer& t = transfer_->result();
        if (t.stalled || t.overran || t.code != CURLE_OK) return std::unexpected(ended_text());
        return 0;
      }
    }
    const std::size_t n = std::min(buffer.size(), hop_.body.size() - taken_);
    std::memcpy(buffer.data(), hop_.body.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  std::string ended_text() const {
    const Transfer& t = transfer_->result();
    if (t.overran) return deadline_text(*whole_);
    if (t.stalled) return stall_text(receive_);
    if (t.code != CURLE_OK) return curl_text(t.code, errbuf_);
    return "no HTTP response received";
  }

  milliseconds receive_;
  std::optional<milliseconds> whole_;
  std::optional<Clock::time_point> deadline_;  // shared by every hop
  char errbuf_[CURL_ERROR_SIZE] = {};          // declared before the handle that may write to it
  EasyHandle easy_;
  Hop hop_;
  std::optional<MultiTransfer> transfer_;  // ends before the easy handle
  std::size_t taken_ = 0;
};

class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(const SessionTimeouts& timeouts) : timeouts_(timeouts) {}

  void set_timeouts(const SessionTimeouts& timeouts) override { timeouts_ = timeouts; }

  std::expected<std::unique_ptr<HttpResponse>, std::string> open_request(std::string_view method, std::string_view url,
                                                                         std::span<const HttpHeader> headers,
                                                                         std::optional<std::string_view> body,
                                                                         std::optional<milliseconds> whole) override {
    global_init();
    auto response = std::make_unique<CurlResponse>(timeouts_.receive, whole);
    HttpRequest request{std::string(method),
                        std::string(url),
                        {headers.begin(), headers.end()},
                        body ? std::optional<std::string>(*body) : std::nullopt};
    for (int redirects = 0;; ++redirects) {
      if (auto started = response->start(request, timeouts_); !started && !response->redirected())
        return std::unexpected(started.error());
      if (!response->redirected()) return response;
      auto next = next_hop(request, response->hop(), redirects);
      if (!next) return std::unexpected(next.error());
      request = std::move(*next);
    }
  }

 private:
  SessionTimeouts timeouts_;
};

}  // namespace

std::shared_ptr<platform::HttpClient> make_system_http_client() { return std::make_shared<CurlHttpClient>(); }

std::expected<std::unique_ptr<HttpSession>, std::string> open_http_session(const SessionTimeouts& timeouts) {
  global_init();
  return std::make_unique<CurlSession>(timeouts);
}

}  // namespace vdesk::platform

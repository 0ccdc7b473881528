/*
 * Carries the resident host's HTTP. HostSession owns one platform session with its timings and
 * clock. A request passes through split_request_url, then open_request, which rebuilds the URL
 * from the checked parts, then read_body, which caps the body. desktop_sync drives that chain at
 * most twice within the sync budget. DownloadTimeouts raises the receive limit for its lifetime,
 * and its destructor sets the session limits again.
 */
#include "host/host_http.h"

#include <utility>
#include <vector>

#include "common/log_text.h"
#include "common/text.h"
#include "platform/system.h"
#include "varnimoth/protocol/url.h"

namespace vdesk::host {

namespace protocol = varnimoth::protocol;
using std::chrono::milliseconds;

HostSession::HostSession(std::unique_ptr<platform::HttpSession> http, const HostTimings& timings, Clock clock)
    : http_(std::move(http)), timings_(timings), clock_(std::move(clock)) {}

std::expected<HostSession, std::string> HostSession::open(const HostTimings& timings, Clock clock) {
  auto http = platform::open_http_session(timings.session);
  if (!http) return std::unexpected(std::move(http.error()));
  return HostSession(std::move(*http), timings, std::move(clock));
}

// Only the receive limit changes; every other limit stays as in the normal session timings.
HostSession::DownloadTimeouts::DownloadTimeouts(HostSession& session) : session_(session) {
  platform::SessionTimeouts longer = session.timings_.session;
  longer.receive = session.timings_.download_receive;
  session.http_->set_timeouts(longer);
}

// This sets the configured limits, not the ones in force at construction, so with two guards alive
// the first one destroyed ends the longer limit.
HostSession::DownloadTimeouts::~DownloadTimeouts() { session_.http_->set_timeouts(session_.timings_.session); }

std::expected<RequestTarget, std::string> split_request_url(std::string_view url) {
  // Refused, not cut short: a host that ends at a NUL or a blank is another host.
  if (has_control_or_space(url)) return std::unexpected("invalid URL: " + url_for_error_text(url));
  // Cut where the origin checks cut (protocol::parse_url), so the request
  // goes to the host and port they accepted, whatever follows in the text.
  const auto pieces = protocol::split_url(url);
  if (!pieces) return std::unexpected("invalid URL: " + url_for_error_text(url));
  // The scheme is compared in lower case, so "HTTPS" is accepted, and an unsupported scheme is
  // reported lower-cased.
  const std::string scheme = ascii_lower(pieces->scheme);
  RequestTarget target;
  if (scheme == "http") {
    target.port = 80;
  } else if (scheme == "https") {
    target.port = 443;
    target.secure = true;
  } else {
    return std::unexpected("unsupported URL scheme: " + scheme);
  }
  // The path and query; a fragment is never sent.
  const std::string_view sent = pieces->tail.substr(0, pieces->tail.find('#'));
  // An empty tail becomes "/", and "?a=1" becomes "/?a=1".
  target.path = sent.starts_with('/') ? std::string(sent) : "/" + std::string(sent);
  const std::string_view authority = pieces->authority;
  // The last "@" ends the user information: "u:p@h:8080" leaves "h:8080".
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  // Only the last colon can start a port, so "[::1]:8443" gives host "[::1]" and port 8443, while
  // in "[::1]" the text "1]" is not all digits and the default port stays.
  if (const std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = host_port.substr(colon + 1);
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      // A value over 65535, such as 70000, is refused instead of wrapping into the 16-bit port.
      const auto port = parse_decimal(digits, 65535);
      if (!port) return std::unexpected(std::string("invalid URL port: number too large to fit in target type"));
      target.port = static_cast<std::uint16_t>(*port);
      host = host_port.substr(0, colon);
    }
  }
  if (host.empty()) return std::unexpected("invalid URL host: " + url_for_error_text(url));
  target.host = std::string(host);
  return target;
}

std::expected<OpenRequest, std::string> open_request(HostSession& session, std::string_view method,
                                                     std::string_view url,
                                                     std::span<const platform::HttpHeader> headers,
                                                     std::optional<std::string_view> body,
                                                     std::optional<milliseconds> whole) {
  auto target = split_request_url(url);
  if (!target) return std::unexpected(std::move(target.error()));
  // The parts as split here, written out whole, so the system's URL reading
  // cannot take another host, port or user name from the text.
  const std::string request_url = std::string(target->secure ? "https" : "http") + "://" + target->host + ":" +
                                  std::to_string(target->port) + target->path;
  // The optional `whole` limit also bounds the later body reads of this response.
  return session.http().open_request(method, request_url, headers, body, whole);
}

std::expected<std::string, std::string> read_body(platform::HttpResponse& response, std::size_t limit) {
  std::string body;
  // One 64 KiB buffer is reused for every read, so each pass appends at most 65536 bytes.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto n = response.read(buffer);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) return body;
    // Comparing with the room left avoids overflowing `body.size() + n`; the body never exceeds
    // `limit`, so the subtraction cannot wrap. With a 1 MiB limit and 1,000,000 bytes held, a
    // 65536-byte read fails, since only 48576 bytes are left.
    if (*n > limit - body.size())
      return std::unexpected("response body is larger than " + std::to_string(limit) + " bytes");
    body.append(buffer.data(), *n);
  }
}

namespace {

// 429 and every status from 500 up are retried; any other non-2xx status, such as 404, is final.
bool worth_another_try(std::uint16_t status) { return status == 429 || status >= 500; }

}  // namespace

std::expected<protocol::SyncOutcome, std::string> desktop_sync(HostSession& session,
                                                               const protocol::DaemonConfig& config,
                                                               std::optional<std::string> installed_build_id,
                                                               bool failed, std::optional<std::string> last_error) {
  const auto url = protocol::desktop_sync_url(config.serverUrl);
  if (!url) return std::unexpected(url.error().message);
  const std::string body = protocol::sync_report_json(
      protocol::new_sync_report(std::move(installed_build_id), failed, std::move(last_error)));
  const platform::HttpHeader headers[] = {{"Content-Type", "application/json"},
                                          {"Authorization", "Computer " + config.computerToken}};

  const Clock& clock = session.clock();
  const HostTimings& timings = session.timings();
  const auto start = clock.now();
  // The budget counts from before the first attempt, so the pause and both attempts all share it.
  const auto budget_spent = [&] { return clock.now() - start >= timings.sync_budget; };
  std::string last_failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      // Time is checked again before the pause, so a second try starts only while the budget
      // lasts.
      if (budget_spent()) break;
      clock.sleep(timings.sync_retry_pause);
    }
    auto request = open_request(session, "POST", *url, headers, body, timings.sync_attempt_limit);
    if (!request) {
      last_failure = std::move(request.error());
    } else {
      const std::uint16_t status = (*request)->status();
      auto answer = read_body(**request);
      // The response is closed before its status is acted on, so a retry never holds two open
      // requests.
      request->reset();
      if (!answer) {
        last_failure = std::move(answer.error());
      } else if (status >= 200 && status <= 299) {
        auto outcome = protocol::parse_sync_response(*answer, config.serverUrl);
        // A 2xx answer that does not parse is returned as an error at once and is not tried again.
        if (!outcome) return std::unexpected(std::move(outcome.error().message));
        return *outcome;
      } else {
        last_failure = "desktop/sync HTTP " + std::to_string(status);
        // A final status returns at once, for example "desktop/sync HTTP 404".
        if (!worth_another_try(status)) return std::unexpected(last_failure);
      }
    }
    if (budget_spent()) break;
  }
  // Only the last attempt's failure is reported, for example "desktop/sync failed: desktop/sync
  // HTTP 503".
  return std::unexpected("desktop/sync failed: " + last_failure);
}

void report_result(HostSession& session, const protocol::DaemonConfig& config,
                   std::optional<std::string> installed_build_id, bool failed, std::optional<std::string> last_error,
                   const LineSink& errors) {
  const auto outcome = desktop_sync(session, config, std::move(installed_build_id), failed, std::move(last_error));
  // Only a failure is passed on, as one line; a successful outcome, even an install order, is
  // dropped.
  if (!outcome) errors("result report failed: " + outcome.error());
}

}  // namespace vdesk::host

// The resident host's HTTP: its one session, requests that return once the
// response headers are in, and desktop/sync, the report to the platform
// server that also carries the server's install orders.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "host/host_timings.h"
#include "platform/files.h"
#include "platform/http_session.h"
#include "platform/stderr_line.h"
#include "platform/system.h"
#include "varnimoth/protocol/daemon_config.h"
#include "varnimoth/protocol/desktop_sync.h"

namespace vdesk::host {

// One per host run, used only by the host's loop thread.
class HostSession {
 public:
  HostSession(std::unique_ptr<platform::HttpSession> http, const HostTimings& timings, Clock clock);
  // The system session with the timings' limits.
  static std::expected<HostSession, std::string> open(const HostTimings& timings = {}, Clock clock = {});

  platform::HttpSession& http() { return *http_; }
  const HostTimings& timings() const { return timings_; }
  const Clock& clock() const { return clock_; }
  // How a new connector is moved into place: its data flushed, the rename
  // (one attempt: the upgrade tries again on its own budget), the folder
  // flushed. Tests record the steps here.
  const platform::ReplaceSteps& replace_steps() const { return replace_steps_; }
  void set_replace_steps(platform::ReplaceSteps steps) { replace_steps_ = std::move(steps); }

  // The longer receive limit while a package downloads; the usual limits
  // come back when it ends, whatever the outcome.
  class DownloadTimeouts {
   public:
    explicit DownloadTimeouts(HostSession& session);
    ~DownloadTimeouts();
    DownloadTimeouts(const DownloadTimeouts&) = delete;
    DownloadTimeouts& operator=(const DownloadTimeouts&) = delete;

   private:
    HostSession& session_;
  };

 private:
  std::unique_ptr<platform::HttpSession> http_;
  HostTimings timings_;
  Clock clock_;
  platform::ReplaceSteps replace_steps_{platform::flush_file, platform::replace_file, platform::flush_folder};
};

// An http or https URL as the host splits it: the authority ends where the
// origin checks end it (at the first "/", "?" or "#"), nothing is
// percent-encoded or decoded, user information is dropped, a bracketed IPv6
// host keeps its brackets. A URL holding a control byte, a space or DEL is refused.
struct RequestTarget {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // what follows the authority, query included, fragment dropped; starts with "/"
  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};
std::expected<RequestTarget, std::string> split_request_url(std::string_view url);

using OpenRequest = std::unique_ptr<platform::HttpResponse>;

// Sends a request and returns once its response headers have arrived. With
// `whole`, reading its body fails too once that time has passed since the send.
std::expected<OpenRequest, std::string> open_request(HostSession& session, std::string_view method,
                                                     std::string_view url,
                                                     std::span<const platform::HttpHeader> headers = {},
                                                     std::optional<std::string_view> body = std::nullopt,
                                                     std::optional<std::chrono::milliseconds> whole = std::nullopt);

// The most a desktop/sync or status answer may hold; either is a few hundred
// bytes, and a host that read any amount could be stalled or ended by it.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Every remaining body byte; more than `limit` fails.
std::expected<std::string, std::string> read_body(platform::HttpResponse& response,
                                                  std::size_t limit = kMaxAnswerBytes);

// The report (status "failed" when `failed`), at most two attempts: a
// transport failure, 429 or a 5xx status is tried once more after a pause,
// unless the budget is already spent. Each attempt, answer included, ends
// within the timings' attempt limit. The token goes only into the
// Authorization header, never into an error text.
std::expected<varnimoth::protocol::SyncOutcome, std::string> desktop_sync(
    HostSession& session, const varnimoth::protocol::DaemonConfig& config,
    std::optional<std::string> installed_build_id, bool failed, std::optional<std::string> last_error);

// Where a text for the host's standard error goes.
using LineSink = std::function<void(std::string_view text)>;

// desktop_sync with its answer dropped, even an install order; a failure is
// told to `errors` as one text (by default one of the program's own lines).
void report_result(HostSession& session, const varnimoth::protocol::DaemonConfig& config,
                   std::optional<std::string> installed_build_id, bool failed, std::optional<std::string> last_error,
                   const LineSink& errors = platform::print_line);

}  // namespace vdesk::host

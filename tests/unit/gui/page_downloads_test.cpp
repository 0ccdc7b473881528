// The page's downloads as a quit meets them.
#include "gui/page_downloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "gui/files.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body whose first part comes at once (more than one read's buffer) and
// whose rest waits until the test lets it go.
class HeldServer {
 public:
  ~HeldServer() { release(); }
  std::string url() const { return server_.url("/held.bin"); }
  int hits() const { return hits_.load(); }
  void release() { gate_.open(); }

 private:
  fakes::Gate gate_;
  std::atomic<int> hits_{0};
  const std::string first_ = std::string(70000, 'a');
  fakes::LoopbackServer server_{[this](httplib::Server& http) {
    http.Get("/held.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content_provider(first_.size() + 5, "application/zip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(first_.data(), first_.size());
                                 gate_.wait(30s);
                                 return sink.write("rest.", 5);
                               });
    });
  }};
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(platform::path_to_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

SaveDialog answering(const fs::path& answer) {
  return [answer](const std::string&) { return std::optional<fs::path>(answer); };
}

// A quit stops a download under way at once, within its bound whatever the
// server does: the transfer ends (on Windows before its next read, its part
// file going meanwhile), no part file stays, the user's file is as it was,
// and no download starts after it.
TEST(PageDownloads, AStopEndsTheTransfersUnderWayAndNoneStartsAfter) {
  HeldServer server;
  const auto http = platform::make_http_client();
  const fs::path dir = fakes::scratch("page-downloads/stop");
  const fs::path target = dir / "report.pdf";
  fakes::spit(target, "the user's own");
  PageDownloads downloads;

  std::expected<std::optional<std::string>, std::string> held;
  std::thread download([&] { held = download_file(answering(target), *http, server.url(), "report.pdf", &downloads); });
  const bool arriving = fakes::eventually([&] { return names_in(dir).size() == 2; }, 60s);

  const auto asked = Clock::now();
  downloads.stop_all(6s);
  const auto took = Clock::now() - asked;
  EXPECT_LT(took, 10s);
#ifndef _WIN32
  // libcurl's transfer ends at once, well before the bound, and its end
  // removed the part file.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.pdf"});
#endif
  server.release();
  download.join();
  ASSERT_TRUE(arriving) << "no part file appeared";
  EXPECT_EQ(held, std::unexpected(std::string("下载失败：程序正在退出")));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(fakes::slurp(target), "the user's own");

  const auto late = download_file(answering(target), *http, server.url(), "report.pdf", &downloads);
  EXPECT_EQ(late, std::unexpected(std::string("下载失败：程序正在退出")));
  EXPECT_EQ(server.hits(), 1);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(fakes::slurp(target), "the user's own");
}

// With nothing under way a stop returns at once, and the downloads of
// another set go on.
TEST(PageDownloads, AStopWithNothingUnderWayIsQuickAndTouchesNoOtherSet) {
  PageDownloads stopped, other;
  const auto asked = Clock::now();
  stopped.stop_all(30s);
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_FALSE(stopped.begin("x.part"));
  const auto entry = other.begin("y.part");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->stop_token().stop_requested());
}

}  // namespace
}  // namespace vdesk::gui

// Files, links and the log viewer.
#include "gui/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "desktop/paths.h"
#include "desktop/web_url.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists the entry names of dir as UTF-8, sorted so the result does not depend on iteration order;
// it shows that no part file or stray file is left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(platform::path_to_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Each pair is an input and the expected name. Separators and control characters become "_".
// Leading dots and trailing dots or blanks are trimmed, and the CJK row trims two Unicode spaces.
// An empty result becomes "download".
TEST(SanitizeFileName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c:d.txt", "a_b_c_d.txt"},  // separators become "_", the length stays
      {"..\\report.", "_report"},       // leading dots and the trailing dot go
      {" . .  ", "download"},           // blanks and dots only
      {"", "download"},
      {"what?*<>|\".md", "what?*<>|\".md"},  // the rest is kept
      {"a\tb\nc", "a_b_c"},                  // controls become "_"
      {"\tname\t", "_name_"},                // ... and then are not trimmed
      {"x\x7fy", "x_y"},
      {"\xc2\xa0\xe3\x80\x80报告.pdf\xe3\x80\x80", "报告.pdf"},  // U+00A0 and U+3000 are white space
      {"😀.png", "😀.png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;
}

TEST(RequireHttpUrl, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},
      {"  HTTP://EXAMPLE.com/x  ", true},
      {"http://", true},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"httpx://a", false},
      {"-http://a", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, ok] : cases) {
    const auto r = require_http_url(url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(r.error(), "仅支持 http/https 链接") << url;
    }
  }
}

// parse_web_url trims the input and lower-cases scheme and host. It adds "/" for an empty path,
// gives a non-ASCII host its punycode form and percent-encodes non-ASCII path bytes. An IPv6 host
// keeps its brackets.
TEST(ParseWebUrl, ReserialisesWithAnAsciiHost) {
  struct Case {
    std::string in, href, host;
  };
  const Case cases[] = {
      {"  HTTPS://Example.COM/a?q=1#f \n", "https://example.com/a?q=1#f", "example.com"},
      {"http://example.com:8080", "http://example.com:8080/", "example.com"},
      {"https://bücher.example/ü", "https://xn--bcher-kva.example/%c3%bc", "xn--bcher-kva.example"},
      {"http://[::1]:9/x", "http://[::1]:9/x", "[::1]"},
  };
  for (const auto& c : cases) {
    const auto u = desktop::parse_web_url(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error();
    EXPECT_EQ(u->href, c.href) << c.in;
    EXPECT_EQ(u->host.value_or("<none>"), c.host) << c.in;
  }
  // A missing host, a blank inside the host and text with no scheme are each refused with a
  // non-empty reason.
  for (const std::string bad : {"http://", "http://exa mple.com/", "not a url"}) {
    const auto u = desktop::parse_web_url(bad);
    EXPECT_FALSE(u.has_value()) << bad;
    if (!u) {
      EXPECT_FALSE(u.error().empty());
    }
  }
}

TEST(OpenExternal, TheOpenerGetsTheParsedUrlOnly) {
  std::vector<std::string> opened;
  // Records each URL handed to the opener, to show what reaches it.
  UrlOpener opener = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  EXPECT_TRUE(open_external(opener, "  HTTPS://Example.COM/path?x=1  ").has_value());
  EXPECT_EQ(open_external(opener, "ftp://example.com"), std::unexpected(std::string("仅支持 http/https 链接")));
  // Text that starts with an option fails the scheme check before any parsing, so it never reaches
  // the opener.
  EXPECT_EQ(open_external(opener, " --help http://x"), std::unexpected(std::string("仅支持 http/https 链接")));
  const auto no_host = open_external(opener, "http://");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_TRUE(no_host.error().starts_with("链接格式无效：")) << no_host.error();
  ASSERT_EQ(opened, std::vector<std::string>{"https://example.com/path?x=1"});

  UrlOpener failing = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser"));
  };
  // An opener failure comes back with a prefix in front of its own text.
  EXPECT_EQ(open_external(failing, "http://example.com/"), std::unexpected(std::string("打开失败：no browser")));
}

// mailto links are not trimmed, unlike http ones, so a leading blank or option is refused. The
// scheme may be upper case, and the link reaches the handler unchanged rather than reserialised.
TEST(OpenMailLink, OnlyMailtoLinksReachTheHandler) {
  std::vector<std::string> opened;
  UrlOpener opener = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  EXPECT_TRUE(open_mail_link(opener, "mailto:someone@example.com?subject=hi").has_value());
  EXPECT_TRUE(open_mail_link(opener, "MAILTO:a@b").has_value());
  for (const char* refused : {"https://example.com", " mailto:a@b", "--help mailto:a@b", "file:///etc/passwd", ""})
    EXPECT_FALSE(open_mail_link(opener, refused).has_value()) << refused;
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:someone@example.com?subject=hi", "MAILTO:a@b"}));
}

// Builds a SaveDialog stub that always returns answer, where nullopt means the user cancelled. If
// offered is given, it records each suggested name; the pointer is captured, so the vector must
// outlive the dialog.
SaveDialog answering(std::optional<fs::path> answer, std::vector<std::string>* offered = nullptr) {
  return [answer, offered](const std::string& name) {
    if (offered) offered->push_back(name);
    return answer;
  };
}

TEST(SaveFile, CancelWritesNothing) {
  const fs::path dir = fakes::scratch("files/save-cancel");
  std::vector<std::string> offered;
  const auto r = save_file(answering(std::nullopt, &offered), "a/b.txt", "text");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  // A cancel is success holding nullopt. The dialog was offered the sanitised name, so "a/b.txt"
  // became "a_b.txt".
  EXPECT_EQ(offered, std::vector<std::string>{"a_b.txt"});
  EXPECT_TRUE(names_in(dir).empty());
}

// A name from a page may be longer than any file system takes: the dialog
// is offered one that fits, with its extension and whole characters.
TEST(FitFileName, ShortensTheStemByWholeCharactersAndKeepsTheExtension) {
  struct Case {
    std::string in;
    std::size_t most;
    std::string want;
  };
  // In the 11-byte row ".pdf" takes 4 bytes and leaves 7 for 3-byte characters, so two whole ones
  // fit; at 13 bytes, 9 remain and three fit. "archive.tar.gz" at 10 keeps ".gz" and 7 stem bytes.
  // ".verylongextension" is more than half of 10, so the name is cut as if it had none.
  const Case cases[] = {
      {"report.pdf", 10, "report.pdf"},
      {"report.pdf", 8, "repo.pdf"},
      {"报告报告.pdf", 11, "报告.pdf"},  // 4 + 7 bytes would cut the second 告
      {"报告报告.pdf", 12, "报告.pdf"},
      {"报告报告.pdf", 13, "报告报.pdf"},
      {"archive.tar.gz", 10, "archive.gz"},  // only the last extension counts
      {"noextension", 5, "noext"},
      {".hidden", 4, ".hid"},                     // a leading dot is no extension
      {"a.verylongextension", 10, "a.verylong"},  // nor one of more than half the room
  };
  for (const auto& c : cases) EXPECT_EQ(fit_file_name(c.in, c.most), c.want) << c.in << " " << c.most;

  // These expectations fix the default budget at 255 bytes. With ".txt", 251 bytes remain, which
  // hold 83 whole 3-byte characters, 249 bytes.
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "文";
  const std::string fitted = fit_file_name(chinese + ".txt");
  EXPECT_LE(fitted.size(), kFileNameMaxBytes);
  EXPECT_EQ(fitted, chinese.substr(0, 83 * 3) + ".txt");

  // save_file and choose_download_target both offer the fitted name. With ".md", 252 bytes hold 84
  // characters, and 251 single-byte "x"s fit beside ".zip".
  std::vector<std::string> offered;
  const auto saved = save_file(answering(std::nullopt, &offered), chinese + ".md", "t");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, std::nullopt);
  EXPECT_EQ(choose_download_target(answering(std::nullopt, &offered), std::string(300, 'x') + ".zip"), std::nullopt);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], chinese.substr(0, 84 * 3) + ".md");
  EXPECT_EQ(offered[1], std::string(251, 'x') + ".zip");
}

// The part file beside the longest name the user may choose still fits the
// file system, and stays unique.
TEST(PartPathFor, FitsBesideTheLongestNames) {
  const fs::path dir = fakes::scratch("files/long-names");
  std::string chinese;
  for (int i = 0; i < 85; ++i) chinese += "文";  // 255 bytes
  // The names are 255 bytes of ASCII, 255 bytes of 3-byte characters, one 11 bytes short of the
  // budget, and a short one.
  for (const std::string& name : {std::string(255, 'n'), std::string(244, 'n'), chinese, std::string("short.txt")}) {
    const fs::path target = dir / platform::path_from_utf8(name);
    const fs::path part = part_path_for(target);
    const std::string part_name = platform::path_to_utf8(part.filename());
    // Each part name plus the 11 bytes of ".wkdownload" must fit the budget and stay valid UTF-8
    // where a 3-byte character is cut. It starts with a dot and the name's first 8 bytes, and
    // holds the process id between dots before ".part".
    EXPECT_LE(part_name.size() + std::string(".wkdownload").size(), kFileNameMaxBytes) << part_name;
    EXPECT_TRUE(is_valid_utf8(part_name)) << part_name;
    EXPECT_TRUE(part_name.starts_with("." + name.substr(0, 8))) << part_name;
    EXPECT_NE(part_name.find("." + std::to_string(platform::current_pid()) + "."), std::string::npos) << part_name;
    EXPECT_TRUE(part_name.ends_with(".part")) << part_name;
    fakes::spit(part, "body");
    ASSERT_EQ(fakes::slurp(part), "body") << part_name;
    EXPECT_TRUE(settle_part_file(part, target, {}).has_value());
    EXPECT_EQ(fakes::slurp(target), "body");
  }
}

TEST(SaveFile, ReplacesTheWholeFileAndRepliesItsPath) {
  const fs::path dir = fakes::scratch("files/save-replace");
  const fs::path target = dir / platform::path_from_utf8("笔记.md");
  // The old content is longer than the new, so an exact match afterwards shows no old tail
  // survives.
  fakes::spit(target, "an older and much longer content");
  const auto r = save_file(answering(target), "笔记.md", "新\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, platform::path_to_utf8(target));
  EXPECT_EQ(fakes::slurp(target), "新\n");
}

TEST(SaveFile, WriteFailureIsReported) {
  const fs::path dir = fakes::scratch("files/save-fail");
  // The parent folder does not exist, so the write fails and the error carries the save prefix.
  const auto r = save_file(answering(dir / "missing" / "x.txt"), "x.txt", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("保存失败：")) << r.error();
}

// A local HTTP server with four routes. hits counts requests to /file and /missing only; it is
// declared before server_, so it exists before any request arrives.
class Loopback {
 public:
  std::string url(const std::string& path) const { return server_.url(path); }
  std::atomic<int> hits{0};

 private:
  fakes::LoopbackServer server_{[this](httplib::Server& http) {
    http.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("downloaded body", "application/octet-stream");
    });
    http.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // Promises much, sends a little, hangs up.
    http.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100000 bytes but writes 10 at offset 0 and returns false for any later offset,
      // so the body ends short.
      res.set_content_provider(100000, "application/zip", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        return offset == 0 && sink.write("0123456789", 10);
      });
    });
    // The first half, then the rest once the test lets it go.
    http.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Ten bytes in two halves: the first call writes "part1". The next polls every 5 ms until
      // slow_may_finish is set or 30 s pass, then writes "part2".
      res.set_content_provider(10, "application/zip", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("part1", 5);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!slow_may_finish && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return sink.write("part2", 5);
      });
    });
  }};

 public:
  std::atomic<bool> slow_may_finish{false};
};

TEST(DownloadFile, WritesTheTargetThroughAPartFile) {
  Loopback server;
  const auto http = platform::make_http_client();
  const fs::path dir = fakes::scratch("files/download-ok");
  // An existing target is replaced, and afterwards the folder holds the target alone, with no part
  // file left.
  fakes::spit(dir / "out.bin", "old");
  const auto r = download_file(answering(dir / "out.bin"), *http, server.url("/file"), "out.bin");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, platform::path_to_utf8(dir / "out.bin"));
  EXPECT_EQ(fakes::slurp(dir / "out.bin"), "downloaded body");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.bin"});
}

TEST(DownloadFile, NotFoundNamesTheStatusTwiceAndLeavesNothing) {
  Loopback server;
  const auto http = platform::make_http_client();
  const fs::path dir = fakes::scratch("files/download-404");
  const auto r = download_file(answering(dir / "out.bin"), *http, server.url("/missing"), "out.bin");
  // The status shows in both the wrapper's text and the client's, and no file is created, not even
  // an empty target.
  EXPECT_EQ(r, std::unexpected(std::string("下载失败：HTTP 404: download failed: HTTP 404")));
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(DownloadFile, CancelOrAnotherSchemeDownloadsNothing) {
  Loopback server;
  const auto http = platform::make_http_client();
  std::vector<std::string> offered;
  // An empty suggested name is offered as "download", and a cancel is success with nullopt.
  const auto cancelled = download_file(answering(std::nullopt, &offered), *http, server.url("/file"), "");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_EQ(offered, std::vector<std::string>{"download"});

  const auto refused = download_file(answering(std::nullopt, &offered), *http, "file:///etc/hosts", "x");
  EXPECT_EQ(refused, std::unexpected(std::string("仅支持 http/https 链接")));
  EXPECT_EQ(offered.size(), 1u);  // no dialog for a refused link
  // Zero hits shows the dialog comes before any request and a refused scheme never reaches the
  // server.
  EXPECT_EQ(server.hits.load(), 0);
}

// The user's file is replaced only by a whole body: while it arrives it is
// in a part file beside the target, and a failure keeps the old file.
TEST(DownloadFile, TheUsersFileStaysUntilTheWholeBodyIsThere) {
  Loopback server;
  const auto http = platform::make_http_client();
  const fs::path dir = fakes::scratch("files/download-keep");
  const fs::path target = dir / "report.pdf";
  // A 404 and a body cut short must both fail, leaving the user's file and no part file.
  for (const char* path : {"/missing", "/cut"}) {
    SCOPED_TRACE(path);
    fakes::spit(target, "the user's own");
    const auto r = download_file(answering(target), *http, server.url(path), "report.pdf");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("下载失败：")) << r.error();
    EXPECT_EQ(fakes::slurp(target), "the user's own");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.pdf"});
  }

  // The /slow download runs on its own thread so the folder can be checked between the halves.
  // parts() picks out names that start with ".report.pdf." and end with ".part".
  std::expected<std::optional<std::string>, std::string> slow;
  std::thread download([&] { slow = download_file(answering(target), *http, server.url("/slow"), "report.pdf"); });
  const auto parts = [&] {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir))
      if (name.starts_with(".report.pdf.") && name.ends_with(".part")) found.push_back(name);
    return found;
  };
  // (WinHTTP holds a read until its buffer is full, so the part may still be empty.)
  const bool arriving = fakes::eventually([&] { return parts().size() == 1; }, 60s);
  EXPECT_EQ(fakes::slurp(target), "the user's own");
  server.slow_may_finish = true;
  download.join();
  // Checked only after join, so a timed-out wait cannot leave download joinable when it is
  // destroyed, which would end the process.
  ASSERT_TRUE(arriving);
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_EQ(fakes::slurp(target), "part1part2");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.pdf"});
}

// The engine's downloads end the same way: a failed body goes, the target stays.
TEST(SettlePartFile, MovesAWholeBodyAndRemovesAFailedOne) {
  // A failed result removes the part and comes back unchanged, keeping the old target; a success
  // moves the part over the target.
  const fs::path dir = fakes::scratch("files/settle");
  const fs::path target = dir / "t.bin";
  fakes::spit(target, "old");
  const fs::path failed = part_path_for(target);
  EXPECT_EQ(failed.parent_path(), dir);
  fakes::spit(failed, "half");
  EXPECT_EQ(settle_part_file(failed, target, std::unexpected(std::string("cut off"))),
            std::unexpected(std::string("cut off")));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"t.bin"});
  EXPECT_EQ(fakes::slurp(target), "old");

  const fs::path whole = part_path_for(target);
  fakes::spit(whole, "new");
  EXPECT_TRUE(settle_part_file(whole, target, {}).has_value());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"t.bin"});
  EXPECT_EQ(fakes::slurp(target), "new");
}

TEST(DownloadFile, NoResponseGivesTheClientsTextAndLeavesNothing) {
  const auto http = platform::make_http_client();
  const fs::path dir = fakes::scratch("files/download-refused");
  // Nothing listens on port 1.
  const auto r = download_file(answering(dir / "out.bin"), *http, "http://127.0.0.1:1/x", "out.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("下载失败：")) << r.error();
  // Without any HTTP response the error carries the client's own text instead of an "HTTP "
  // status.
  EXPECT_FALSE(r.error().starts_with("下载失败：HTTP ")) << r.error();
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(DownloadFile, FailedMoveKeepsTheTargetAndRemovesThePart) {
  Loopback server;
  const auto http = platform::make_http_client();
  const fs::path dir = fakes::scratch("files/download-move");
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(dir / "taken" / "inside");
  // Called directly with a 5 s timeout: the body arrives, but moving it onto a folder fails. The
  // error names the target path, the part is removed and the folder keeps its contents.
  const auto r = download_via_part_file(*http, server.url("/file"), dir / "taken", 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写入 " + platform::path_to_utf8(dir / "taken") + " 失败：")) << r.error();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
}

TEST(ReadLogs, TailRuleAtTheLimit) {
  const fs::path dir = fakes::scratch("files/logs-limit");
  // Exactly the limit: whole. One byte more: the last 2 MiB from its first whole line.
  std::string exact(kLogTailBytes, 'a');
  // The newline at 100 shows a file of exactly the limit is kept whole, with no line cut.
  exact[100] = '\n';
  fakes::spit(dir / "desktop.log", exact);
  // One "x", K - 10 "b"s, a newline and the 9 bytes of "last line" make K + 1 bytes. Keeping the
  // last K bytes drops the "x", and cutting to the first whole line leaves only "last line"; size
  // stays the full file size.
  std::string over = "x" + std::string(kLogTailBytes - 10, 'b') + "\nlast line";
  ASSERT_EQ(over.size(), kLogTailBytes + 1);
  fakes::spit(dir / "daemon.log", over);
  const LogListing listing = read_log_folder(dir);
  ASSERT_EQ(listing.files.size(), 2u);
  EXPECT_EQ(listing.files[0].name, "daemon.log");
  EXPECT_EQ(listing.files[0].size, kLogTailBytes + 1);
  EXPECT_TRUE(listing.files[0].truncated);
  EXPECT_EQ(listing.files[0].text, "last line");
  EXPECT_EQ(listing.files[1].name, "desktop.log");
  EXPECT_EQ(listing.files[1].size, kLogTailBytes);
  EXPECT_FALSE(listing.files[1].truncated);
  EXPECT_EQ(listing.files[1].text, exact);
}

TEST(ReadLogs, TruncatedTextWithoutALineBreakIsKeptWhole) {
  const fs::path dir = fakes::scratch("files/logs-oneline");
  fakes::spit(dir / "install-hook.log", std::string(kLogTailBytes + 5, 'z'));
  const LogListing listing = read_log_folder(dir);
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_TRUE(listing.files[0].truncated);
  // With no line break in the tail, the last kLogTailBytes bytes are kept as they are.
  EXPECT_EQ(listing.files[0].text, std::string(kLogTailBytes, 'z'));
}

TEST(ReadLogs, ListingOrderAndWhatIsLeftOut) {
  const fs::path dir = fakes::scratch("files/logs-order");
  // Left out here are names with more after ".log", "UPPER.LOG", "notes.txt", the bare ".log" and
  // the folder "folder.log".
  for (const char* name : {"install-hook.log", "desktop.log", "zeta.log", "Beta.log", "alpha.log", "alpha.log.1",
                           "daemon.log.1", "UPPER.LOG", "notes.txt", ".log", "ab.log"})
    fakes::spit(dir / name, std::string(name) + "\n");
  fs::create_directories(dir / "folder.log");
  fakes::spit(dir / "bad.log", "ok \xff\xfe end");
  const LogListing listing = read_log_folder(dir);
  std::vector<std::string> names;
  for (const auto& f : listing.files) names.push_back(f.name);
  // desktop.log and install-hook.log lead, and the rest follow in byte order, so "Beta.log" comes
  // before "ab.log".
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.log", "install-hook.log", "Beta.log", "ab.log", "alpha.log",
                                             "bad.log", "zeta.log"}));
  // Each invalid byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(listing.files[5].text, "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(listing.dir, platform::path_to_utf8(dir));
}

TEST(ReadLogs, ReadsTheDeploymentsLogFolder) {
  const fs::path logs = desktop::install_root(desktop::deployment_or_prod()) / "logs";
  // The folder is removed first: a missing folder gives an empty listing, not an error.
  fs::remove_all(logs);
  auto empty = read_logs();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->dir, platform::path_to_utf8(logs));
  EXPECT_TRUE(empty->files.empty());
  EXPECT_EQ(log_listing_json(*empty), "{\"dir\":" + json::quote(empty->dir) + ",\"files\":[]}");

  fs::create_directories(logs);
  fakes::spit(logs / "daemon.log", "started\n\"quoted\"\n");
  const auto one = read_logs();
  ASSERT_TRUE(one.has_value());
  // Quotes and newlines are escaped in the JSON, and size counts raw bytes: "started\n" is 8 and
  // the quoted line with its newline is 9, 17 in all.
  EXPECT_EQ(log_listing_json(*one), "{\"dir\":" + json::quote(one->dir) +
                                        ",\"files\":[{\"name\":\"daemon.log\",\"size\":17,\"truncated\":false,"
                                        "\"text\":\"started\\n\\\"quoted\\\"\\n\"}]}");
}

}  // namespace
}  // namespace vdesk::gui

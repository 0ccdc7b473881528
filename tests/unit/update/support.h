// Shared pieces of the install/update tests: a loopback release feed and an
// installation laid out by hand.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/log_text.h"
#include "connector/install_steps.h"
#include "desktop/paths.h"
#include "fakes/fakes.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process_start.h"
#include "platform/system.h"
#include "update/records.h"

namespace vdesk::update::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Executables of this build end like the test's own executable (".exe" or nothing).
inline fs::path exe_extension() { return platform::current_exe_path()->extension(); }
inline std::string program_name() { return "varnimoth-desktop" + exe_extension().string(); }

// Serves /feed/releases.json and the files under /feed/files/.
class FeedServer {
 public:
  std::string feed_url() const { return server_.url("/feed"); }
  std::string file_url(const std::string& name) const { return server_.url("/feed/files/" + name); }
  void set_feed(std::string json) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(json);
  }
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  // The named file is sent only half.
  void cut(std::string name) {
    std::lock_guard lock(mutex_);
    cut_ = std::move(name);
  }
  // The named file is `total` bytes sent in chunks without an announced
  // length, as long as the client reads; `sent` counts what went out.
  void stream_large(std::string name, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    large_ = std::move(name);
    large_total_ = total;
  }
  std::atomic<std::uint64_t> sent{0};
  int feed_requests = 0;

 private:
  void routes(httplib::Server& http) {
    http.Get("/feed/releases.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++feed_requests;
      if (feed_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(feed_, "application/json");
    });
    http.Get(R"(/feed/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (req.matches[1] == large_) {
        res.set_chunked_content_provider(
            "application/octet-stream", [this, total = large_total_](size_t offset, httplib::DataSink& sink) {
              if (offset >= total) {
                sink.done();
                return true;
              }
              const std::string chunk(std::min<std::uint64_t>(64 * 1024, total - offset), 'x');
              if (!sink.write(chunk.data(), chunk.size())) return false;
              sent += chunk.size();
              return true;
            });
        return;
      }
      const auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      if (cut_ == it->first) {
        // Announces the whole length, sends half of it and drops the connection.
        const std::string body = it->second;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }

  std::mutex mutex_;
  std::string feed_;
  std::map<std::string, std::string> files_;
  std::string cut_;
  std::string large_;
  std::uint64_t large_total_ = 0;
  fakes::LoopbackServer server_{[this](httplib::Server& http) { routes(http); }};
};

struct FileSpec {
  std::string path;
  std::string url;  // served name, or a whole URL
  std::uint64_t size;
  std::string sha256;
};

inline std::string release_json(const std::string& version, const std::vector<FileSpec>& files) {
  std::string out = R"({"version":")" + version + R"(","files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i) out += ",";
    out += R"({"path":")" + f.path + R"(","url":")" + f.url + R"(","size":)" + std::to_string(f.size) +
           R"(,"sha256":")" + f.sha256 + R"("})";
  }
  return out + "]}";
}

inline std::string feed_json(const std::vector<std::string>& releases) {
  std::string out = R"({"releases":[)";
  for (std::size_t i = 0; i < releases.size(); ++i) out += (i ? "," : "") + releases[i];
  return out + "]}";
}

// An installation of `version` whose program is `program_bytes`; returns the
// program's path.
inline fs::path lay_out_installation(const fs::path& root, const std::string& version, std::string_view program_bytes) {
  const std::string copy = "app-" + version;
  fakes::spit(root / copy / program_name(), program_bytes);
  fs::permissions(root / copy / program_name(), fs::perms::owner_exec, fs::perm_options::add);
  fakes::spit(root / copy / "daemon" / "varnimoth.exe", "connector");
  InstallManifest m{
      "com.varnimoth.desktop.prod", version, copy, program_name(), std::nullopt, std::nullopt, std::nullopt};
  fakes::spit(root / "install.json", format_manifest(m));
  return root / copy / program_name();
}

// ---- the updater's copy of each file it places, made to fail ----

using CopyFile = std::function<std::error_code(const fs::path& from, const fs::path& to)>;

// Writes the first half of the file, then fails as a full disk does.
inline std::error_code disk_full(const fs::path& from, const fs::path& to) {
  const auto bytes = fakes::slurp(from);
  fakes::spit(to, bytes.substr(0, bytes.size() / 2));
  return std::make_error_code(std::errc::no_space_on_device);
}

// Writes the file with one byte changed and says nothing of it.
inline std::error_code changed_copy(const fs::path& from, const fs::path& to) {
  auto bytes = fakes::slurp(from);
  bytes[bytes.size() / 2] ^= 1;
  fakes::spit(to, bytes);
  return std::error_code();
}

// The system's copy, but `fault` for the file named `name`.
inline CopyFile fault_on(std::string name, CopyFile fault) {
  return [name, fault](const fs::path& from, const fs::path& to) {
    if (platform::path_to_utf8(to.filename()) == name) return fault(from, to);
    return platform::copy_file(from, to);
  };
}

// ---- real processes: the built program, its next build and the updater ----

inline fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

inline int run(const fs::path& program, const std::vector<std::string>& args) {
  auto p = platform::start_process(program, args, program.parent_path());
  EXPECT_TRUE(p.has_value()) << p.error();
  if (!p) return -1;
  const auto code = (*p)->wait(120s);
  EXPECT_TRUE(code.has_value()) << "still running";
  return code ? static_cast<int>(*code) : -1;
}

// What `version` prints, through the shell (cmd.exe under Wine wants the whole line quoted once more).
inline std::string version_of(const fs::path& program, const fs::path& out) {
  std::string line = "\"" + program.string() + "\" version > \"" + out.string() + "\"";
  if (program.extension() == ".exe") line = "\"" + line + "\"";
  std::system(line.c_str());
  return fakes::slurp(out);
}

// Waits for `text` in the file; false at once when `failure` shows there instead.
inline bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit,
                          const std::string& failure = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string got = fakes::slurp(file);
    if (got.find(text) != std::string::npos) return true;
    if (!failure.empty() && got.find(failure) != std::string::npos) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A path as updater.log and the updater's output show it: escaped as an
// outside text (on Windows each backslash doubled).
inline std::string shown(const fs::path& path) { return escape_log_text(platform::path_to_utf8(path)); }

// The process id a stand-in wrote into `file`; 0 while there is none.
inline std::uint32_t pid_in(const fs::path& file) {
  const std::string text = fakes::slurp(file);
  return text.empty() ? 0u : static_cast<std::uint32_t>(std::stoul(text));
}

// Runs `work` on a thread of its own with a deadline of the test's own: past
// it the test fails and `end_late` ends what holds the work (so that a run
// without a limit fails, not hangs); then the work's result.
template <typename Work>
auto within_deadline(Work work, const std::function<void()>& end_late) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "still at work after 90 s";
    end_late();
  }
  return done.get();
}

// The programs the updater started (its log names their ids) have ended; a
// running one would keep its folder on Windows.
inline void wait_for_started_programs(const fs::path& log) {
  const std::string text = fakes::slurp(log);
  for (std::size_t at = text.find("started "); at != std::string::npos; at = text.find("started ", at + 1)) {
    const auto pid_at = text.find(" pid ", at);
    if (pid_at == std::string::npos) break;
    const auto pid = std::stoul(text.substr(pid_at + 5));
    EXPECT_TRUE(platform::wait_for_pid_exit(static_cast<std::uint32_t>(pid), 60s)) << pid;
  }
}

// The data of this deployment's autostart value in the fake reg.exe's store.
inline std::string autostart_value(const fs::path& registry) {
  const auto code = desktop::resolve_deployment();
  if (!code) return "no deployment: " + code.error();
  const auto values = nlohmann::json::parse(fakes::slurp(registry / "values.json"), nullptr, false);
  const std::string key = std::string(connector::kRunKey) + "\\" + connector::autostart_value_name(*code);
  if (!values.is_object() || !values.contains(key)) return "(none)";
  return values[key].value("data", "");
}

inline std::vector<std::string> copies_in(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with("app-")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Builds {
  fs::path updater = env_path("VDESK_UPDATER_EXE");
  fs::path program = env_path("VDESK_DESKTOP_EXE");
  fs::path next = env_path("VDESK_DESKTOP_NEXT_EXE");
  std::string next_id = std::getenv("VDESK_NEXT_BUILD_ID") ? std::getenv("VDESK_NEXT_BUILD_ID") : "";
  std::string old_bytes = fakes::slurp(program);
  std::string next_bytes = fakes::slurp(next);
};

// Release 1.1.0: the next build of the program and a new connector.
inline void serve_next(FeedServer& feed, const Builds& b) {
  feed.put("p", b.next_bytes);
  feed.put("c", "connector 1.1.0");
  feed.set_feed(feed_json(
      {release_json("1.1.0", {{program_name(), "files/p", b.next_bytes.size(), fakes::sha256_hex(b.next_bytes)},
                              {"daemon/varnimoth.exe", "files/c", 15, fakes::sha256_hex("connector 1.1.0")}})}));
}

}  // namespace vdesk::update::testing

namespace vdesk::update {
// The installed program's stand-in (install_test.cpp): this executable copied
// in as the program.
int fake_program(const std::vector<std::string>& args);
// In the environment of every process the suite starts: a copy of this
// executable that has it is a stand-in, never the suite.
inline constexpr const char* kStandInMark = "VDESK_UPDATE_TEST_STAND_IN";
}  // namespace vdesk::update

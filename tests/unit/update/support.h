// Shared pieces of the install/update tests: scratch folders, a loopback
// release feed and an installation laid out by hand.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/http.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "update/records.h"

namespace vdesk::update::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path scratch(const std::string& name) {
  const char* base = std::getenv("VDESK_TEST_SCRATCH");
  fs::path p = fs::absolute(fs::path(base ? base : fs::temp_directory_path().string()) / name);
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string sha256_hex(std::string_view bytes) {
  auto d = platform::Sha256::create();
  d->update(bytes.data(), bytes.size());
  return desktop::to_hex(*d->finish());
}

// Executables of this build end like the test's own executable (".exe" or nothing).
inline fs::path exe_extension() { return platform::current_exe_path()->extension(); }
inline std::string program_name() { return "varnimoth-desktop" + exe_extension().string(); }

// Serves /feed/releases.json and the files under /feed/files/.
class FeedServer {
 public:
  FeedServer() {
    server_.set_keep_alive_max_count(1);
    server_.Get("/feed/releases.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++feed_requests;
      if (feed_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(feed_, "application/json");
    });
    server_.Get(R"(/feed/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }

  std::string feed_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed"; }
  std::string file_url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/feed/files/" + name;
  }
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
  int feed_requests = 0;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string feed_;
  std::map<std::string, std::string> files_;
  std::string cut_;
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
  write_all(root / copy / program_name(), program_bytes);
  fs::permissions(root / copy / program_name(), fs::perms::owner_exec, fs::perm_options::add);
  write_all(root / copy / "daemon" / "varnimoth.exe", "connector");
  InstallManifest m{"com.varnimoth.desktop.prod", version, copy, program_name(), std::nullopt, std::nullopt};
  write_all(root / "install.json", format_manifest(m));
  return root / copy / program_name();
}

}  // namespace vdesk::update::testing

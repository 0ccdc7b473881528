// fake-platform-server: the fake platform server as a process of its own.
//   fake-platform-server --script FILE [--record FILE] [--port N]
// Prints "port N" on standard output once it listens. The script is JSON:
//   {"sync": [{"status": 503}, {"action": "none"}, {"action": "install", "buildId": ..., "path": ..., "sha256": ...},
//             {"garbage": true}, {"delayMs": 3000, "action": "none"}],
//    "packages": [{"path": "/dl/x.exe", "file": "bytes.bin", "mode": "whole|notFound|wrongBytes|drip|truncated",
//                  "pieceBytes": 1024, "intervalMs": 50}]}
// Each request is appended to the record file as one JSON line. POST /fake/stop ends the program.
// A POST needs a Content-Length (an empty body included): without one the server reads to the end of the connection.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "fakes/server/fake_platform_server.h"

using nlohmann::json;
using vdesk::fakes::FakePlatformServer;
using vdesk::fakes::Package;
using vdesk::fakes::PackageMode;
using vdesk::fakes::SyncAnswer;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SyncAnswer sync_answer(const json& j) {
  SyncAnswer answer = SyncAnswer::none();
  if (j.contains("status") && !j.contains("action")) answer = SyncAnswer::http_status(j.at("status").get<int>());
  if (j.value("garbage", false)) answer = SyncAnswer::garbage();
  const std::string action = j.value("action", "");
  if (action == "install")
    answer = SyncAnswer::install(j.at("buildId").get<std::string>(), j.at("path").get<std::string>(),
                                 j.at("sha256").get<std::string>());
  answer.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  return answer;
}

PackageMode package_mode(const std::string& mode) {
  if (mode == "notFound") return PackageMode::NotFound;
  if (mode == "wrongBytes") return PackageMode::WrongBytes;
  if (mode == "drip") return PackageMode::Drip;
  if (mode == "truncated") return PackageMode::Truncated;
  return PackageMode::Whole;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, record_path;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--script")
      script_path = argv[i + 1];
    else if (opt == "--record")
      record_path = argv[i + 1];
    else if (opt == "--port")
      port = std::stoi(argv[i + 1]);
  }
  // Declared before the server, so its request hook never outlives them.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  try {
    FakePlatformServer server(static_cast<std::uint16_t>(port));
    if (!script_path.empty()) {
      const json script = json::parse(read_all(script_path));
      std::vector<SyncAnswer> answers;
      for (const auto& j : script.value("sync", json::array())) answers.push_back(sync_answer(j));
      server.script_sync(std::move(answers));
      for (const auto& p : script.value("packages", json::array())) {
        Package package;
        package.bytes = read_all(p.at("file").get<std::string>());
        package.mode = package_mode(p.value("mode", "whole"));
        package.piece_bytes = p.value("pieceBytes", 1024);
        package.piece_interval = std::chrono::milliseconds(p.value("intervalMs", 50));
        server.serve_package(p.at("path").get<std::string>(), std::move(package));
      }
    }
    server.on_request([&](const vdesk::fakes::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (!record_path.empty()) {
        json line{{"method", r.method}, {"target", r.target}, {"headers", r.headers}, {"body", r.body}};
        std::ofstream(record_path, std::ios::app | std::ios::binary) << line.dump() << "\n";
      }
      if (r.method == "POST" && r.target == "/fake/stop") stop = true;
      cv.notify_all();
    });
    std::cout << "port " << server.port() << std::endl;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stop; });
  } catch (const std::exception& e) {
    std::cerr << "fake-platform-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

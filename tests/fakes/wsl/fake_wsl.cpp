// A stand-in for wsl.exe, driven by the folder named in VDESK_FAKE_WSL_DIR:
//   list, list.exit   what "-l -v" prints (raw bytes: UTF-16LE or UTF-8) and its exit code
//   rules/*.json      answers to every other call; the first rule (by file name) that matches wins
//   calls.jsonl       one record per call: {"user":..,"command":[..],"stdin":..}
//   home/             HOME of the commands a rule runs for real (POSIX only)
// A rule: {"match": text the command line must contain, "user": "root"|"default",
//   "once": true (removed after use), "wait_for": file in the folder to wait for,
//   "stdin": "before"|"after" (read all of it then), "lines": [["out"|"err", text], ...],
//   "out": text, "repeat": times "out" is written, "out_file": file in the folder
//   whose bytes follow, "err": text, "exit": code,
//   "run": true (run the command itself in the sandbox instead)}.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_wsl.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

void write(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void record(const fs::path& dir, const std::string& user, const std::vector<std::string>& command,
            const json& stdin_data) {
  const json entry = {{"user", user}, {"command", command}, {"stdin", stdin_data}};
  std::ofstream out(dir / "calls.jsonl", std::ios::binary | std::ios::app);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

[[noreturn]] void finish(std::uint32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(static_cast<int>(code));
}

}  // namespace

int main(int argc, char** argv) {
  fake_wsl::prepare_streams();
  const char* dir_env = std::getenv("VDESK_FAKE_WSL_DIR");
  if (!dir_env) {
    write(stderr, "fake wsl: VDESK_FAKE_WSL_DIR is not set\n");
    return 1;
  }
  const fs::path dir(dir_env);
  const std::vector<std::string> args = fake_wsl::arguments(argc, argv);

  if (args == std::vector<std::string>{"-l", "-v"}) {
    record(dir, "", args, nullptr);
    write(stdout, read_file(dir / "list"));
    const std::string code = read_file(dir / "list.exit");
    finish(code.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(code)));
  }

  std::string user = "default";
  std::size_t at = 0;
  if (args.size() >= 2 && args[0] == "-u") {
    user = args[1];
    at = 2;
  }
  if (at >= args.size() || args[at] != "-e") {
    write(stderr, "fake wsl: unexpected arguments\n");
    return 2;
  }
  const std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  std::string line;
  for (const auto& word : command) line += (line.empty() ? "" : " ") + word;

  std::vector<fs::path> rule_files;
  if (fs::is_directory(dir / "rules"))
    for (const auto& e : fs::directory_iterator(dir / "rules"))
      if (e.path().extension() == ".json") rule_files.push_back(e.path());
  std::sort(rule_files.begin(), rule_files.end());

  for (const auto& file : rule_files) {
    json rule;
    try {
      rule = json::parse(read_file(file));
    } catch (...) {
      continue;  // removed or half written by a concurrent call
    }
    if (line.find(rule.value("match", std::string())) == std::string::npos) continue;
    if (rule.contains("user") && rule["user"].get<std::string>() != user) continue;
    if (rule.value("once", false)) {
      std::error_code ec;
      if (!fs::remove(file, ec)) continue;  // another call took it first
    }
    if (rule.value("run", false)) {
      record(dir, user, command, nullptr);
      fake_wsl::exec_in_sandbox(command, (dir / "home").string(), user);
      write(stderr, "fake wsl: cannot run commands here\n");
      finish(127);
    }
    json stdin_data = nullptr;
    const std::string when = rule.value("stdin", std::string());
    if (when == "before") stdin_data = read_stdin();
    if (rule.contains("wait_for")) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(dir / rule["wait_for"].get<std::string>()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& piece : rule.value("lines", json::array()))
      write(piece[0].get<std::string>() == "err" ? stderr : stdout, piece[1].get<std::string>());
    if (rule.contains("out")) {
      const std::string out = rule["out"].get<std::string>();
      const int repeat = rule.value("repeat", 1);
      for (int i = 0; i < repeat; ++i) std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    if (rule.contains("out_file")) write(stdout, read_file(dir / rule["out_file"].get<std::string>()));
    if (rule.contains("err")) write(stderr, rule["err"].get<std::string>());
    if (when == "after") stdin_data = read_stdin();
    record(dir, user, command, stdin_data);
    finish(rule.value("exit", std::uint32_t{0}));
  }
  record(dir, user, command, nullptr);
  write(stderr, "fake wsl: no rule for this call\n");
  finish(1);
}

// Fake connector ("varnimoth.exe") for tests: one program whose build id and
// behaviour come from a JSON document appended to its own binary after a
// marker line, so variants are copies with different bytes and SHA-256.
// Every call is appended as one JSON line to the file named by
// VARNIMOTH_FAKE_LOG (pid, build id, arguments, folder, whole environment).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_connector_run.h"
#include "fakes/fake_support.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using nlohmann::json;
using namespace std::chrono;

namespace {

json g_config;

std::string build_id() { return vdesk::fakes::connector_build_id(g_config); }
json section(const char* name) {
  auto it = g_config.find(name);
  return it != g_config.end() && it->is_object() ? *it : json::object();
}

void log_call(const std::vector<std::string>& args) {
  const auto log = vdesk::fakes::env("VARNIMOTH_FAKE_LOG");
  if (!log) return;
  json env = json::object();
  for (const auto& [k, v] : vdesk::fakes::environment()) env[k] = v;
  json line = {{"pid", vdesk::fakes::own_pid()},
               {"buildId", build_id()},
               {"args", args},
               {"cwd", vdesk::fakes::utf8(std::filesystem::current_path())},
               {"env", env}};
  vdesk::fakes::append_line(vdesk::fakes::from_utf8(*log), line.dump());
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(seconds(1));
}

[[noreturn]] void finish(std::uint32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(static_cast<int>(code));
}

// Behaviour keys shared by --version and inspect: take "delayMs" before
// answering, write to stderr, start a grandchild that keeps the output pipes,
// hang.
void common_behaviour(const json& s) {
  std::this_thread::sleep_for(milliseconds(s.value("delayMs", 0)));
  if (auto n = s.value("stderrBytes", 0ull); n > 0) {
    const std::string chunk(65536, 'e');
    for (unsigned long long done = 0; done < n; done += chunk.size())
      std::fwrite(chunk.data(), 1, std::min<unsigned long long>(chunk.size(), n - done), stderr);
  }
  if (auto secs = s.value("grandchildSeconds", 0); secs > 0)
    vdesk::fakes::spawn_detached_self({"fake-grandchild", std::to_string(secs)});
  if (s.value("hang", false)) hang();
}

// "stdout", then "stdoutBytes" (hex, for bytes that are not UTF-8).
std::string scripted_stdout(const json& s) {
  std::string out = s.value("stdout", std::string());
  const std::string hex = s.value("stdoutBytes", std::string());
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int version() {
  const json s = section("version");
  common_behaviour(s);
  const std::string out = s.contains("stdout") || s.contains("stdoutBytes") ? scripted_stdout(s) : build_id() + "\r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  finish(s.value("exit", 0u));
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

std::string task_name() {
  const auto code = vdesk::fakes::env("VARNIMOTH_ENV").value_or("prod");
  return g_config.value("taskName", "Varnimoth Daemon " + (code.empty() ? std::string("prod") : code));
}

// With "userId" in the inspect section the XML and the definition describe
// the same task of that user (at its "runLevel", "Limited" or "Highest"), so
// a registered copy matches; without it they never match.
std::string task_xml(const std::string& desktop_exe, const std::string& install_root, const json& s) {
  if (g_config.contains("taskXml")) return g_config["taskXml"].get<std::string>();
  const bool user = s.contains("userId");
  const std::string user_id = user ? "<UserId>" + s["userId"].get<std::string>() + "</UserId>" : "";
  const std::string run_level =
      user && s.value("runLevel", std::string("Limited")) == "Highest" ? "HighestAvailable" : "LeastPrivilege";
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo><Description>Varnimoth daemon " +
         build_id() + "</Description></RegistrationInfo>\n" +
         (user ? "  <Triggers><LogonTrigger>" + user_id +
                     "</LogonTrigger></Triggers>\n"
                     "  <Settings><IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd></IdleSettings></Settings>\n"
               : "") +
         "  <Principals><Principal id=\"Author\">" + user_id + "<RunLevel>" + run_level +
         "</RunLevel></Principal></Principals>\n"
         "  <Actions Context=\"Author\"><Exec><Command>" +
         desktop_exe +
         "</Command>"
         "<Arguments>supervise-daemon</Arguments><WorkingDirectory>" +
         install_root + "</WorkingDirectory></Exec></Actions>\n</Task>\n";
}

int inspect(const std::vector<std::string>& args) {
  const json s = section("inspect");
  common_behaviour(s);
  std::string out;
  if (s.contains("stdout")) {
    out = s["stdout"].get<std::string>();
  } else {
    json doc = {{"buildId", build_id()}};
    if (s.value("service", true)) {
      const auto exe = arg_after(args, "--desktop-executable");
      const auto root = arg_after(args, "--install-root");
      json service = {{"kind", "scheduled-task"},
                      {"name", task_name()},
                      {"path", "\\" + task_name()},
                      {"content", task_xml(exe, root, s)}};
      if (s.value("definition", true)) {
        service["definition"] = {{"taskName", task_name()},
                                 {"desktopExecutablePath", exe},
                                 {"arguments", "supervise-daemon"},
                                 {"workingDirectory", root},
                                 {"runLevel", "LeastPrivilege"}};
        if (s.contains("userId"))
          service["definition"].update({{"runLevel", s.value("runLevel", std::string("Limited"))},
                                        {"triggerAtLogon", true},
                                        {"description", "Varnimoth daemon " + build_id()},
                                        {"userId", s["userId"]},
                                        {"triggerUserId", s["userId"]}});
      }
      doc["service"] = service;
    }
    out = doc.dump() + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  finish(s.value("exit", 0u));
}

int run() {
  const json s = section("run");
  const std::string mode = s.value("mode", std::string("healthy"));
  const auto started = steady_clock::now();
  const std::string instance = s.value("instanceId", "fake-" + std::to_string(vdesk::fakes::own_pid()));
  std::printf("fake connector %s running (%s)\n", build_id().c_str(), mode.c_str());
  std::fflush(stdout);

  for (int i = 0, n = s.value("childProcesses", 0); i < n; ++i) vdesk::fakes::spawn_detached_self({"fake-child"});
  if (auto secs = s.value("grandchildSeconds", 0); secs > 0)
    vdesk::fakes::spawn_detached_self({"fake-grandchild", std::to_string(secs)});

  httplib::Server server;
  server.Get("/api/daemon/status", [&](const httplib::Request&, httplib::Response& res) {
    const auto answer = vdesk::fakes::connector_status(s, build_id(), instance,
                                                       duration_cast<milliseconds>(steady_clock::now() - started));
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "fake connector: cannot listen\n");
    finish(3);
  }
  std::thread listener([&] { server.listen_after_bind(); });
  listener.detach();

  vdesk::fakes::write_connector_runtime(port, instance, vdesk::fakes::own_pid(), build_id());

  if (mode == "exit") {
    std::this_thread::sleep_for(milliseconds(s.value("exitAfterMs", 0)));
    finish(s.value("exitCode", 0u));
  }
  // "exitWhenExists": a path; once it exists the run ends with code 0, as
  // the window's quit stops the connector right after writing its marker.
  if (s.contains("exitWhenExists")) {
    const auto path = vdesk::fakes::from_utf8(s["exitWhenExists"].get<std::string>());
    for (;;) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) finish(0);
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  hang();
}

}  // namespace

// A scripted answer for a command line: "commands": {"daemon stop": {"stdout",
// "stderr", "stdoutBytes" (hex, for bytes that are not UTF-8), "exit", "hang",
// "sleepMs"}}. A key matches the whole line or its first words ("daemon
// install" answers every install); the longest match wins. Streams are written
// and flushed before a hang. Run elevated (with "--result-file PATH"), the
// answer (its "elevated" object when it has one) goes to that file as
// {"exitCode", "stdout", "stderr"} instead.
bool scripted(std::vector<std::string> args) {
  const json commands = section("commands");
  std::optional<std::string> result_file;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--result-file") {
      result_file = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  const json* found = nullptr;
  std::string key;
  for (const auto& a : args) {
    key += (key.empty() ? "" : " ") + a;
    const auto it = commands.find(key);
    if (it != commands.end() && it->is_object()) found = &*it;
  }
  if (!found) return false;
  const json& s = result_file && found->contains("elevated") ? (*found)["elevated"] : *found;
  const std::string out = scripted_stdout(s);
  const std::string err = s.value("stderr", std::string());
  if (auto ms = s.value("sleepMs", 0); ms > 0) std::this_thread::sleep_for(milliseconds(ms));
  if (result_file) {
    const json result = {{"exitCode", s.value("exit", 0)}, {"stdout", out}, {"stderr", err}};
    vdesk::fakes::write_atomically(vdesk::fakes::from_utf8(*result_file), result.dump());
    if (s.value("hang", false)) hang();
    finish(s.value("exit", 0u));
  }
#ifdef _WIN32
  // The bytes exactly as scripted, line ends included.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (s.value("hang", false)) hang();
  finish(s.value("exit", 0u));
}

int main(int argc, char** argv) {
  const auto args = vdesk::fakes::arguments(argc, argv);
  g_config = json::parse(vdesk::fakes::appended_config(), nullptr, false);
  if (!g_config.is_object()) g_config = json::object();
  log_call(args);
  scripted(args);

  if (args.size() >= 1 && args[0] == "--version") return version();
  if (args.size() >= 2 && args[0] == "daemon" && args[1] == "inspect") return inspect(args);
  if (args.size() >= 2 && args[0] == "daemon" && args[1] == "run") return run();
  if (args.size() >= 1 && args[0] == "fake-child") hang();
  if (args.size() >= 2 && args[0] == "fake-grandchild") {
    std::this_thread::sleep_for(seconds(std::stoi(args[1])));
    return 0;
  }
  std::fprintf(stderr, "fake connector: unknown command\n");
  return 2;
}

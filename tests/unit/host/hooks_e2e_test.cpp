// The installer's hook starts of the built executable (under Wine on
// Windows): a copy of it in a folder with blanks, the fake connector packaged
// beside it, the fake reg and schtasks in place.
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace vdesk::host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The Run key path and the value name joined by a backslash, the form in which the fake reg keys
// values.json. The preset `reg add` in RunOnceAndEnd creates this entry, which the obsolete case
// still expects to find afterwards.
const std::string kRunValue = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Varnimoth prod";
const std::string kTask = "Varnimoth Daemon prod";
// Two distinct build ids. A connector's `--version` then shows whether the packaged copy or the
// one already installed ended up in the install root.
const std::string kPackaged = "20260101000000-00000000000a", kOld = "20260101000000-00000000000b";

// One hook run and the state the test expects after it. Every field is compared exactly, except
// log lines that end in "*".
struct HookCase {
  std::string name;
  std::string hook;                    // the installer's argument
  bool packaged;                       // a connector beside the program
  bool installed;                      // a connector in the install root already
  std::vector<std::string> log;        // install-hook.log; a trailing "*" matches any rest
  bool autostart_after;                // the Run value exists afterwards
  std::vector<json> schtasks;          // calls other than /Query and /Create
  std::vector<std::string> connector;  // the connectors' calls, by their first two arguments
  std::string installed_build;         // the connector in the install root afterwards ("" none)
};
// gtest prints a parameter through this, so a failing case shows its name instead of a byte dump
// of the struct.
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class Hooks : public ::testing::TestWithParam<HookCase> {
 protected:
  // Each case gets its own scratch folder. LOCALAPPDATA, USERPROFILE and HOME are pointed into it,
  // so the install root and data root live inside, and the fake schtasks and reg are in place
  // before the program runs.
  void SetUp() override {
    dir_ = fakes::scratch("hooks_" + GetParam().name);
    local_.emplace("LOCALAPPDATA", fakes::utf8(dir_ / "local"));
    profile_.emplace("USERPROFILE", fakes::utf8(dir_ / "home"));
    home_.emplace("HOME", fakes::utf8(dir_ / "home"));
    calls_.emplace("VARNIMOTH_FAKE_LOG", fakes::utf8(dir_ / "connector-calls.jsonl"));
    fakes::install_fake_schtasks(dir_ / "tasks");
    fakes::install_fake_reg(dir_ / "registry");
    install_root_ = dir_ / "local" / "Varnimoth-prod";
    // The blanks in this folder name are what the quoting check on the Run value's data tests.
    app_ = dir_ / "Program Files" / "Varnimoth Desktop";
    fs::create_directories(app_);
    exe_ = app_ / fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("varnimoth-desktop")).filename();
    // The program runs from this copy, so the packaged connector placed in app_/daemon sits beside
    // it.
    fs::copy_file(fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("")), exe_);
  }

  json registry() const {
    // A missing values.json reads as "{}". Text that cannot be parsed yields a discarded value
    // instead of an exception, and contains() on it is false.
    return json::parse(platform::read_file(dir_ / "registry" / "values.json").value_or("{}"), nullptr, false);
  }
  std::vector<std::string> hook_log() const {
    std::vector<std::string> lines;
    const auto text = platform::read_file(install_root_ / "logs" / "install-hook.log").value_or("");
    // Splits on LF only. For "a\nb\n", start 0 gives "a" and start 2 gives "b", and start 4 equals
    // the size and stops the loop. An empty file gives no lines, a CR before the LF stays in the
    // line, and a last line without LF fails the expectation but is still kept.
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "every line ends with LF";
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  std::vector<json> schtasks_changes() const {
    std::vector<json> out;
    // Each logged call is a JSON array of the arguments. Queries and creates are dropped, so a
    // case lists only the calls that change or delete the task.
    for (auto& call : fakes::read_json_lines(dir_ / "tasks" / "calls.log"))
      if (call[0] != "/Query" && call[0] != "/Create") out.push_back(call);
    return out;
  }
  std::vector<json> connector_calls(const std::string& first) const {
    std::vector<json> out;
    // Returns the argument arrays only, in logged order, for calls whose first argument is
    // `first`.
    for (auto& line : fakes::read_json_lines(dir_ / "connector-calls.jsonl"))
      if (!line["args"].empty() && line["args"][0] == first) out.push_back(line["args"]);
    return out;
  }

  fs::path dir_, install_root_, app_, exe_;
  fakes::ScopedEnv code_{"VARNIMOTH_ENV", "prod"};
  // Optional because their values depend on dir_, which only exists in SetUp. code_ is set at
  // construction and yields the "prod" suffix in the install root, the task name and the Run value
  // name.
  std::optional<fakes::ScopedEnv> local_, profile_, home_, calls_;
};

TEST_P(Hooks, RunOnceAndEnd) {
  const HookCase& c = GetParam();
  // The packaged and installed connectors report different build ids, which the `--version` check
  // below tells apart.
  if (c.packaged) fakes::make_connector(app_ / "daemon", {{"buildId", kPackaged}});
  if (c.installed) fakes::make_connector(install_root_, {{"buildId", kOld}});
  // An autostart value left from before, so removal shows.
  fakes::set_env("VARNIMOTH_FAKE_REG_DIR", fakes::utf8(dir_ / "registry"));
  ASSERT_TRUE(platform::run_captured(fakes::fake_program("reg.exe"),
                                     {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "Varnimoth prod", "/t", "REG_SZ", "/d", "old", "/f"})
                  .has_value());

  // Exit code 0 is expected even where the hook logs errors, as in install_without_any_connector.
  const auto run = platform::run_captured(exe_, {c.hook, "1.2.3"});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 0u) << run->error;

  const auto log = hook_log();
  // On a count mismatch the whole raw log is printed.
  ASSERT_EQ(log.size(), c.log.size()) << platform::read_file(install_root_ / "logs" / "install-hook.log").value_or("");
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The purge itself is the sharing tests' business: either outcome is logged.
    if (c.log[i] == "sharing *")
      EXPECT_TRUE(log[i] == "sharing rules cleaned" || log[i].starts_with("sharing cleanup failed: ")) << log[i];
    else if (c.log[i].ends_with("*"))
      EXPECT_TRUE(log[i].starts_with(c.log[i].substr(0, c.log[i].size() - 1))) << log[i];
    else
      EXPECT_EQ(log[i], c.log[i]);
    // Each line also went to standard error.
    EXPECT_NE(run->error.find("Varnimoth desktop hook: " + log[i] + "\n"), std::string::npos) << run->error;
  }

  const auto values = registry();
  ASSERT_EQ(values.contains(kRunValue), c.autostart_after) << values.dump();
  if (c.hook == "--varnimoth-after-install") {
    // The program's whole path between quotes, blanks and all.
    const auto data = values[kRunValue]["data"].get<std::string>();
    EXPECT_EQ(values[kRunValue]["type"], "REG_SZ");
    ASSERT_TRUE(data.starts_with("\"") && data.ends_with("\" --autostart")) << data;
    // Strips the leading quote and the 13-character `" --autostart` tail. For example, data "\"a
    // b\" --autostart" has size 17, so substr(1, 17-1-13 = 3) gives "a b".
    const auto path = fakes::from_utf8(data.substr(1, data.size() - 1 - std::string("\" --autostart").size()));
    // equivalent() compares the files themselves, so another spelling of the same path still
    // passes.
    EXPECT_TRUE(fs::equivalent(path, exe_)) << data;
    EXPECT_NE(data.find("Program Files"), std::string::npos) << data;
  }
  EXPECT_EQ(schtasks_changes(), c.schtasks);
  std::vector<std::string> connector;
  for (const auto& args : connector_calls("daemon"))
    connector.push_back(args[0].get<std::string>() + " " + args[1].get<std::string>());
  EXPECT_EQ(connector, c.connector);

  // The seed: the packaged connector placed unless one was there, the marker
  // holding the bare code.
  const auto installed = install_root_ / "varnimoth.exe";
  if (c.installed_build.empty()) {
    EXPECT_FALSE(fs::exists(installed));
  } else {
    const auto version = platform::run_captured(installed, {"--version"});
    ASSERT_TRUE(version.has_value());
    // The fake connector prints its build id followed by CRLF.
    EXPECT_EQ(version->output, c.installed_build + "\r\n");
  }
  // The deployment marker is only checked where an after-install run leaves a connector installed.
  if (c.hook == "--varnimoth-after-install" && !c.installed_build.empty()) {
    EXPECT_EQ(platform::read_file(install_root_ / "deployment").value_or(""), "prod");
  }
  std::error_code none;
  // The error_code overload makes a missing install root yield no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(install_root_, none))
    EXPECT_FALSE(fakes::utf8(entry.path().filename()).starts_with(".varnimoth-seed-")) << "seed copy left";
}

// The align line logged when the task is registered but not configured. Each case expecting it
// also expects kDisable among the task changes.
const std::string kUnconfigured = "align task=" + kTask + " configured=false registered=true";
const json kDisable = json::array({"/Change", "/TN", kTask, "/DISABLE"});
const json kDelete = json::array({"/Delete", "/TN", kTask, "/F"});

// The lambda names each instance after HookCase::name, which also names its scratch folder
// "hooks_" + name, so names must stay unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hooks,
    ::testing::Values(HookCase{"install_seeds",
                               "--varnimoth-after-install",
                               true,
                               false,
                               {kUnconfigured, "install hook ok"},
                               true,
                               {kDisable},
                               {"daemon inspect"},
                               kPackaged},
                      HookCase{"install_keeps_installed",
                               "--varnimoth-after-install",
                               true,
                               true,
                               {kUnconfigured, "install hook ok"},
                               true,
                               {kDisable},
                               {"daemon inspect"},
                               kOld},
                      HookCase{
                          "install_without_any_connector",
                          "--varnimoth-after-install",
                          false,
                          false,
                          {"seed failed: daemon seed is missing: *",
                           "align host task failed: package daemon is missing: *", "install hook finished with errors"},
                          true,
                          {},
                          {},
                          ""},
                      HookCase{"update_aligns_only",
                               "--varnimoth-after-update",
                               true,
                               true,
                               {kUnconfigured},
                               true,
                               {kDisable},
                               {"daemon inspect"},
                               kOld},
                      HookCase{"uninstall_with_connector",
                               "--varnimoth-before-uninstall",
                               true,
                               true,
                               {"sharing *"},
                               false,
                               {},
                               {"daemon uninstall"},
                               kOld},
                      HookCase{"uninstall_without_connector",
                               "--varnimoth-before-uninstall",
                               true,
                               false,
                               {"sharing *"},
                               false,
                               {kDelete},
                               {},
                               ""},
                      HookCase{"obsolete_does_nothing", "--varnimoth-obsolete", true, true, {}, true, {}, {}, kOld}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vdesk::host

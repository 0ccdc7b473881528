/*
 * Tests the scheduled-task helpers against a fake schtasks, which logs each call's arguments as
 * one JSON array per line in calls.log and keeps registered task XML as .xml files in a per-test
 * store folder. SetUp binds the fake to a fresh folder, and the fixture helpers read back the
 * calls, the stored bytes and any leftover temp files. The tests cover querying and registering
 * tasks, registering from XML or from backup files in four encodings, UTF-16 storage, error texts,
 * and how ending a task waits on a running connector. Free-standing tests check the run-level
 * rule, the packaged path and, off Windows, a schtasks that cannot be spawned.
 */
#include <gtest/gtest.h>

#include "connector/tasks.h"
#include "fakes/fake_clock.h"
#include "fakes/fakes.h"
#include "host/worker.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "platform/system.h"

namespace vdesk::connector {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The blank in this name checks that it reaches schtasks as one whole argument.
const std::string kName = "Varnimoth Daemon prod";

// The declaration says UTF-16 but the returned string is UTF-8, so tests compare stored bytes with
// utf16le_with_bom of this text. extra becomes the Description body.
std::string task_xml(const std::string& run_level, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\">\n<Principals><Principal id=\"Author\">"
         "<RunLevel>" +
         run_level + "</RunLevel></Principal></Principals>\n<RegistrationInfo><Description>" + extra +
         "</Description></RegistrationInfo>\n<Actions><Exec><Command>C:\\Varnimoth\\varnimoth-desktop.exe</Command>"
         "<Arguments>supervise-daemon</Arguments></Exec></Actions>\n</Task>\n";
}

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the test name, so each test gets its own store and its own
    // calls.log.
    store_ = fakes::scratch(std::string("tasks_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Must run before any task call, so that every call in the test goes to the fake bound to this
    // store.
    fakes::install_fake_schtasks(store_);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    // The lines come back in the order the calls were made, so indexes in the tests are call
    // positions.
    for (const auto& line : fakes::read_json_lines(store_ / "calls.log"))
      out.push_back(line.get<std::vector<std::string>>());
    return out;
  }
  std::string stored_bytes() const {
    // Returns the first .xml the directory walk meets, or an empty string when there is none; the
    // tests register only kName, so they treat that file as the task's stored bytes.
    for (const auto& e : std::filesystem::directory_iterator(store_))
      if (e.path().extension() == ".xml") return platform::read_file(e.path()).value();
    return {};
  }
  static std::vector<std::filesystem::path> temp_task_files() {
    std::vector<std::filesystem::path> out;
    // register_task_xml writes its XML to a temp file with this prefix before /Create, so an empty
    // result shows that the file was removed afterwards.
    for (const auto& e : std::filesystem::directory_iterator(platform::temp_dir()))
      if (fakes::utf8(e.path().filename()).rfind("varnimoth-task-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::filesystem::path store_;
};

TEST_F(Tasks, MissingTaskThenRegistered) {
  // Before registration each query reports absence as an empty optional rather than as an error.
  EXPECT_EQ(query_task_xml(kName).value(), std::nullopt);
  EXPECT_EQ(query_task(kName).value(), std::nullopt);
  EXPECT_EQ(current_task_run_level(kName), std::nullopt);

  ASSERT_TRUE(register_task_xml(kName, task_xml("HighestAvailable")).has_value());
  const auto xml = query_task_xml(kName).value();
  ASSERT_TRUE(xml.has_value());
  // The stored text is the UTF-8 input converted to UTF-16LE with a byte order mark.
  EXPECT_EQ(*xml, utf16le_with_bom(task_xml("HighestAvailable")));  // printed as UTF-16, as stored
  const auto task = query_task(kName).value();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->desktopExecutablePath, "C:\\Varnimoth\\varnimoth-desktop.exe");
  // The XML says HighestAvailable, yet the run level reads back as "Highest".
  EXPECT_EQ(current_task_run_level(kName), std::optional<std::string>("Highest"));
  EXPECT_TRUE(temp_task_files().empty());

  const auto all = calls();
  // The test expects /Create as the fourth call, after the calls made by the three queries above.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[0], (std::vector<std::string>{"/Query", "/TN", kName, "/XML"}));
  ASSERT_EQ(all[3].size(), 6u);
  EXPECT_EQ(all[3][0], "/Create");
  EXPECT_EQ(all[3][2], kName);  // the blanks of the name arrive whole
  // The temp file name starts with the prefix, the current process id and a dash.
  EXPECT_EQ(fakes::utf8(fakes::from_utf8(all[3][4]).filename())
                .rfind("varnimoth-task-" + std::to_string(platform::current_pid()) + "-", 0),
            0u);
  EXPECT_EQ(all[3][5], "/F");
}

TEST_F(Tasks, XmlIsWrittenAsUtf16WithSurrogatePairs) {
  // The Description holds a four-byte UTF-8 character and a CJK character, so the conversion must
  // produce a surrogate pair as well as a single UTF-16 unit.
  ASSERT_TRUE(register_task_xml(kName, task_xml("LeastPrivilege", "emoji \xF0\x9F\x98\x80 中")).has_value());
  const auto bytes = stored_bytes();
  ASSERT_GE(bytes.size(), 2u);
  // FF FE is the little-endian byte order mark.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(bytes.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);  // U+1F600 as D83D DE00
  EXPECT_EQ(bytes.find("\xF0\x9F"), std::string::npos);                          // no UTF-8 left
  EXPECT_EQ(bytes, utf16le_with_bom(task_xml("LeastPrivilege", "emoji \xF0\x9F\x98\x80 中")));
}

TEST_F(Tasks, FailedCreateCarriesTheOutputsAndRemovesTheFile) {
  // write_file returns a falsy value on success. The "create-fails" marker in the store makes the
  // fake refuse /Create.
  ASSERT_FALSE(platform::write_file(store_ / "create-fails", ""));
  const auto r = register_task_xml(kName, task_xml("Highest"));
  ASSERT_FALSE(r.has_value());
  // The error joins the exit code and the tool's own output.
  EXPECT_EQ(r.error(), "schtasks /Create exited 5: ERROR: Access is denied.(fake refusal)");
  // The temp XML is removed even when /Create fails.
  EXPECT_TRUE(temp_task_files().empty());
}

TEST_F(Tasks, BackupFilesInEveryEncoding) {
  const std::string xml = task_xml("LeastPrivilege", "backup \xF0\x9F\x98\x80");
  const auto le = utf16le_with_bom(xml);
  std::string be = "\xFE\xFF";
  // Starting at 2 skips the LE mark, already replaced by FE FF; each two-byte unit is swapped.
  for (std::size_t i = 2; i + 1 < le.size(); i += 2) {
    be.push_back(le[i + 1]);
    be.push_back(le[i]);
  }
  const std::pair<std::string, std::string> files[] = {
      {"utf8.xml", xml}, {"utf8-bom.xml", "\xEF\xBB\xBF" + xml}, {"utf16le.xml", le}, {"utf16be.xml", be}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const auto path = store_ / ("backup-" + name + ".bak");
    ASSERT_FALSE(platform::write_file(path, bytes));
    // Every encoding must end up as the same UTF-16LE bytes in the store.
    ASSERT_TRUE(register_task_from_file(kName, path).has_value());
    EXPECT_EQ(stored_bytes(), le);
  }
  const auto missing = store_ / "absent.bak";
  const auto r = register_task_from_file(kName, missing);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is fixed; the rest of the text is the system's reason.
  EXPECT_EQ(r.error().rfind("read " + platform::path_text(missing) + " failed: ", 0), 0u) << r.error();
}

TEST_F(Tasks, EndTaskAndWait) {
  fakes::FakeClock clock;
  // Without a pid there is nothing to wait for: only /End runs and the clock never sleeps.
  end_task_and_wait(kName, std::nullopt, clock.clock());  // no runtime state: /End only
  EXPECT_TRUE(clock.sleeps().empty());
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"/End", "/TN", kName}));

  // A connector that keeps running: the wait ends at the 2 s deadline.
  const auto dir = fakes::scratch("tasks_connector");
  fakes::set_env("VARNIMOTH_FAKE_LOG", fakes::utf8(dir / "calls.jsonl"));
  const auto exe = fakes::make_connector(dir, json::object());
  auto running = host::spawn_in_job(exe, {"daemon", "run"}, dir / "daemon.log", dir, false);
  ASSERT_TRUE(running.has_value()) << running.error();
  const auto pid = (*running)->pid();
  // The fake clock only records sleeps: ten of 200 ms make up the 2 s deadline while the connector
  // stays alive.
  end_task_and_wait(kName, pid, clock.clock());
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(10, 200ms));

  // Once it is gone, the wait returns right after /End.
  running->reset();
  // Waits in real time, up to 60 s, for the process to be gone before the next call.
  ASSERT_TRUE(fakes::eventually([&] { return !platform::pid_alive(pid); }, 60s));
  end_task_and_wait(kName, pid, clock.clock());
  EXPECT_EQ(clock.sleeps().size(), 10u);  // none more
  // One /End per end_task_and_wait, three in all.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Tasks, ConnectorEndingDuringTheWait) {
  const auto dir = fakes::scratch("tasks_connector_ends");
  fakes::set_env("VARNIMOTH_FAKE_LOG", fakes::utf8(dir / "calls.jsonl"));
  // This fake connector exits by itself 300 ms after it starts.
  const auto exe = fakes::make_connector(dir, {{"run", {{"mode", "exit"}, {"exitAfterMs", 300}}}});
  auto running = host::spawn_in_job(exe, {"daemon", "run"}, dir / "daemon.log", dir, false);
  ASSERT_TRUE(running.has_value()) << running.error();
  // A long limit, so that returning when the connector ends stands apart
  // from waiting the limit out even on a slow, loaded machine.
  EndTaskTimings timings;
  timings.wait_limit = 30s;
  const auto start = std::chrono::steady_clock::now();
  // A real Clock here, so the time taken is measured on steady_clock.
  end_task_and_wait(kName, (*running)->pid(), Clock{}, timings);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 15s);
}

// Only "highest" in any letter case counts; a trailing blank or HighestAvailable does not.
TEST(TaskRules, HighestRunLevel) {
  const std::pair<std::string, bool> cases[] = {
      {"Highest", true},           {"HIGHEST", true}, {"highest", true},        {"highest ", false},
      {"HighestAvailable", false}, {"", false},       {"LeastPrivilege", false}};
  for (const auto& [text, want] : cases) EXPECT_EQ(is_highest_run_level(text), want) << text;
}

TEST(TaskRules, PackagedConnectorBesideTheProgram) {
  EXPECT_EQ(packaged_daemon_path(), platform::current_exe_path().value().parent_path() / "daemon" / "varnimoth.exe");
}

#ifndef _WIN32
TEST(TaskRules, SchtasksMissing) {
  // With PATH pointing nowhere, schtasks cannot be spawned.
  fakes::ScopedEnv path("PATH", "/nonexistent");
  const auto r = query_task_xml(kName);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("schtasks spawn failed: ", 0), 0u) << r.error();
  // The run-level query turns that failure into an empty result.
  EXPECT_EQ(current_task_run_level(kName), std::nullopt);
}
#endif

}  // namespace
}  // namespace vdesk::connector

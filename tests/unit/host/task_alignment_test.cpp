// align_host_task against the fake connector (as the packaged copy) and the
// fake schtasks, with this process as the elevated or non-elevated side.
#include <gtest/gtest.h>

#include "connector/tasks.h"
#include "fakes/fakes.h"
#include "host/task_alignment.h"
#include "platform/child_process.h"
#include "platform/elevate.h"
#include "platform/files.h"

namespace vdesk::host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The one task name the fake store holds, used both to pre-register a task and inside every
// expected report line.
const std::string kTask = "Varnimoth Daemon prod";

// What sits in the fake task store before align_host_task runs: nothing, XML made from the same
// inspect section, or XML from a connector stamped with another buildId.
enum class Registered { None, Matching, Differing };

// One row of the parameterised table: the fields up to elevated set up the run, and the last three
// are what the run must produce.
struct AlignCase {
  std::string name;
  json inspect;  // the packaged connector's inspect section
  Registered registered;
  // When true, an empty daemon-config.json is written into the data root before aligning; the only
  // false row expects "configured=false" and a /Change call instead of /Create or /End.
  bool config;
  // When true, an empty .quit file is placed in the install root; the rows that set it expect
  // "reason=quit" and no /End.
  bool quit_marker;
  // The answer the installed elevation source gives align_host_task for this row.
  bool elevated;
  std::string line;                         // the report, "" for an error
  std::vector<std::string> schtasks_verbs;  // every call, by its first argument
  bool task_changed;                        // the stored XML is the packaged connector's afterwards
};
// gtest prints parameters with this, so a failing row shows its name rather than raw bytes.
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class AlignFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test, and each parameterised row, gets a scratch directory named after the running
    // test, so the task store and roots are never shared.
    dir_ = fakes::scratch(std::string("align_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // LOCALAPPDATA and USERPROFILE point into the scratch directory; the install and data roots
    // below are built under those same two directories.
    local_.emplace("LOCALAPPDATA", fakes::utf8(dir_ / "local"));
    profile_.emplace("USERPROFILE", fakes::utf8(dir_ / "home"));
    store_ = dir_ / "tasks";
    // The fake schtasks keeps its registered tasks and its calls.log under store_.
    fakes::install_fake_schtasks(store_);
    install_root_ = dir_ / "local" / "Varnimoth-prod";
    data_root_ = dir_ / "home" / ".varnimoth-prod";
    fs::create_directories(install_root_);
    fs::create_directories(data_root_);
    // The packaged connector's inspect is a real process, which a loaded
    // machine can start slowly: room, but for the case that judges the limit.
    sources_ = {dir_ / "app dir" / "daemon" / "varnimoth.exe", dir_ / "app dir" / "varnimoth-desktop.exe",
                std::chrono::seconds(60)};
  }
  // Clearing the elevation source stops one case's lambda from answering in a later test.
  void TearDown() override { platform::set_elevation_source({}); }

  // The calls after the first `skip`. The log is never removed between calls:
  // under Wine a fake that has just ended can still hold it, and a file
  // removed while held refuses the next call's line.
  std::vector<std::string> schtasks_verbs(std::size_t skip = 0) const {
    std::vector<std::string> verbs;
    // Each line of calls.log is a JSON array whose first element is the schtasks verb, such as
    // "/Query"; the first `skip` entries are counted down and dropped.
    for (const auto& call : fakes::read_json_lines(store_ / "calls.log"))
      if (skip > 0)
        --skip;
      else
        verbs.push_back(call[0].get<std::string>());
    return verbs;
  }
  // Yields "" when no task is stored; comparing this before and after the run decides
  // task_changed.
  std::string stored_task() const { return connector::query_task_xml(kTask).value().value_or(""); }

  fs::path dir_, store_, install_root_, data_root_;
  AlignSources sources_;
  fakes::ScopedEnv code_{"VARNIMOTH_ENV", "prod"};
  // "tester" matches the userId in every inspect section below.
  fakes::ScopedEnv user_{"USERNAME", "tester"};
  // Optional so that SetUp can emplace them once dir_ is known.
  std::optional<fakes::ScopedEnv> local_, profile_;
};

class TaskAlignment : public AlignFixture, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(TaskAlignment, ReportsAndLeavesTheTask) {
  const AlignCase& c = GetParam();
  // The packaged connector sits at the directory of sources_.packaged_daemon and answers inspect
  // with the row's section.
  fakes::make_connector(sources_.packaged_daemon.parent_path(), {{"inspect", c.inspect}});
  // A task registered before: the packaged connector's own, or an older build's.
  if (c.registered != Registered::None) {
    auto model = json{{"inspect", c.inspect}};
    // A different buildId makes this connector's XML differ from the packaged one, so the stored
    // task no longer matches.
    if (c.registered == Registered::Differing) model["buildId"] = "20200101000000-aaaaaaaaaaaa";
    const auto other = fakes::make_connector(dir_ / "other", model);
    // The other connector is inspected with the same roots and desktop executable, and its
    // service.content is registered directly, without going through align_host_task.
    auto inspected = platform::run_captured(
        other, {"daemon", "inspect", "--data-root", fakes::utf8(data_root_), "--install-root",
                fakes::utf8(install_root_), "--desktop-executable", fakes::utf8(*sources_.desktop_exe), "--json"});
    ASSERT_TRUE(inspected.has_value());
    const auto doc = json::parse(inspected->output);
    const auto registered = connector::register_task_xml(kTask, doc["service"]["content"].get<std::string>());
    ASSERT_TRUE(registered.has_value()) << registered.error();
  }
  // Both snapshots are taken after the pre-registration, so its own /Create is skipped and only
  // align_host_task's calls and changes are judged.
  const std::string before = stored_task();
  const std::size_t calls_before = schtasks_verbs().size();
  if (c.config) {
    ASSERT_FALSE(platform::write_file(data_root_ / "daemon-config.json", "{}"));
  }
  if (c.quit_marker) {
    ASSERT_FALSE(platform::write_file(install_root_ / ".quit", ""));
  }
  // The lambda captures the row's flag by value.
  platform::set_elevation_source([elevated = c.elevated] { return elevated; });

  const auto report = align_host_task(sources_);

  if (c.line.empty()) {
    // On failure the message prints the report that should not have been produced.
    ASSERT_FALSE(report.has_value()) << *report;
  } else {
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(*report, c.line);
    const auto log = platform::read_file(install_root_ / "logs" / "desktop.log").value_or("");
    // The report must also be the last line of desktop.log, after a space-separated prefix.
    EXPECT_TRUE(log.ends_with(" " + c.line + "\n")) << log;
  }
  // For example, matching_task_is_ended finds identical XML through /Query, so only /End follows
  // and the stored task is unchanged.
  EXPECT_EQ(schtasks_verbs(calls_before), c.schtasks_verbs);
  EXPECT_EQ(stored_task() != before, c.task_changed);
}

const json kMatching = {{"userId", "tester"}};
const json kHighest = {{"userId", "tester"}, {"runLevel", "Highest"}};
// With definition false, the table expects /Create without a /Query first, and the stored XML
// stays the same because it already matched.
const json kNoDefinition = {{"userId", "tester"}, {"definition", false}};

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskAlignment,
    ::testing::Values(AlignCase{"matching_task_is_ended",
                                kMatching,
                                Registered::Matching,
                                true,
                                false,
                                false,
                                "align task=" + kTask + " registered=false started=false reason=await-app",
                                {"/Query", "/End"},
                                false},
                      AlignCase{"missing_task_registered",
                                kMatching,
                                Registered::None,
                                true,
                                false,
                                false,
                                "align task=" + kTask + " registered=true started=false reason=await-app",
                                {"/Query", "/Create", "/End"},
                                true},
                      AlignCase{"differing_task_replaced",
                                kMatching,
                                Registered::Differing,
                                true,
                                false,
                                false,
                                "align task=" + kTask + " registered=true started=false reason=await-app",
                                {"/Query", "/Create", "/End"},
                                true},
                      AlignCase{"without_definition_always_registered",
                                kNoDefinition,
                                Registered::Matching,
                                true,
                                false,
                                false,
                                "align task=" + kTask + " registered=true started=false reason=await-app",
                                {"/Create", "/End"},
                                false},
                      AlignCase{"unconfigured_is_disabled",
                                kMatching,
                                Registered::Matching,
                                false,
                                true,
                                false,
                                "align task=" + kTask + " configured=false registered=false",
                                {"/Query", "/Change"},
                                false},
                      AlignCase{"quit_marker_leaves_it_running",
                                kMatching,
                                Registered::Differing,
                                true,
                                true,
                                false,
                                "align task=" + kTask + " registered=true started=false reason=quit",
                                {"/Query", "/Create"},
                                true},
                      AlignCase{"highest_needs_elevation",
                                kHighest,
                                Registered::None,
                                false,
                                false,
                                false,
                                "align task=" + kTask + " skipped reason=highest-task-needs-elevation",
                                {"/Query"},
                                false},
                      AlignCase{"highest_when_elevated",
                                kHighest,
                                Registered::Differing,
                                true,
                                false,
                                true,
                                "align task=" + kTask + " registered=true started=false reason=await-app",
                                {"/Query", "/Create", "/End"},
                                true}),
    [](const auto& info) { return info.param.name; });

// The failures come back as texts and leave nothing in desktop.log.
TEST_F(AlignFixture, FailuresAreReturned) {
  // The first call runs before any packaged connector exists, so the error names the missing
  // executable.
  const auto packaged = fakes::utf8(sources_.packaged_daemon);
  EXPECT_EQ(align_host_task(sources_).error(), "package daemon is missing: " + packaged);

  fakes::make_connector(sources_.packaged_daemon.parent_path(), {{"inspect", kMatching}});
  // The create-fails marker makes the fake /Create exit with 5 and an access-denied text; the
  // check matches only the start of the message.
  ASSERT_FALSE(platform::write_file(store_ / "create-fails", ""));
  const auto refused = align_host_task(sources_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("schtasks /Create exited 5: ERROR: Access is denied.")) << refused.error();

  // A hanging inspect never answers; resetting inspect_limit to the default gives the "timed out
  // after 4s" text.
  fakes::make_connector(sources_.packaged_daemon.parent_path(), {{"inspect", {{"hang", true}}}});
  sources_.inspect_limit = AlignSources{}.inspect_limit;  // the product's own
  const auto slow = align_host_task(sources_);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), "run " + packaged + " daemon inspect failed: " + packaged + " timed out after 4s");

  // None of the three failures wrote desktop.log.
  EXPECT_FALSE(fs::exists(install_root_ / "logs" / "desktop.log"));
}

}  // namespace
}  // namespace vdesk::host

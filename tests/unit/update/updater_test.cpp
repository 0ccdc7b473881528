// The updater as a real process: a first install, an update applied after the
// program's process ends, and a stop at every step of the swap. This test
// executable doubles as a stand-in process to wait for and, copied into an
// installation as its updater, as an updater that stops hard at a named step.
#include <gtest/gtest.h>

#include <fstream>

#include "common/log_text.h"
#include "connector/install_steps.h"
#include "desktop/paths.h"
#include "fakes/captured_stderr.h"
#include "fakes/fake_clock.h"
#include "fakes/fakes.h"
#include "fakes/hostile_text.h"
#include "gui/update_commands.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "platform/process_start.h"
#include "support.h"
#include "update/program_end.h"
#include "update/update_manager.h"
#include "update/updater.h"
#include "update/updater_cli.h"

namespace vdesk::update {
namespace {

using namespace testing;

// Left by this program when it starts as an updater to apply an update.
constexpr const char* kUpdaterStarted = "updater-started";
// Logged by it when an apply goes on while the process it waits for still runs.
constexpr const char* kWentOnEarly = "apply went on while this process still ran:";

// Lays out 1.0.0 in the fresh folder `inst`, with this program as its
// updater, and downloads release 1.1.0 from `feed` into it.
void download_into_installation(const fs::path& inst, const FeedServer& feed, const Builds& b) {
  const auto program = lay_out_installation(inst, "1.0.0", b.old_bytes);
  fs::copy_file(*platform::current_exe_path(), updater_path(inst, exe_extension()));
  auto manager = open_update_manager(program, FeedSource{feed.feed_url(), platform::make_http_client()});
  ASSERT_TRUE(manager.has_value()) << manager.error();
  ASSERT_TRUE((*manager)->download(**(*manager)->check()).has_value());
}

// 1.0.0 laid out with the next build as its program too (so that starting it
// again writes no autostart value of its own), the real updater beside it,
// 1.1.0 downloaded, and the autostart value naming the 1.0.0 copy in the fake
// reg.exe's store `registry`.
void prepare_rollback(const fs::path& inst, const fs::path& registry, const FeedServer& feed, const Builds& b) {
  const auto program = lay_out_installation(inst, "1.0.0", b.next_bytes);
  fs::copy_file(b.updater, updater_path(inst, exe_extension()));
  auto manager = open_update_manager(program, FeedSource{feed.feed_url(), platform::make_http_client()});
  ASSERT_TRUE(manager.has_value()) << manager.error();
  ASSERT_TRUE((*manager)->download(**(*manager)->check()).has_value());
  fakes::install_fake_reg(registry);
  connector::register_autostart_for(program);
}

gui::SelfUpdateDeps deps_for(const fs::path& program, const FeedServer& feed, std::uint32_t pid, std::mutex& lock) {
  auto d = gui::installed_self_update_deps();
  const std::string url = feed.feed_url();
  d.get_env = [url](std::string_view name) {
    return name == "VARNIMOTH_DESKTOP_UPDATE_URL" ? std::optional(url) : std::nullopt;
  };
  d.open_manager = [program] { return open_update_manager(program); };
  d.open_feed_manager = [program](const std::string& feed_url) {
    return open_update_manager(program, FeedSource{feed_url, platform::make_http_client()});
  };
  d.inspect_local_daemon = [] { return connector::DaemonStatusProbe{}; };  // no connector configured
  d.lock_lifecycle = [&lock]() -> std::expected<std::shared_ptr<void>, std::string> {
    return std::make_shared<std::unique_lock<std::mutex>>(lock);
  };
  d.pid = pid;
  return d;
}

// The builds, and a feed serving release 1.1.0.
class UpdaterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(b.old_bytes.empty());
    ASSERT_FALSE(b.next_bytes.empty());
    serve_next(feed, b);
  }
  const Builds b;
  FeedServer feed;
};

// The names install.json gives (the current and previous copies, the
// program, the previous copy's version) and the installation's own path reach
// updater.log and standard error escaped and cut as in desktop.log, on each
// road that names them: the programs started and the removals that fail too.
TEST(UpdaterLog, NamesFromTheManifestAreEscaped) {
  const std::string name = fakes::hostile_name();
  const std::string escaped = escape_log_text(name);
  // Names laid out on disk.
  const std::string folder = fakes::hostile_folder_name();
  const std::string stray = "app-" + folder;
  const Release without_program{"1.1.0", {{"other.exe", "", 1, std::string(64, 'a')}}};
  const Release not_newer{"1.0.0", {{program_name(), "", 1, std::string(64, 'a')}}};
  const std::string app_id = "com.varnimoth.desktop.prod";
  const struct {
    const char* name;
    InstallManifest manifest;
    std::optional<Release> pending;
    std::vector<std::string> lines;
    // A copy with this program as its program (started, it ends at once).
    std::optional<std::string> laid_out = std::nullopt;
    // The installation's folder is named `folder`, holds a stray copy of
    // that name, and no removal succeeds.
    bool hostile_folder = false;
  } cases[] = {
      {"a switch left unfinished",
       {app_id, "1.1.0", name, name, name, "1.0.0", std::nullopt},
       std::nullopt,
       {"finishing the switch to " + escaped, "update to 1.1.0 rolled back to " + escaped + ": "}},
      {"a pending update without the program",
       {app_id, "1.0.0", "app-1.0.0", name, std::nullopt, std::nullopt, std::nullopt},
       without_program,
       {"pending update 1.1.0 dropped: not a newer copy of " + escaped}},
      {"a rollback to the previous copy",
       {app_id, "1.1.0", "app-1.1.0", program_name(), folder, "1.0.0", std::nullopt},
       std::nullopt,
       {"update to 1.1.0 rolled back to " + escape_log_text(folder) + ": it could not be started",
        "hook --varnimoth-after-update 1.0.0 exit 0"},
       folder},
      {"a previous version that is no version",
       {app_id, "1.1.0", "app-1.1.0", program_name(), "app-1.0.0", fakes::hostile_text(), std::nullopt},
       std::nullopt,
       {"update to 1.1.0 failed (it could not be started) and the previous copy's version " +
        escape_log_text(fakes::hostile_text()) + " is not a version: it is not gone back to"}},
      {"removals that fail",
       {app_id, "1.0.0", "app-1.0.0", program_name(), std::nullopt, std::nullopt, std::nullopt},
       not_newer,
       {"remove " + escape_log_text(stray) + " failed: ", "pending update 1.0.0 dropped: not a newer copy of "},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = fakes::scratch("hostile-names");
    const fs::path inst = base / (c.hostile_folder ? platform::path_from_utf8(folder) : fs::path("inst"));
    fakes::spit(inst / "install.json", format_manifest(c.manifest));
    if (c.pending) fakes::spit(inst / "packages" / "pending.json", format_pending(*c.pending));
    const fs::path laid_out = inst / platform::path_from_utf8(c.laid_out.value_or("")) / program_name();
    if (c.laid_out) {
      fs::create_directories(laid_out.parent_path());
      fs::copy_file(*platform::current_exe_path(), laid_out);
    }
    UpdaterContext ctx{inst, exe_extension()};
    if (c.hostile_folder) {
      fakes::spit(inst / platform::path_from_utf8(stray) / ".varnimoth-copy", "made by varnimoth-updater\n");
      ctx.remove_tree = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
    }
    fakes::install_fake_reg(base / "registry");
    const fs::path captured = base / "stderr.txt";
    {
      fakes::CapturedStderr stderr_file(captured);
      EXPECT_EQ(updater_apply(ctx, 0), 1);
    }
    const std::string log = fakes::slurp(inst / "updater.log");
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (c.laid_out) {
      EXPECT_NE(log.find("started " + shown(laid_out) + " pid "), std::string::npos) << log;
      wait_for_started_programs(inst / "updater.log");
    }
    if (c.hostile_folder) {
      for (const auto& removed : {inst / "packages" / "pending.json", inst / "packages"})
        EXPECT_NE(log.find("remove " + shown(removed) + " failed: "), std::string::npos) << log;
    }
    // "varnimoth-updater: " and a line's own words around a name, two names at most.
    const std::size_t most = 160 + 2 * fakes::kEscapedTextMost;
    for (const auto& written : {log, fakes::slurp(captured)}) {
      // The long name and text are cut; the folder's name fits whole.
      if (written.find(escape_log_text(folder)) == std::string::npos)
        EXPECT_TRUE(fakes::escaped_and_cut(written, most));
      else
        EXPECT_TRUE(fakes::escaped_lines(written, most));
    }
  }
}

// A previousVersion that is no version reads as none, so that the manifest
// still reads; the hook of the copy it belongs to is not run, nor is that
// copy started, and the manifest stays as it was.
TEST(UpdaterLog, APreviousVersionThatIsNoVersionRunsNoHook) {
  const fs::path base = fakes::scratch("unreadable-previous"), inst = base / "inst";
  const InstallManifest m{"com.varnimoth.desktop.prod",   "1.1.0",     "app-1.1.0", program_name(), "app-1.0.0",
                          "1.0.0\r\nFAKE-LINE result=ok", std::nullopt};
  fakes::spit(inst / "install.json", format_manifest(m));
  const auto previous_program = inst / "app-1.0.0" / program_name();
  fs::create_directories(previous_program.parent_path());
  fs::copy_file(*platform::current_exe_path(), previous_program);
  fakes::install_fake_reg(base / "registry");
  {
    fakes::CapturedStderr stderr_file(base / "stderr.txt");
    EXPECT_EQ(updater_apply(UpdaterContext{inst, exe_extension()}, 0), 1);
  }
  // The new copy's hook and start fail (it has no program); the old copy's are not tried.
  const std::string log = fakes::slurp(inst / "updater.log");
  EXPECT_EQ(log.find(" exit "), std::string::npos) << log;
  EXPECT_EQ(log.find("started "), std::string::npos) << log;
  EXPECT_NE(log.find("it is not gone back to"), std::string::npos) << log;
  const auto read = read_manifest(inst);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->current, "app-1.1.0");
  EXPECT_EQ(read->previous_version, std::nullopt);
  EXPECT_EQ(fakes::slurp(inst / "install.json"), format_manifest(m));
}

// A reg.exe that does not end is ended at the updater's limit for it, and
// the updater goes on: here an apply with nothing pending starts the program
// all the same.
TEST(UpdaterLog, ARegExeThatNeverEndsIsEndedAndTheUpdaterGoesOn) {
  const fs::path base = fakes::scratch("reg-stays"), inst = base / "inst", stays = base / "registry" / "stays";
  const auto program = lay_out_installation(inst, "1.0.0", fakes::slurp(*platform::current_exe_path()));
  fakes::install_fake_reg(base / "registry");
  fakes::spit(stays, "");
  UpdaterContext ctx{inst, exe_extension()};
  ctx.autostart_limit = 2s;
  const auto end_reg = [&] {
    if (const auto pid = pid_in(stays)) (void)end_program(pid, {1s, 30s}, [](const std::string&) {});
  };
  {
    fakes::CapturedStderr stderr_file(base / "stderr.txt");
    EXPECT_EQ(within_deadline([&] { return updater_apply(ctx, 0); }, end_reg), 0);
  }
  const auto reg_pid = pid_in(stays);
  // The fake reg.exe stays in this process's environment: the next tests' calls answer.
  fs::remove(stays);
  const std::string log = fakes::slurp(inst / "updater.log");
  EXPECT_NE(log.find("reg.exe did not end within 2 s and was ended: the autostart value may not name " +
                     shown(program) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("started " + shown(program) + " pid "), std::string::npos) << log;
  EXPECT_NE(reg_pid, 0u) << "reg.exe did not run";
  EXPECT_TRUE(platform::wait_for_pid_exit(reg_pid, 30s)) << "reg.exe still runs";
  wait_for_started_programs(inst / "updater.log");
}

TEST_F(UpdaterProcess, InstallThenUpdateAfterTheProgramEndsThenUninstall) {
  const fs::path base = fakes::scratch("e2e");
  const fs::path source = base / "source", inst = base / "inst", log = inst / "updater.log";
  fs::create_directories(source / "daemon");
  fs::copy_file(b.program, source / program_name());
  fakes::spit(source / "daemon" / "varnimoth.exe", "connector 1.0.0");

  ASSERT_EQ(run(b.updater, {"install", "--source", source.string(), "--version", "1.0.0", "--target", inst.string()}),
            0);
  const auto installed = read_manifest(inst);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->current, "app-1.0.0");
  EXPECT_EQ(fakes::slurp(inst / "app-1.0.0" / "daemon" / "varnimoth.exe"), "connector 1.0.0");
  EXPECT_TRUE(fs::exists(updater_path(inst, exe_extension())));
  EXPECT_NE(fakes::slurp(log).find("hook --varnimoth-after-install 1.0.0 exit 0"), std::string::npos)
      << fakes::slurp(log);
  // The same install again is a re-run (it finishes what a stop left); another version is refused.
  EXPECT_EQ(run(b.updater, {"install", "--source", source.string(), "--version", "1.0.0", "--target", inst.string()}),
            0);
  EXPECT_NE(run(b.updater, {"install", "--source", source.string(), "--version", "1.0.1", "--target", inst.string()}),
            0);
  wait_for_started_programs(log);

  // This program as the installed updater: the same apply, and it reports
  // when it starts and fails if it goes on while the process it waits for runs.
  fs::remove(updater_path(inst, exe_extension()));  // mingw's copy cannot overwrite
  fs::copy_file(*platform::current_exe_path(), updater_path(inst, exe_extension()));
  const fs::path go = base / "go";
  auto stand_in = platform::start_process(*platform::current_exe_path(), {"--wait-for-file", go.string()}, base);
  ASSERT_TRUE(stand_in.has_value()) << stand_in.error();
  std::mutex lifecycle;
  const auto program = inst / "app-1.0.0" / program_name();
  const auto d = deps_for(program, feed, (*stand_in)->pid(), lifecycle);

  EXPECT_EQ(gui::update_check(d), R"({"availableVersion":"1.1.0"})");
  EXPECT_EQ(gui::update_download(d), R"({"version":"1.1.0"})");
  EXPECT_NE(gui::update_status(d).find(R"("pendingVersion":"1.1.0")"), std::string::npos);
  EXPECT_EQ(gui::update_apply(d), "null");

  // Nothing changes while the program's process runs: it ends only once the
  // updater runs, and the updater checks it has ended when it goes on.
  ASSERT_TRUE(fakes::eventually([&] { return fs::exists(inst / kUpdaterStarted); }, 60s))
      << "waited for the updater to start";
  EXPECT_EQ(read_manifest(inst)->current, "app-1.0.0");
  fakes::spit(go, "go");
  ASSERT_TRUE((*stand_in)->wait(30s).has_value()) << "waited for the stand-in to end";

  ASSERT_TRUE(wait_for_text(log, "updated to 1.1.0", 120s, kWentOnEarly)) << fakes::slurp(log);
  const auto updated = read_manifest(inst);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->current, "app-1.1.0");
  EXPECT_EQ(updated->previous, std::nullopt);
  EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.1.0"});
  EXPECT_FALSE(fs::exists(inst / "packages"));
  const std::string text = fakes::slurp(log);
  EXPECT_NE(text.find("hook --varnimoth-after-update 1.1.0 exit 0"), std::string::npos) << text;
  EXPECT_NE(text.find("started " + shown(inst / "app-1.1.0" / program_name())), std::string::npos) << text;
  EXPECT_EQ(version_of(inst / "app-1.1.0" / program_name(), base / "version.txt"), b.next_id + "\n");

  wait_for_started_programs(log);
  // The folder goes whole, the running updater's own file with it (run from
  // another folder: a process's current folder cannot be removed on Windows).
  fs::remove(inst / kUpdaterStarted);
  auto uninstall = platform::start_process(updater_path(inst, exe_extension()), {"uninstall"}, base);
  ASSERT_TRUE(uninstall.has_value()) << uninstall.error();
  EXPECT_EQ((*uninstall)->wait(120s), 0u);
  EXPECT_FALSE(fs::exists(inst));
}

TEST_F(UpdaterProcess, AStopAtAnyStepLeavesOneCompleteCopyAndTheNextRunFinishes) {
  for (const char* step :
       {"waited", "verified", "copying", "copied", "switched", "pending-cleared", "hook-ran", "started", "finished"}) {
    SCOPED_TRACE(step);
    // A folder per step: Wine may hold the files of a program that has just
    // ended a moment longer, so the last step's folder may not be gone yet.
    const fs::path inst = fakes::scratch(std::string("crash-") + step) / "inst";
    ASSERT_NO_FATAL_FAILURE(download_into_installation(inst, feed, b));
    const auto updater = updater_path(inst, exe_extension());

    fakes::spit(inst / "stop-at", step);
    EXPECT_EQ(run(updater, {"apply", "--wait", "0"}), 9);
    // One complete copy, the old or the new one, is what the manifest names.
    const auto m = read_manifest(inst);
    ASSERT_TRUE(m.has_value()) << m.error();
    const auto bytes = fakes::slurp(inst / m->current / program_name());
    const auto connector = fakes::slurp(inst / m->current / "daemon" / "varnimoth.exe");
    if (m->version == "1.0.0") {
      EXPECT_TRUE(bytes == b.old_bytes && connector == "connector");
    } else {
      EXPECT_EQ(m->version, "1.1.0");
      EXPECT_TRUE(bytes == b.next_bytes && connector == "connector 1.1.0");
    }

    fs::remove(inst / "stop-at");
    EXPECT_EQ(run(updater, {"apply", "--wait", "0"}), 0) << fakes::slurp(inst / "updater.log");
    const auto done = read_manifest(inst);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->current, "app-1.1.0");
    EXPECT_EQ(done->previous, std::nullopt);
    EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.1.0"});
    EXPECT_TRUE(fakes::slurp(inst / "app-1.1.0" / program_name()) == b.next_bytes) << "not the next build's program";
    wait_for_started_programs(inst / "updater.log");
  }
}

TEST_F(UpdaterProcess, ACorruptedStagedFileKeepsTheOldCopy) {
  const fs::path inst = fakes::scratch("corrupt") / "inst";
  ASSERT_NO_FATAL_FAILURE(download_into_installation(inst, feed, b));
  fakes::spit(inst / "packages" / "1.1.0" / "daemon" / "varnimoth.exe", "connector 1.1.X");  // same size

  EXPECT_EQ(run(updater_path(inst, exe_extension()), {"apply", "--wait", "0"}), 1);
  EXPECT_EQ(read_manifest(inst)->current, "app-1.0.0");
  EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.0.0"});
  EXPECT_EQ((*open_update_manager(inst / "app-1.0.0" / program_name()))->pending_version(), std::nullopt);
  EXPECT_NE(fakes::slurp(inst / "updater.log").find("SHA-256 does not match"), std::string::npos);
  wait_for_started_programs(inst / "updater.log");
}

// The new copy's files are placed through the updater's copy, as an
// install's are: one that fails (a full disk) or lands other bytes than the
// staged ones drops the update, and the old copy is started again.
TEST_F(UpdaterProcess, AFailedCopyIntoTheNewFolderKeepsTheOldCopy) {
  const struct {
    const char* name;
    CopyFile copy;
    std::string logged;
  } cases[] = {
      {"disk-full", fault_on("varnimoth.exe", disk_full), "update 1.1.0 dropped: copy daemon/varnimoth.exe failed: "},
      {"changed", fault_on("varnimoth.exe", changed_copy),
       "update 1.1.0 dropped: copied file daemon/varnimoth.exe: SHA-256 does not match the feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path inst = fakes::scratch(std::string("copy-") + c.name) / "inst", log = inst / "updater.log";
    ASSERT_NO_FATAL_FAILURE(download_into_installation(inst, feed, b));
    UpdaterContext ctx{inst, exe_extension()};
    ctx.copy_file = c.copy;

    EXPECT_EQ(updater_apply(ctx, 0), 1) << fakes::slurp(log);
    const std::string text = fakes::slurp(log);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    wait_for_started_programs(log);
    const auto m = read_manifest(inst);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->current, "app-1.0.0");
    EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.0.0"});
    const auto manager = open_update_manager(inst / "app-1.0.0" / program_name());
    ASSERT_TRUE(manager.has_value()) << manager.error();
    EXPECT_EQ((*manager)->pending_version(), std::nullopt);
    EXPECT_NE(text.find("started " + shown(inst / "app-1.0.0" / program_name())), std::string::npos) << text;
  }
}

TEST_F(UpdaterProcess, OneUpdaterAtATime) {
  const fs::path inst = fakes::scratch("one-at-a-time") / "inst";
  ASSERT_NO_FATAL_FAILURE(download_into_installation(inst, feed, b));
  const auto updater = updater_path(inst, exe_extension());

  {
    // While another holds the installation, an uninstall is refused and an apply waits.
    auto held = platform::try_lock_file(inst / "updater.lock");
    ASSERT_TRUE(held.has_value() && *held) << (held ? "held elsewhere" : held.error());
    EXPECT_EQ(run(updater, {"uninstall"}), 1);
    EXPECT_TRUE(fs::exists(inst / "install.json"));
    auto waiting = platform::start_process(updater, {"apply", "--wait", "0"}, inst);
    ASSERT_TRUE(waiting.has_value()) << waiting.error();
    // Once it says it waits it has found the lock held; it has changed nothing.
    EXPECT_TRUE(fakes::eventually(
        [&] {
          return fakes::slurp(inst / "updater.log").find("another updater is at work; waiting") != std::string::npos;
        },
        60s))
        << fakes::slurp(inst / "updater.log");
    EXPECT_EQ((*waiting)->wait(0ms), std::nullopt);
    EXPECT_EQ(read_manifest(inst)->current, "app-1.0.0");
    EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.0.0"});
    held->reset();
    EXPECT_EQ((*waiting)->wait(120s), 0u) << fakes::slurp(inst / "updater.log");
  }
  EXPECT_EQ(read_manifest(inst)->current, "app-1.1.0");
  wait_for_started_programs(inst / "updater.log");

  // Two updaters for one ended program (an update applied twice): one swap, one whole copy.
  const fs::path twice = fakes::scratch("applied-twice") / "inst";
  ASSERT_NO_FATAL_FAILURE(download_into_installation(twice, feed, b));
  auto first = platform::start_process(updater_path(twice, exe_extension()), {"apply", "--wait", "0"}, twice);
  auto second = platform::start_process(updater_path(twice, exe_extension()), {"apply", "--wait", "0"}, twice);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->wait(120s), 0u);
  EXPECT_EQ((*second)->wait(120s), 0u);
  const std::string log = fakes::slurp(twice / "updater.log");
  EXPECT_EQ(log.find("switched to"), log.rfind("switched to")) << log;
  EXPECT_EQ(read_manifest(twice)->current, "app-1.1.0");
  EXPECT_EQ(copies_in(twice), std::vector<std::string>{"app-1.1.0"});
  EXPECT_TRUE(fakes::slurp(twice / "app-1.1.0" / program_name()) == b.next_bytes) << "not the next build's program";
  wait_for_started_programs(twice / "updater.log");
}

// The real updater with a release whose program comes up, and one whose
// program ends at start: the second is rolled back to the copy it replaced,
// which is started again, and the autostart value follows either way.
TEST_F(UpdaterProcess, ACopyThatEndsBeforeItComesUpIsRolledBack) {
  fakes::ScopedEnv no_code("VARNIMOTH_ENV", std::nullopt);
  struct Case {
    const char* start;  // VDESK_NEXT_START
    int exit_code;
    const char* current;
    const char* logged;
  } cases[] = {
      {"", 0, "app-1.1.0", "updated to 1.1.0"},
      {"end:app-1.1.0", 1, "app-1.0.0",
       "update to 1.1.0 rolled back to app-1.0.0: it ended with exit code: 3 before it came up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const fs::path base = fakes::scratch(std::string("rollback-") + std::to_string(c.exit_code)), inst = base / "inst",
                   log = inst / "updater.log";
    ASSERT_NO_FATAL_FAILURE(prepare_rollback(inst, base / "registry", feed, b));
    fakes::ScopedEnv start("VDESK_NEXT_START", std::string(c.start));

    EXPECT_EQ(run(updater_path(inst, exe_extension()), {"apply", "--wait", "0"}), c.exit_code) << fakes::slurp(log);
    const std::string text = fakes::slurp(log);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    const auto m = read_manifest(inst);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->current, c.current);
    EXPECT_EQ(m->previous, std::nullopt);
    EXPECT_EQ(m->previous_version, std::nullopt);
    EXPECT_EQ(copies_in(inst), std::vector<std::string>{c.current});
    EXPECT_TRUE(fakes::slurp(inst / c.current / program_name()) == b.next_bytes);
    // The copy that is current now is the one the updater started last.
    const auto current_program = inst / c.current / program_name();
    EXPECT_NE(text.rfind("started " + shown(current_program)), std::string::npos) << text;
    if (c.exit_code != 0) {
      EXPECT_GT(text.rfind("started " + shown(current_program)), text.find(c.logged)) << text;
    }
    EXPECT_EQ(autostart_value(base / "registry"), connector::autostart_data(current_program));
    wait_for_started_programs(log);
  }
}

// A new copy that neither comes up nor ends is ended at the limit (the
// updater's clock, here one that moves only when slept on) and rolled back.
TEST_F(UpdaterProcess, ACopyThatDoesNotComeUpInTimeIsEndedAndRolledBack) {
  fakes::ScopedEnv no_code("VARNIMOTH_ENV", std::nullopt);
  const fs::path base = fakes::scratch("stays"), inst = base / "inst", log = inst / "updater.log";
  ASSERT_NO_FATAL_FAILURE(prepare_rollback(inst, base / "registry", feed, b));
  fakes::ScopedEnv start("VDESK_NEXT_START", std::string("stay:app-1.1.0"));
  fakes::FakeClock clock;
  clock.set_real_pause(20ms);
  UpdaterContext ctx{inst, exe_extension()};
  ctx.clock = clock.clock();
  ctx.confirm_limit = 30s;

  EXPECT_EQ(updater_apply(ctx, 0), 1);
  const std::string text = fakes::slurp(log);
  EXPECT_NE(text.find("update to 1.1.0 rolled back to app-1.0.0: it did not come up within 30 s and was ended"),
            std::string::npos)
      << text;
  // The copy that stayed was ended before its folder went.
  const auto first = text.find(" pid ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_FALSE(platform::pid_alive(static_cast<std::uint32_t>(std::stoul(text.substr(first + 5)))));
  EXPECT_EQ(read_manifest(inst)->current, "app-1.0.0");
  EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.0.0"});
  EXPECT_EQ(autostart_value(base / "registry"), connector::autostart_data(inst / "app-1.0.0" / program_name()));
  wait_for_started_programs(log);
}

// A new copy whose after-update hook hangs is ended at the hook's limit and
// the update rolled back as a copy that does not come up is; the log says why.
TEST_F(UpdaterProcess, AnAfterUpdateHookThatHangsIsEndedAndTheUpdateRolledBack) {
  fakes::ScopedEnv no_code("VARNIMOTH_ENV", std::nullopt);
  const fs::path base = fakes::scratch("hook-hangs"), inst = base / "inst", log = inst / "updater.log";
  ASSERT_NO_FATAL_FAILURE(prepare_rollback(inst, base / "registry", feed, b));
  fakes::ScopedEnv hook("VDESK_NEXT_HOOK", std::string("stay:app-1.1.0"));
  UpdaterContext ctx{inst, exe_extension()};
  ctx.hook_limit = 3s;
  const auto began = std::chrono::steady_clock::now();

  EXPECT_EQ(updater_apply(ctx, 0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 120s);
  const std::string text = fakes::slurp(log);
  EXPECT_NE(text.find("update to 1.1.0 rolled back to app-1.0.0: its after-update hook did not end within 3 s and "
                      "was ended"),
            std::string::npos)
      << text;
  const auto m = read_manifest(inst);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->current, "app-1.0.0");
  EXPECT_EQ(m->previous, std::nullopt);
  // The hook's process was ended before the new copy's folder went.
  EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.0.0"});
  EXPECT_EQ(autostart_value(base / "registry"), connector::autostart_data(inst / "app-1.0.0" / program_name()));
  EXPECT_NE(text.rfind("started " + shown(inst / "app-1.0.0" / program_name())), std::string::npos) << text;
  wait_for_started_programs(log);
}

// An update stopped after each step from the switch on is finished by the
// next start of a copy: here the old one, as the log-on start runs it. The
// manifest, the copies, the autostart value and packages/ end right.
TEST_F(UpdaterProcess, AnUpdateStoppedAfterTheSwitchIsFinishedAtTheNextStart) {
  fakes::ScopedEnv no_code("VARNIMOTH_ENV", std::nullopt);
  for (const char* step : {"switched", "pending-cleared", "hook-ran", "started", "finished"}) {
    SCOPED_TRACE(step);
    const fs::path base = fakes::scratch(std::string("stopped-") + step), inst = base / "inst",
                   log = inst / "updater.log";
    ASSERT_NO_FATAL_FAILURE(download_into_installation(inst, feed, b));
    fakes::install_fake_reg(base / "registry");
    const auto old_program = inst / "app-1.0.0" / program_name();
    const auto new_program = inst / "app-1.1.0" / program_name();
    connector::register_autostart_for(old_program);
    fakes::spit(inst / "stop-at", step);
    EXPECT_EQ(run(updater_path(inst, exe_extension()), {"apply", "--wait", "0"}), 9);
    fs::remove(inst / "stop-at");
    wait_for_started_programs(log);

    EXPECT_EQ(run(old_program, {"--autostart"}), 0);
    const auto finished = [&] {
      const auto m = read_manifest(inst);
      return m && m->current == "app-1.1.0" && !m->previous && !fs::exists(inst / "packages") &&
             copies_in(inst) == std::vector<std::string>{"app-1.1.0"} &&
             autostart_value(base / "registry") == connector::autostart_data(new_program);
    };
    EXPECT_TRUE(fakes::eventually(finished, 120s)) << fakes::slurp(log) << autostart_value(base / "registry");
    EXPECT_TRUE(wait_for_text(log, "started " + shown(new_program), 60s)) << fakes::slurp(log);
    EXPECT_TRUE(fakes::slurp(new_program) == b.next_bytes) << "not the next build's program";
    wait_for_started_programs(log);
  }
}

// A program that does not end by itself once its update is applied is asked
// to, then ended (this stand-in has no message loop on Windows); the update goes on.
TEST_F(UpdaterProcess, AProgramThatDoesNotEndByItselfIsEndedAndTheUpdateGoesOn) {
  const fs::path base = fakes::scratch("does-not-end"), inst = base / "inst", log = inst / "updater.log";
  ASSERT_NO_FATAL_FAILURE(download_into_installation(inst, feed, b));
  auto stand_in =
      platform::start_process(*platform::current_exe_path(), {"--wait-for-file", (base / "never").string()}, base);
  ASSERT_TRUE(stand_in.has_value()) << stand_in.error();
  UpdaterContext ctx{inst, exe_extension()};
  ctx.program_end_grace = 1s;
  ctx.program_end = {5s, 30s};

  EXPECT_EQ(updater_apply(ctx, (*stand_in)->pid()), 0) << fakes::slurp(log);
  EXPECT_TRUE((*stand_in)->wait(30s).has_value());
  EXPECT_NE(fakes::slurp(log).find("asking the program to end: pid " + std::to_string((*stand_in)->pid())),
            std::string::npos)
      << fakes::slurp(log);
  EXPECT_EQ(read_manifest(inst)->current, "app-1.1.0");
  wait_for_started_programs(log);
}

// An install stopped at any step, also after its manifest was written, is
// finished by the same install run again; another version is "already installed".
TEST_F(UpdaterProcess, AStoppedInstallIsFinishedByTheSameInstallRunAgain) {
  const fs::path base = fakes::scratch("install-stopped"), source = base / "source", tools = base / "tools";
  fs::create_directories(source / "daemon");
  fs::copy_file(b.program, source / program_name());
  fakes::spit(source / "daemon" / "varnimoth.exe", "connector 1.0.0");
  fs::create_directories(tools);
  const auto updater = updater_path(tools, exe_extension());
  fs::copy_file(*platform::current_exe_path(), updater);
  for (const char* step : {"copying", "copied", "updater-placed", "installed"}) {
    SCOPED_TRACE(step);
    const fs::path inst = base / (std::string("inst-") + step), log = inst / "updater.log";
    const auto install = [&](const char* version) {
      return run(updater, {"install", "--source", source.string(), "--version", version, "--target", inst.string()});
    };
    fakes::spit(tools / "stop-at", step);
    EXPECT_EQ(install("1.0.0"), 9);
    fs::remove(tools / "stop-at");

    EXPECT_EQ(install("1.0.0"), 0) << fakes::slurp(log);
    const std::string text = fakes::slurp(log);
    EXPECT_NE(text.find("hook --varnimoth-after-install 1.0.0 exit 0"), std::string::npos) << text;
    EXPECT_NE(text.find("started " + shown(inst / "app-1.0.0" / program_name())), std::string::npos) << text;
    const auto m = read_manifest(inst);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->current, "app-1.0.0");
    EXPECT_EQ(fakes::slurp(updater_path(inst, exe_extension())), fakes::slurp(updater));
    EXPECT_EQ(install("1.0.1"), 1);
    EXPECT_EQ(read_manifest(inst)->version, "1.0.0");
    wait_for_started_programs(log);
  }
}

}  // namespace
}  // namespace vdesk::update

int main(int argc, char** argv) {
  using namespace vdesk;
  platform::init_process(argc, argv);
  auto args = platform::process_arguments();
  if (args && args->size() == 3 && args->at(1) == "--wait-for-file") {
    // A test that fails before it writes the file must not leave this behind for long.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!std::filesystem::exists(platform::path_from_utf8(args->at(2)))) {
      if (std::chrono::steady_clock::now() > give_up) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  const auto self = platform::current_exe_path();
  // A copy of this program that the suite started (as the installation's
  // program, its hook or its updater) was given this mark: it plays its part,
  // whatever name its file has come to (a folder's odd characters can reach a
  // name the system reports otherwise), and never runs the suite again.
  const bool stand_in = platform::get_env(update::kStandInMark).has_value();
  if (args && self && self->stem() == "varnimoth-updater") {
    const auto dir = self->parent_path();
    const auto stop = platform::read_file(dir / "stop-at").value_or("");
    std::uint32_t wait_pid = 0;
    for (std::size_t i = 2; i + 1 < args->size(); ++i)
      if (args->at(i) == "--wait") wait_pid = static_cast<std::uint32_t>(std::stoul(args->at(i + 1)));
    if (args->size() > 1 && args->at(1) == "apply") (void)platform::write_file(dir / update::kUpdaterStarted, "");
    return update::updater_main(*args, [stop, wait_pid, dir](std::string_view step) {
      if (step == "waited" && wait_pid != 0 && platform::pid_alive(wait_pid)) {
        std::ofstream(dir / platform::path_from_utf8(update::kUpdaterLog), std::ios::app)
            << update::kWentOnEarly << " " << wait_pid << "\n";
        std::_Exit(8);
      }
      if (step == stop) std::_Exit(9);
    });
  }
  if (stand_in || (self && self->stem() == "varnimoth-desktop")) return args ? update::fake_program(*args) : 1;
  fakes::set_env(update::kStandInMark, "1");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

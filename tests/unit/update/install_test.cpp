// A first install and an uninstall run in-process against a folder that holds
// other files, a disk that fills up, a program that runs and a file that is
// held. This test executable, copied in as the program, plays the installed
// program: its hooks and a start that stays up (see fake_program below).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include "connector/install_steps.h"
#include "desktop/paths.h"
#include "fakes/captured_stderr.h"
#include "fakes/fake_clock.h"
#include "fakes/hostile_text.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/pid_alive.h"
#include "platform/process_start.h"
#include "platform/running_programs.h"
#include "support.h"
#include "update/installer.h"
#include "update/update_manager.h"
#include "update/updater.h"

namespace vdesk::update {

// The installed program's stand-in. Hooks: after install, the lines of
// "hook-lines" beside it go to the hook log (as the real hook writes them);
// before uninstall, a line to "hook-runs" beside the installation. A hook
// named in "hook-stays" beside the installation never ends: it writes its id
// to "hook-pid" there and waits for a program it starts, which stays (its id
// in "hook-child-pid"). `--stay READY [deaf]` writes READY and runs until
// ended (deaf: SIGTERM ignored). No argument (the start after an install):
// ends at once.
int fake_program(const std::vector<std::string>& args) {
  const auto found = platform::current_exe_path();
  if (!found) return 1;
  const auto self = *found;
  const auto copy = self.parent_path();
  const auto outside = copy.parent_path().parent_path();
  if (args.size() >= 2 && platform::read_file(outside / "hook-stays") == args[1]) {
    (void)platform::write_file(outside / "hook-pid", std::to_string(platform::current_pid()));
    (void)platform::run_inherited(self, {"--stay", platform::path_to_utf8(outside / "hook-child-pid")});
    return 0;
  }
  if (args.size() >= 2 && args[1] == kHookAfterInstall) {
    const auto code = desktop::resolve_deployment();
    const auto lines = platform::read_file(copy / "hook-lines");
    if (code && lines) {
      const auto logs = desktop::install_root(*code) / "logs";
      (void)platform::make_directories(logs);
      (void)platform::append_file(logs / platform::path_from_utf8(kInstallHookLog), *lines);
    }
    return 0;
  }
  if (args.size() >= 2 && args[1] == kHookBeforeUninstall) {
    (void)platform::append_file(outside / "hook-runs", "before-uninstall\n");
    return 0;
  }
  if (args.size() >= 3 && args[1] == "--stay") {
    if (args.size() >= 4 && args[3] == "deaf") std::signal(SIGTERM, SIG_IGN);
    (void)platform::write_file(platform::path_from_utf8(args[2]), std::to_string(platform::current_pid()));
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 3;
  }
  return 0;
}

namespace {

using namespace testing;

// A folder tree as relative path -> bytes ("/" ending a name: an empty folder).
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory()) {
      if (fs::is_empty(it->path())) out[rel + "/"] = "";
    } else {
      out[rel] = fakes::slurp(it->path());
    }
  }
  return out;
}

void plant(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, bytes] : tree) {
    if (rel.ends_with("/"))
      fs::create_directories(root / rel);
    else
      fakes::spit(root / rel, bytes);
  }
}

// Files of a user who chose a folder that already holds things: one of them
// a folder shaped like a copy, with a program in it, that no install made.
const Tree kUsersFiles = {{"notes.txt", "my notes"},
                          {"app-legacy/keep.txt", "keep me"},
                          {"data/important.db", "rows"},
                          {"app-0.9.0/" + program_name(), "an old program of the user's"}};

class Installation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One program folder for every test: this executable as the program.
    source_ = new fs::path(fakes::scratch("install-source"));
    fs::copy_file(*platform::current_exe_path(), *source_ / program_name());
    fakes::spit(*source_ / "daemon" / "varnimoth.exe", "connector 1.0.0");
    updater_ = new fs::path(*source_ / ".." / "updater-build");
    fakes::spit(*updater_, "the updater's bytes");
  }
  static void TearDownTestSuite() {
    delete source_;
    delete updater_;
  }

  void SetUp() override {
    base = fakes::scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    inst = base / "inst";
    ctx.installation = inst;
    ctx.extension = exe_extension();
    ctx.program_end = {5s, 30s};
  }

  // A program that has just ended can hold its file a moment longer on Windows.
  void clear(const fs::path& folder) {
    EXPECT_TRUE(fakes::eventually([&] { return !platform::remove_tree(folder); }, 30s)) << folder;
  }

  int install() {
    fakes::CapturedStream out(fakes::Stream::output, base / "install.out");
    fakes::CapturedStream err(fakes::Stream::error, base / "install.err");
    const int code = updater_install(ctx, *source_, "1.0.0", "com.varnimoth.desktop.prod", *updater_);
    install_out = out.text();
    install_err = err.text();
    wait_for_started_programs(inst / "updater.log");
    return code;
  }

  int uninstall() {
    fakes::CapturedStream out(fakes::Stream::output, base / "uninstall.out");
    fakes::CapturedStream err(fakes::Stream::error, base / "uninstall.err");
    const int code = updater_uninstall(ctx);
    uninstall_out = out.text();
    uninstall_err = err.text();
    return code;
  }

  // The copy of this install, started as the running program.
  std::unique_ptr<platform::StartedProcess> start_installed(bool deaf) {
    const auto ready = base / "ready";
    std::vector<std::string> args{"--stay", platform::path_to_utf8(ready)};
    if (deaf) args.push_back("deaf");
    auto p = platform::start_process(inst / "app-1.0.0" / program_name(), args, base);
    EXPECT_TRUE(p.has_value()) << p.error();
    if (!p) return nullptr;
    EXPECT_TRUE(fakes::eventually([&] { return fs::exists(ready); }, 60s)) << "the program did not come up";
    return std::move(*p);
  }

  static inline fs::path* source_ = nullptr;
  static inline fs::path* updater_ = nullptr;
  fs::path base, inst;
  UpdaterContext ctx;
  std::string install_out, install_err, uninstall_out, uninstall_err;
};

TEST_F(Installation, InstallsBesideTheFolderOthersFilesAndUninstallLeavesThemNamed) {
  plant(inst, kUsersFiles);
  ASSERT_EQ(install(), 0) << install_err;
  const auto m = read_manifest(inst);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->current, "app-1.0.0");
  EXPECT_EQ(fakes::slurp(inst / "app-1.0.0" / "daemon" / "varnimoth.exe"), "connector 1.0.0");
  EXPECT_EQ(fakes::slurp(updater_path(inst, exe_extension())), "the updater's bytes");
  auto after = tree_of(inst);
  for (const auto& [rel, bytes] : kUsersFiles) EXPECT_EQ(after[rel], bytes) << rel;

  // A later run of the updater (nothing to apply) leaves them too.
  EXPECT_EQ(updater_apply(ctx, 0), 0);
  wait_for_started_programs(inst / "updater.log");
  EXPECT_EQ(copies_in(inst), (std::vector<std::string>{"app-0.9.0", "app-1.0.0", "app-legacy"}));

  // A stopped download left packages/ behind: it goes with the installation.
  // A program of the user's runs from the folder: it runs on.
  fakes::spit(inst / "packages" / "1.1.0" / program_name(), "half");
  fs::create_directories(inst / "tools");
  fs::copy_file(*platform::current_exe_path(), inst / "tools" / program_name());
  auto tool = platform::start_process(inst / "tools" / program_name(),
                                      {"--stay", platform::path_to_utf8(base / "tool-ready")}, base);
  ASSERT_TRUE(tool.has_value()) << tool.error();
  ASSERT_TRUE(fakes::eventually([&] { return fs::exists(base / "tool-ready"); }, 60s));
  ASSERT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_EQ((*tool)->wait(0ms), std::nullopt) << "the user's program was ended";
  EXPECT_FALSE(platform::terminate_pid((*tool)->pid()));
  EXPECT_TRUE((*tool)->wait(30s).has_value());
  clear(inst / "tools");
  EXPECT_EQ(tree_of(inst), kUsersFiles);
  for (const char* kept : {"notes.txt", "app-legacy", "data", "app-0.9.0"})
    EXPECT_NE(uninstall_out.find("kept " + shown(inst / kept) + ": not made by this installation"), std::string::npos)
        << kept << "\n"
        << uninstall_out;
  EXPECT_EQ(fakes::slurp(base / "hook-runs"), "before-uninstall\n");
}

TEST_F(Installation, RefusesBeforeChangingAnythingWhereANameItNeedsIsTaken) {
  const std::string updater = platform::path_to_utf8(updater_path(inst, exe_extension()).filename());
  const std::pair<std::string, Tree> cases[] = {
      {updater, {{updater, "a program of the user's"}}},
      {updater + ".new", {{updater + ".new", "the user's"}}},
      {"app-1.0.0", {{"app-1.0.0/" + program_name(), "the user's"}, {"notes.txt", "n"}}},
      {"app-1.0.0", {{"app-1.0.0/", ""}}},
      {"packages", {{"packages/list.txt", "mine"}}},
      {"updater.log", {{"updater.log", "another program's log"}}},
      // A lock file proves nothing: the user's, or one of this layer's beside the user's files.
      {"updater.lock",
       {{"updater.lock", "the user's lock"}, {"updater.log", "the user's log"}, {updater, "a program of the user's"}}},
      {"updater.lock", {{"updater.lock", ""}}},
      // An empty lock is an older updater's only beside its manifest.
      {"updater.lock", {{"updater.lock", ""}, {"install.json", "the user's settings"}}},
      {"updater.lock", {{"updater.lock", ""}, {"install.json", "{\"name\": \"another program\"}"}}},
      {"updater.log", {{"updater.lock", "varnimoth-updater lock\n"}, {"updater.log", "the user's log"}}},
      {updater, {{"updater.lock", "varnimoth-updater lock\n"}, {updater, "a program of the user's"}}},
  };
  for (const auto& [taken, tree] : cases) {
    SCOPED_TRACE(taken);
    clear(inst);
    plant(inst, tree);
    EXPECT_EQ(install(), 1);
    EXPECT_NE(install_err.find(platform::path_to_utf8(inst / taken) + " is in the way"), std::string::npos)
        << install_err;
    EXPECT_EQ(tree_of(inst), tree);
  }
}

TEST_F(Installation, AFailedCopyTakesAwayWhatItMadeNamesTheCauseAndARetryWorks) {
  const auto short_copy = [](const fs::path& from, const fs::path& to) {
    disk_full(from, to);
    return std::error_code();  // and says nothing of it
  };
  const std::string updater = platform::path_to_utf8(updater_path(inst, exe_extension()).filename());
  const std::string updater_new = updater + ".new";
  struct Case {
    CopyFile copy;
    std::string says;
  };
  const Case cases[] = {
      {fault_on(program_name(), disk_full), "copy " + program_name() + " failed: disk full ("},
      {fault_on(updater_new, disk_full), "copy " + updater + " failed: disk full ("},
      {fault_on("varnimoth.exe", short_copy), "holds 7 of 15 bytes"},
      {fault_on(program_name(), changed_copy), "copied " + program_name() + " differs from its source (SHA-256)"},
      {fault_on(updater_new, changed_copy), "copied " + updater + " differs from its source (SHA-256)"},
  };
  for (const Tree& before : {Tree{}, kUsersFiles}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.says + (before.empty() ? " (new folders)" : " (folder with files)"));
      // A new target may need folders above it made too.
      clear(base / "programs");
      inst = before.empty() ? base / "programs" / "varnimoth" / "inst" : base / "inst";
      ctx.installation = inst;
      clear(inst);
      plant(inst, before);
      ctx.copy_file = c.copy;
      EXPECT_EQ(install(), 1);
      EXPECT_NE(install_err.find(c.says), std::string::npos) << install_err;
      if (before.empty())
        EXPECT_FALSE(fs::exists(base / "programs")) << "the folders the install made are gone again";
      else
        EXPECT_EQ(tree_of(inst), before);

      ctx.copy_file = platform::copy_file;
      EXPECT_EQ(install(), 0) << install_err;
      EXPECT_EQ(fakes::slurp(inst / "app-1.0.0" / program_name()), fakes::slurp(*source_ / program_name()));
      EXPECT_TRUE(read_manifest(inst).has_value());
    }
  }
}

TEST_F(Installation, SaysWhenTheAfterInstallHookReportedErrors) {
  const auto hook_log = desktop::install_root(*desktop::resolve_deployment()) / "logs" / "install-hook.log";
  const std::string failed =
      "seed failed: daemon seed is missing: X\nalign task=Varnimoth Daemon prod registered=false\n"
      "install hook finished with errors\n";
  const std::string fine = "align task=Varnimoth Daemon prod registered=true\ninstall hook ok\n";
  struct Case {
    std::string earlier, lines;
    bool reported;
  };
  const Case cases[] = {{"", failed, true}, {failed, fine, false}, {"install hook ok\n", failed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    clear(inst);
    clear(hook_log.parent_path());
    if (!c.earlier.empty()) fakes::spit(hook_log, c.earlier);
    fakes::spit(*source_ / "hook-lines", c.lines);
    EXPECT_EQ(install(), 0) << install_err;
    fs::remove(*source_ / "hook-lines");
    EXPECT_EQ(fakes::slurp(hook_log), c.earlier + c.lines);
    if (c.reported) {
      std::string expected = "varnimoth-updater: installed, but the after-install hook reported errors:\n";
      for (std::size_t at = 0; at < c.lines.size();) {
        const auto end = c.lines.find('\n', at);
        expected += "  " + c.lines.substr(at, end - at) + "\n";
        at = end + 1;
      }
      EXPECT_EQ(install_out, expected);
    } else {
      EXPECT_EQ(install_out, "");
    }
  }
}

TEST_F(Installation, UninstallEndsTheRunningProgramBeforeItChangesAnything) {
  // Ends when asked (on Windows only by force: the stand-in has no message
  // loop), and one that does not listen.
  for (const bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "deaf" : "listens");
    clear(inst);
    fs::remove(base / "ready");
    fs::remove(base / "hook-runs");
    ASSERT_EQ(install(), 0) << install_err;
    auto running = start_installed(deaf);
    ASSERT_TRUE(running);
    bool ran_when_ended = true;
    ctx.step = [&](std::string_view step) {
      if (step == "ended") ran_when_ended = platform::pid_alive(running->pid());
    };
    EXPECT_EQ(uninstall(), 0) << uninstall_err;
    ctx.step = [](std::string_view) {};
    EXPECT_TRUE(running->wait(30s).has_value()) << "the program still runs";
    EXPECT_FALSE(ran_when_ended) << "the program still ran when the uninstall went on";
    EXPECT_FALSE(fs::exists(inst)) << uninstall_out << uninstall_err;
    EXPECT_EQ(fakes::slurp(base / "hook-runs"), "before-uninstall\n");
  }
}

// A hook that never ends (here it waits for a program it started, which
// stays) is ended with that program once its limit has passed; the install or
// the uninstall goes on as after a hook that failed, and the log says so.
TEST_F(Installation, AHookThatNeverEndsIsEndedWithWhatItStartedAndTheWorkGoesOn) {
  ctx.install_hook_limit = 3s;
  ctx.uninstall_hook_limit = 3s;
  const fs::path hook_pid = base / "hook-pid", child_pid = base / "hook-child-pid";
  // Past the test's deadline, the hook and its program are ended here.
  const auto end_hook = [&] {
    for (const auto& file : {child_pid, hook_pid})
      if (const auto pid = pid_in(file)) (void)end_program(pid, {1s, 30s}, [](const std::string&) {});
  };
  // Neither the hook nor what it started runs on.
  const auto none_left = [&] {
    for (const auto& file : {hook_pid, child_pid}) {
      const auto pid = pid_in(file);
      EXPECT_NE(pid, 0u) << platform::path_to_utf8(file) << " was not written";
      EXPECT_TRUE(platform::wait_for_pid_exit(pid, 30s)) << platform::path_to_utf8(file) << ": " << pid << " runs";
      fs::remove(file);
    }
  };

  const auto ended = [](std::string_view hook, std::string_view name) {
    return "hook " + std::string(hook) + " 1.0.0: its " + std::string(name) +
           " hook did not end within 3 s and was ended\n";
  };

  fakes::spit(base / "hook-stays", std::string(kHookAfterInstall));
  EXPECT_EQ(within_deadline([&] { return install(); }, end_hook), 0) << install_err;
  const std::string log = fakes::slurp(inst / "updater.log");
  EXPECT_NE(log.find(ended(kHookAfterInstall, "after-install")), std::string::npos) << log;
  EXPECT_LT(log.find(ended(kHookAfterInstall, "after-install")),
            log.find("started " + shown(inst / "app-1.0.0" / program_name())))
      << log;
  EXPECT_TRUE(read_manifest(inst).has_value());
  none_left();

  // updater.log goes with the rest: what it said is on standard error too.
  fakes::spit(base / "hook-stays", std::string(kHookBeforeUninstall));
  EXPECT_EQ(within_deadline([&] { return uninstall(); }, end_hook), 0) << uninstall_err;
  EXPECT_NE(uninstall_err.find(ended(kHookBeforeUninstall, "before-uninstall")), std::string::npos) << uninstall_err;
  // All of it went, the copy that held the hook's programs too.
  EXPECT_FALSE(fs::exists(inst)) << uninstall_out << uninstall_err;
  none_left();
}

TEST_F(Installation, AFileThatCannotGoStopsTheUninstallSoThatARunAgainFinishes) {
  ASSERT_EQ(install(), 0) << install_err;
  fakes::spit(inst / "packages" / "1.1.0" / program_name(), "downloaded");
  fakes::install_fake_reg(base / "registry");
  const auto held = inst / "app-1.0.0" / "daemon" / "varnimoth.exe";
  {
    // On Windows a file open without delete sharing cannot be removed (here
    // this test holds it, as a scanner or another program would; elsewhere
    // the check is told so): the uninstall finds it before it changes anything.
    std::ifstream holder(held, std::ios::binary);
    ASSERT_TRUE(holder.is_open());
    if (exe_extension().empty()) {
      ctx.held_file_in = [held](const fs::path& entry) -> std::optional<std::pair<fs::path, std::error_code>> {
        if (entry == held.parent_path().parent_path())
          return std::pair{held, std::make_error_code(std::errc::device_or_resource_busy)};
        return std::nullopt;
      };
    }
    EXPECT_EQ(uninstall(), 1);
    EXPECT_NE(uninstall_err.find("could not remove " + shown(held)), std::string::npos) << uninstall_err;
    EXPECT_NE(uninstall_err.find("uninstall stopped before it changed anything"), std::string::npos) << uninstall_err;
    EXPECT_TRUE(fs::exists(inst / "packages"));
    EXPECT_FALSE(fs::exists(base / "hook-runs")) << "the before-uninstall hook ran";
  }
  // One that the removal itself fails on (held the moment after the check):
  // the installation stays, and so does its start at log-on, which the hook
  // took away.
  ctx.held_file_in = [](const fs::path&) { return std::optional<std::pair<fs::path, std::error_code>>(); };
  ctx.remove_tree = [held](const fs::path& entry) {
    if (entry == held.parent_path().parent_path()) return std::make_error_code(std::errc::device_or_resource_busy);
    return platform::remove_tree(entry);
  };
  EXPECT_EQ(uninstall(), 1);
  EXPECT_NE(uninstall_err.find("could not remove " + shown(inst / "app-1.0.0")), std::string::npos) << uninstall_err;
  EXPECT_NE(uninstall_err.find("running uninstall again"), std::string::npos) << uninstall_err;
  EXPECT_TRUE(read_manifest(inst).has_value()) << "the manifest is kept for the next run";
  EXPECT_FALSE(fs::exists(inst / "packages"));
  EXPECT_EQ(autostart_value(base / "registry"), connector::autostart_data(inst / "app-1.0.0" / program_name()));

  ctx.held_file_in = platform::held_file_in;
  ctx.remove_tree = platform::remove_tree;
  EXPECT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_FALSE(fs::exists(inst)) << uninstall_out;
}

// The wait for another updater and the tries at a held file go by the
// updater's clock (here one that moves only when slept on), and an uninstall
// that cannot begin says why in updater.log, as an apply does.
TEST_F(Installation, WaitsAndRetriesOnTheUpdatersClockAndLogsWhyItStopped) {
  ASSERT_EQ(install(), 0) << install_err;
  fakes::FakeClock clock;
  ctx.clock = clock.clock();
  const auto total = [&] {
    std::chrono::milliseconds sum{0};
    for (const auto d : clock.sleeps()) sum += d;
    return sum;
  };
  {
    auto held = platform::try_lock_file(inst / "updater.lock");
    ASSERT_TRUE(held.has_value() && *held) << (held ? "held elsewhere" : held.error());
    EXPECT_EQ(uninstall(), 1);
    EXPECT_NE(fakes::slurp(inst / "updater.log").find("another updater is at work"), std::string::npos)
        << fakes::slurp(inst / "updater.log");
    EXPECT_EQ(total(), 0ms) << "an uninstall does not wait";
    EXPECT_EQ(updater_apply(ctx, 0), 1);
    EXPECT_GE(total(), 10min);
    EXPECT_NE(fakes::slurp(inst / "updater.log").find("another updater is at work; waiting for it to finish"),
              std::string::npos)
        << fakes::slurp(inst / "updater.log");
  }
  const auto slept = clock.sleeps().size();
  ctx.remove_tree = [&](const fs::path& entry) {
    if (entry == inst / "app-1.0.0") return std::make_error_code(std::errc::device_or_resource_busy);
    return platform::remove_tree(entry);
  };
  EXPECT_EQ(uninstall(), 1);
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(std::vector(sleeps.begin() + slept, sleeps.end()), std::vector<std::chrono::milliseconds>(9, 200ms));
  ctx.remove_tree = platform::remove_tree;
  EXPECT_EQ(uninstall(), 0) << uninstall_err;
}

TEST_F(Installation, UninstallInAFolderWithoutAnInstallationChangesNothing) {
  for (const Tree& tree : {kUsersFiles, Tree{{"updater.log", "another program's log"}}}) {
    clear(inst);
    plant(inst, tree);
    EXPECT_EQ(uninstall(), 1);
    EXPECT_NE(uninstall_err.find("no installation in " + shown(inst)), std::string::npos) << uninstall_err;
    EXPECT_EQ(tree_of(inst), tree);
  }
}

TEST_F(Installation, UninstallTakesTheUpdaterAndTheFolderAndNamesWhatIsLeft) {
  ASSERT_EQ(install(), 0) << install_err;
  ASSERT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_FALSE(fs::exists(inst));
  EXPECT_EQ(uninstall_out, "varnimoth-updater: uninstalled 1.0.0 from " + shown(inst) + "\n");

  // A running updater's file cannot go on Windows: it leaves the folder for
  // the temporary folder, and the output says where it is.
  ASSERT_EQ(install(), 0) << install_err;
  const auto own = updater_path(inst, exe_extension());
  ctx.remove_tree = [own](const fs::path& entry) {
    if (entry == own) return std::make_error_code(std::errc::permission_denied);
    return platform::remove_tree(entry);
  };
  ASSERT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_FALSE(fs::exists(inst));
  const auto aside = platform::temp_dir() / ("varnimoth-updater-" + std::to_string(platform::current_pid()) + ".old");
  EXPECT_EQ(fakes::slurp(aside), "the updater's bytes");
  EXPECT_NE(uninstall_out.find("left " + shown(aside) + ": the running updater cannot remove its own file"),
            std::string::npos)
      << uninstall_out;

  // Where the temporary folder is on another volume the file moves beside
  // the installation's folder instead, and the folder still goes.
  ASSERT_EQ(install(), 0) << install_err;
  EXPECT_FALSE(fs::exists(aside)) << "the next run removes what an earlier one left";
  const auto temp = (platform::temp_dir() / "x").parent_path();  // without a trailing separator
  ctx.move_file = [temp](const fs::path& from, const fs::path& to) {
    if (to.parent_path() == temp) return std::make_error_code(std::errc::cross_device_link);
    return platform::replace_file(from, to);
  };
  ASSERT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_FALSE(fs::exists(inst)) << uninstall_out;
  const auto beside = inst.parent_path() / aside.filename();
  EXPECT_EQ(fakes::slurp(beside), "the updater's bytes");
  EXPECT_NE(uninstall_out.find("left " + shown(beside) + ": the running updater cannot remove its own file"),
            std::string::npos)
      << uninstall_out;
  // The next run removes it, whatever installation that run works on.
  ctx.remove_tree = platform::remove_tree;
  inst = base / "elsewhere" / "inst";
  ctx.installation = inst;
  ASSERT_EQ(install(), 0) << install_err;
  EXPECT_FALSE(fs::exists(beside)) << "the next run removes what an earlier one left";
  EXPECT_FALSE(fs::exists(platform::temp_dir() / (platform::path_to_utf8(aside.filename()) + ".where")));
}

// The names an uninstall writes (the installation's folder and what it
// holds, the program the manifest names) reach updater.log, standard error
// and its output escaped and cut as in desktop.log: a run stopped by an entry
// that cannot go, then one whose program is gone.
TEST_F(Installation, UninstallShowsOutsideNamesEscaped) {
  const std::string folder = fakes::hostile_folder_name();
  inst = base / platform::path_from_utf8(folder);
  ctx.installation = inst;
  ASSERT_EQ(install(), 0) << install_err;
  fakes::install_fake_reg(base / "registry");
  const auto users = inst / platform::path_from_utf8(folder);
  fakes::spit(users, "the user's");
  const auto stray = inst / platform::path_from_utf8("app-" + folder);
  fakes::spit(stray / ".varnimoth-copy", "made by varnimoth-updater\n");
  const auto program = inst / "app-1.0.0" / program_name();
  // "varnimoth-updater: " and a line's own words around two names at most.
  const std::size_t most = 160 + 2 * fakes::kEscapedTextMost;
  // The updater's own lines of a stream, without what reg.exe and the hook wrote there.
  const auto ours = [](const std::string& stream) {
    std::string out;
    for (std::size_t at = 0; at < stream.size();) {
      const auto end = std::min(stream.find('\n', at), stream.size() - 1);
      if (stream.compare(at, 19, "varnimoth-updater: ") == 0) out += stream.substr(at, end + 1 - at);
      at = end + 1;
    }
    return out;
  };

  // The stray copy and the current one stay: the autostart value comes back.
  ctx.remove_tree = [stray, copy = program.parent_path()](const fs::path& entry) {
    if (entry == stray || entry == copy) return std::make_error_code(std::errc::device_or_resource_busy);
    return platform::remove_tree(entry);
  };
  EXPECT_EQ(uninstall(), 1);
  const std::string log = fakes::slurp(inst / "updater.log");
  for (const auto& line :
       {"could not remove " + shown(stray) + ": ", "the autostart value names " + shown(program) + " again"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(uninstall_out.find("kept " + shown(users) + ": not made by this installation"), std::string::npos)
      << uninstall_out;
  for (const auto& written : {log, ours(uninstall_err), ours(uninstall_out)})
    EXPECT_TRUE(fakes::escaped_lines(written, most));

  // The manifest names a program that is not there: the hook is not run.
  ctx.remove_tree = platform::remove_tree;
  InstallManifest m = *read_manifest(inst);
  m.program = fakes::hostile_name();
  fakes::spit(inst / "install.json", format_manifest(m));
  EXPECT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_NE(uninstall_err.find("hook --varnimoth-before-uninstall not run: " +
                               shown(inst / "app-1.0.0" / platform::path_from_utf8(m.program)) + " is gone"),
            std::string::npos)
      << uninstall_err;
  for (const auto& line : {"uninstalled 1.0.0 from " + shown(inst), "kept " + shown(users) + ": not made"})
    EXPECT_NE(uninstall_out.find(line), std::string::npos) << line << "\n" << uninstall_out;
  EXPECT_TRUE(fakes::escaped_and_cut(ours(uninstall_err), most));
  EXPECT_TRUE(fakes::escaped_lines(ours(uninstall_out), most));
}

// A lock and a log that are not the installation's (a lock without this
// layer's mark) are kept by an uninstall, and said.
TEST_F(Installation, UninstallKeepsALockAndALogThatAreNotTheInstallations) {
  ASSERT_EQ(install(), 0) << install_err;
  EXPECT_EQ(fakes::slurp(inst / "updater.lock"), "varnimoth-updater lock\n");
  fakes::spit(inst / "updater.lock", "the user's lock");
  fakes::spit(inst / "updater.log", "the user's log\n");
  ASSERT_EQ(uninstall(), 0) << uninstall_err;
  EXPECT_EQ(fakes::slurp(inst / "updater.lock"), "the user's lock");
  EXPECT_TRUE(fakes::slurp(inst / "updater.log").starts_with("the user's log\n"));
  EXPECT_FALSE(fs::exists(inst / "app-1.0.0"));
  EXPECT_FALSE(fs::exists(inst / "install.json"));
  EXPECT_FALSE(fs::exists(updater_path(inst, exe_extension())));
  for (const char* kept : {"updater.lock", "updater.log"})
    EXPECT_NE(uninstall_out.find("kept " + shown(inst / kept) + ": not made by this installation"), std::string::npos)
        << uninstall_out;
}

}  // namespace
}  // namespace vdesk::update

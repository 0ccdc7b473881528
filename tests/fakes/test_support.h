// What every test program needs around the code it tests: scratch folders,
// whole files read and written, environment changes, and fake system
// programs put where the program under test looks for them (the loopback HTTP
// server is in loopback_server.h: its header is heavy to compile).
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vdesk::fakes {

// A fresh, empty folder under the test entry's scratch folder (the system's
// temporary folder outside ctest); `name` may hold '/'.
std::filesystem::path scratch(std::string_view name);

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// The whole file becomes `bytes`; its folder is made first.
void spit(const std::filesystem::path& path, std::string_view bytes);

// The SHA-256 of `bytes` in lowercase hex.
std::string sha256_hex(std::string_view bytes);

// Sets the variable, or removes it for nullopt, for this process and the
// children it starts.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Sets a variable for the scope and restores its old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls until `done` holds or `limit` passes; the last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Puts `fake` where system_program(`name`) finds it. Linux: a link named
// `name` in a folder of the scratch folder that goes first on PATH. Windows:
// a copy in the system folder of the test Wine prefix (replaced through a
// rename, since test programs running side by side may hold the old one),
// which Wine is told to load in place of its own program.
void place_fake_system_program(const std::filesystem::path& fake, const std::string& name);

// A gate a server's handler waits at until the test opens it (or a limit
// passes, so no handler outlives its test for long).
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vdesk::fakes

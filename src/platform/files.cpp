/*
 * Shared half of the file helpers: the words for read_file's refusals, path text, UTF-8 reads,
 * temporary file names and the recovery of their owner's process id, and the write-then-rename
 * routines. replace_through keeps the order every atomic write follows: fill the temporary file,
 * flush it, rename it over the target, then flush the folder. atomic_copy and
 * write_file_atomically only choose the temporary name and the fill. write_new_file_atomically
 * instead creates its temporary with create_new_file and moves it with move_file_no_replace, so it
 * never replaces anything. FileWriter's move and destruction rules are defined here.
 */
#include "platform/files.h"

#include <algorithm>
#include <functional>

#include "common/text.h"
#include "platform/system.h"

namespace vdesk::platform {

namespace {

// Turns FileReadRefusal codes into words; error codes compare by the category's identity, not its
// name, which keeps these codes apart from system ones.
class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vdesk.file-read"; }
  std::string message(int code) const override {
    switch (static_cast<FileReadRefusal>(code)) {
      case FileReadRefusal::NotRegularFile:
        return "not a regular file";
      case FileReadRefusal::TooLarge:
        return "file too large";
    }
    // Reached for a code outside the enum, such as 0 or 3.
    return "refused";
  }
};

}  // namespace

const std::error_category& file_read_category() {
  // One static instance, so every code that make_error_code builds shares the same category.
  static const FileReadCategory category;
  return category;
}

std::error_code make_error_code(FileReadRefusal refusal) {
  return std::error_code(static_cast<int>(refusal), file_read_category());
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path_to_utf8(path)); }

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path) {
  const auto failed = [&](bool missing, std::string_view why) {
    return std::unexpected(TextReadError{missing, "read " + path_text(path) + " failed: " + std::string(why)});
  };
  auto text = read_file(path);
  // The missing flag comes from the read's own error, so a file that exists but holds invalid
  // UTF-8 is never reported as missing.
  if (!text) return failed(is_not_found(text.error()), error_text(text.error()));
  if (!is_valid_utf8(*text)) return failed(false, "stream did not contain valid UTF-8");
  return std::move(*text);
}

std::string unique_suffix_from(std::uint32_t pid, std::uint64_t unix_nanos) {
  // For pid 4242 and 123 nanoseconds the suffix is "4242-123".
  return std::to_string(pid) + "-" + std::to_string(unix_nanos);
}

std::string unique_suffix() { return unique_suffix_from(current_pid(), unix_time_nanos()); }

namespace {
constexpr std::string_view kTempStart = ".";
constexpr std::string_view kTempEnd = ".tmp";
}  // namespace

std::string copy_temp_name(std::string_view unique) {
  // With that suffix the name is ".4242-123.tmp".
  return std::string(kTempStart) + std::string(unique) + std::string(kTempEnd);
}

std::optional<std::uint32_t> copy_temp_owner(std::string_view name) {
  // ".tmp" alone passes both tests on the same dot.
  if (name.size() < kTempStart.size() + kTempEnd.size() || !name.starts_with(kTempStart) || !name.ends_with(kTempEnd))
    return std::nullopt;
  name.remove_prefix(kTempStart.size());
  name.remove_suffix(kTempEnd.size());
  // The first dash splits the pid from the nanoseconds: ".4242-123.tmp" gives 4242, ".4242.tmp"
  // has no dash, and ".4242-1-2.tmp" fails the digit check below.
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The nanoseconds may pass 64 bits: only their digits are checked.
  const std::string_view nanos = name.substr(dash + 1);
  if (nanos.empty() || nanos.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // The bound keeps the owner within 32 bits, so the cast below loses nothing.
  const auto owner = parse_decimal(name.substr(0, dash), 0xFFFFFFFFu);
  if (!owner) return std::nullopt;
  return static_cast<std::uint32_t>(*owner);
}

std::error_code replace_file_when_free(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::chrono::milliseconds limit, const Clock& clock) {
  const auto deadline = clock.now() + limit;
  // The deadline is checked only after an attempt, so even a zero limit tries once. Pauses double
  // from 2 ms and stop growing at 50 ms: 2, 4, 8, 16, 32, 50, 50 and so on. Any error other than a
  // held-open target returns at once.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    const auto ec = replace_file(from, to);
    if (!ec || !is_held_open(ec) || clock.now() >= deadline) return ec;
    clock.sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

const ReplaceSteps& system_replace_steps() {
  static const ReplaceSteps steps{flush_file,
                                  [](const std::filesystem::path& from, const std::filesystem::path& to) {
                                    return replace_file_when_free(from, to);
                                  },
                                  flush_folder};
  return steps;
}

std::expected<void, std::string> replace_through(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                 const std::function<std::expected<void, std::string>()>& fill,
                                                 const ReplaceSteps& steps) {
  // The fill's own error is kept as it is, and each later step runs only while every earlier one
  // succeeded.
  auto done = fill();
  // Without the flush, a power cut after the rename can leave the new name
  // on an empty or partial file (the file systems journal names, not data).
  if (done)
    if (const auto ec = steps.flush_file(temp)) done = std::unexpected(error_text(ec));
  if (done)
    if (const auto ec = steps.rename(temp, target)) done = std::unexpected(error_text(ec));
  // The temporary file is removed after any failure up to and including the rename, even when fill
  // failed halfway; a failed removal is ignored.
  if (!done) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return done;
  }
  // A target with no folder part, such as "a.json", has its folder flushed through "."; the
  // flush's error is dropped because the new file is already in place.
  const auto folder = target.parent_path();
  (void)steps.flush_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return done;
}

namespace {

// Converts a system error into the text form that the fill callbacks return.
std::expected<void, std::string> outcome(std::error_code ec) {
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

}  // namespace

std::expected<void, std::string> atomic_copy(const std::filesystem::path& src, const std::filesystem::path& dest) {
  // A bare file name has the empty folder (the current one); only an empty
  // path or a root has none.
  if (dest.empty() || !dest.has_relative_path()) return std::unexpected("no parent for " + path_text(dest));
  // With the suffix above, dest "out/a.txt" gets the temporary file "out/.4242-123.tmp", in the
  // same folder, so the rename stays on one volume.
  const auto temp = dest.parent_path() / path_from_utf8(copy_temp_name(unique_suffix()));
  if (auto r = replace_through(temp, dest, [&] { return outcome(platform::copy_file(src, temp)); }); !r)
    return std::unexpected("copy " + path_text(src) + " -> " + path_text(dest) + " failed: " + r.error());
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       TempName name) {
  auto temp = target;
  // Numbered appends to the whole target name, so "cfg.json" becomes "cfg.json.4242.tmp" for pid
  // 4242; unique replaces the name altogether.
  if (name == TempName::unique)
    temp = target.parent_path() / path_from_utf8(copy_temp_name(unique_suffix()));
  else
    temp += "." + std::to_string(current_pid()) + ".tmp";
  if (auto r = replace_through(temp, target, [&] { return outcome(write_file(temp, bytes)); }); !r)
    return std::unexpected("write " + path_to_utf8(target) + " failed: " + r.error());
  return {};
}

std::error_code write_new_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::string name = target.has_filename() ? path_to_utf8(target.filename()) : std::string();
  // A target with no file name, or one that is not valid UTF-8, uses "result.json" as the base, so
  // "out/" writes through "out/result.json.4242.tmp".
  const std::string base = (name.empty() || !is_valid_utf8(name)) ? "result.json" : name;
  const auto temp = target.parent_path() / path_from_utf8(base + "." + std::to_string(current_pid()) + ".tmp");
  // create_new_file refuses an existing temporary file, so a leftover from an earlier process with
  // the same id makes this fail, and nothing is removed.
  if (const auto ec = create_new_file(temp, bytes)) return ec;
  // The move fails when the target already exists; the temporary file is then removed, so only the
  // untouched target remains.
  if (const auto ec = move_file_no_replace(temp, target)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return ec;
  }
  return {};
}

// The source is left at -1, so its destructor's close does nothing.
FileWriter::FileWriter(FileWriter&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// A destructor cannot report the close error, so a caller who needs it calls close first.
FileWriter::~FileWriter() { (void)close(); }

std::error_code remove_empty_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status examines the link itself, so a link to a folder is judged as a link, not as the
  // folder it points to.
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec) return ec;
  // A link is left to the system's remove, which never follows it.
  if (type != std::filesystem::file_type::directory && type != std::filesystem::file_type::symlink)
    return std::make_error_code(std::errc::not_a_directory);
  // The standard remove deletes an empty folder and fails on one with entries, and that failure is
  // the error returned.
  std::filesystem::remove(path, ec);
  return ec;
}

std::error_code make_executable(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The three execute bits are added, and every other permission bit stays as it was.
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                  ec);
  return ec;
}

}  // namespace vdesk::platform

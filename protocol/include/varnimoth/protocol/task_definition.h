// The scheduled task that runs the host, as a normalised definition: read
// from task XML with a small tolerant scanner (no XML parser; it never fails)
// and compared field by field for the current user.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnimoth::protocol {

struct TaskDefinition {
  std::string taskName;
  std::string desktopExecutablePath;
  std::string arguments;
  std::string workingDirectory;
  std::string runLevel;
  bool stopOnIdleEnd = false;
  std::string logonType;
  bool triggerAtLogon = false;
  bool startWhenAvailable = false;
  bool allowStartIfOnBatteries = false;
  bool dontStopIfGoingOnBatteries = false;
  bool executionTimeLimitZero = false;
  std::int64_t restartCount = 0;
  std::int64_t restartIntervalMinutes = 0;
  std::int64_t repetitionIntervalMinutes = 0;
  std::string description;
  std::string userId;
  std::string triggerUserId;

  friend bool operator==(const TaskDefinition&, const TaskDefinition&) = default;
};

// Byte span [begin, end) of a tag within a text.
struct TagSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const TagSpan&, const TagSpan&) = default;
};

// Decodes the bytes (any byte-order mark); nullopt when there is no Task start tag.
std::optional<TaskDefinition> parse_task_xml(std::string_view bytes);

// `xml` is UTF-8 text (as decode_output_text gives it).
TaskDefinition read_task_definition(std::string_view xml);

// Element names match ignoring ASCII case, anywhere in the text.
std::optional<TagSpan> find_start_tag(std::string_view text, std::string_view name);
// Raw text between the first start tag and the next closing tag of the name.
std::optional<std::string_view> element_inner(std::string_view text, std::string_view name);
// element_inner, trimmed and with the five predefined entities decoded; empty when absent.
std::string element_text(std::optional<std::string_view> text, std::string_view name);

// Minutes of an ISO 8601 time-only duration ("PT1H30M" -> 90); 0 otherwise.
std::int64_t duration_minutes(std::string_view text);
// The run of digits right before the first `marker`, as a number.
std::optional<std::int64_t> number_before(std::string_view text, char marker);
// The digits that end the text, last one first.
std::string trailing_digits_reversed(std::string_view text);
std::string reversed_chars_to_string(std::string_view reversed);

// "/" -> "\" and ASCII letters lower-cased.
std::string normalize_task_path(std::string_view path);
// Compares the names after their last "\" ignoring ASCII case; empty never matches.
bool user_matches(std::string_view user_name, std::string_view account);
// taskName and the expected accounts are not compared; the actual accounts
// must both be the given user.
bool task_definition_matches(const TaskDefinition& expected, const TaskDefinition& actual, std::string_view user_name);

}  // namespace varnimoth::protocol

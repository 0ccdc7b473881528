/*
 * Reads a task definition out of task XML by plain text search rather than an XML parser, and
 * compares two definitions. Tags are matched case-insensitively on a lower-cased copy with the
 * same byte positions; element_inner stops at the first closing tag of that name, so same-named
 * nesting is not tracked, and element_text trims and undoes five entities. Counts and durations
 * that cannot be read become 0, not an error. task_definition_matches compares paths ignoring case
 * and slash direction, and users by the name after the last backslash.
 */
#include "varnimoth/protocol/task_definition.h"

#include <charconv>
#include <limits>

#include "common/text.h"
#include "varnimoth/protocol/output_text.h"

namespace varnimoth::protocol {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The name must be followed by whitespace or ">": "<Exec" does not match "<Executable>", and since
// "/" is not listed, a self-closing "<Exec/>" is not found either.
bool ends_start_tag_name(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>'; }

// `lowered` is the text with ASCII letters lower-cased, so byte positions match.
std::optional<TagSpan> find_start_tag_lowered(std::string_view lowered, std::string_view lowered_name) {
  std::string open(1, '<');
  open += lowered_name;
  for (std::size_t at = lowered.find(open); at != std::string_view::npos; at = lowered.find(open, at + 1)) {
    std::size_t next = at + open.size();
    // A match at the very end of the text, or followed by any other character, is skipped and the
    // search resumes one byte later.
    if (next >= lowered.size() || !ends_start_tag_name(lowered[next])) continue;
    std::size_t close = lowered.find('>', at);
    // No ">" after this tag means none after any later one either, so the search stops.
    if (close == std::string_view::npos) return std::nullopt;
    return TagSpan{at, close + 1};
  }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // One left-to-right pass; replaced text is never rescanned, which the entity order in
  // element_text depends on.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

std::optional<std::int64_t> parse_i64(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed; an overflow such as twenty nines also gives nullopt.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A decimal integer with an optional sign; 0 when it is not one or does not fit.
std::int64_t parse_count(std::string_view text) {
  std::string_view number = text;  // what from_chars reads: it takes "-" but not "+"
  std::string_view digits = text;
  // Examples: "+12" gives 12, "-5" gives -5, and "12a", "-" or "" give 0.
  if (text.starts_with('+')) {
    number.remove_prefix(1);
    digits.remove_prefix(1);
  } else if (text.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return 0;
  }
  return parse_i64(number).value_or(0);
}

std::string map_run_level(std::string text) {
  if (vdesk::ascii_iequals(text, "HighestAvailable")) return "Highest";
  if (vdesk::ascii_iequals(text, "LeastPrivilege")) return "Limited";
  return text;
}

std::string map_logon_type(std::string text) {
  if (vdesk::ascii_iequals(text, "S4U")) return "S4U";
  if (vdesk::ascii_iequals(text, "Password")) return "Password";
  if (vdesk::ascii_iequals(text, "ServiceAccount")) return "ServiceAccount";
  if (vdesk::ascii_iequals(text, "InteractiveToken")) return "Interactive";
  return text;
}

// Battery settings are stored as the opposite of what the definition says.
bool inverted_flag(std::string_view text) { return !text.empty() && !vdesk::ascii_iequals(text, "true"); }

std::string_view after_last_backslash(std::string_view name) {
  std::size_t at = name.rfind('\\');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

}  // namespace

std::optional<TagSpan> find_start_tag(std::string_view text, std::string_view name) {
  return find_start_tag_lowered(vdesk::ascii_lower(text), vdesk::ascii_lower(name));
}

std::optional<std::string_view> element_inner(std::string_view text, std::string_view name) {
  const std::string lowered = vdesk::ascii_lower(text);
  const std::string lowered_name = vdesk::ascii_lower(name);
  auto start = find_start_tag_lowered(lowered, lowered_name);
  if (!start) return std::nullopt;
  // The closing tag must be exactly "</name>" with no blanks, and the first one after the start
  // tag wins: for "<a><a>x</a></a>" the inner text is "<a>x".
  std::size_t close = lowered.find("</" + lowered_name + ">", start->end);
  if (close == std::string::npos) return std::nullopt;
  // Slices the original text, so the inner text keeps its case.
  return text.substr(start->end, close - start->end);
}

std::string element_text(std::optional<std::string_view> text, std::string_view name) {
  // An absent parent or element gives the same empty string as an empty element.
  if (!text) return {};
  auto inner = element_inner(*text, name);
  if (!inner) return {};
  std::string value(vdesk::trim_unicode(*inner));
  // "&amp;" goes last so that "&amp;lt;" stays the text "&lt;".
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&apos;", "'");
  replace_all(value, "&amp;", "&");
  return value;
}

std::string trailing_digits_reversed(std::string_view text) {
  std::string reversed;
  // Collects the digits at the end, last first: "P1DT12" gives "21".
  for (auto it = text.rbegin(); it != text.rend() && is_ascii_digit(*it); ++it) reversed.push_back(*it);
  return reversed;
}

std::string reversed_chars_to_string(std::string_view reversed) {
  return std::string(reversed.rbegin(), reversed.rend());
}

// Reads the digit run just before the first marker: with 'M', "1H30M" gives 30; no marker, no
// digits before it, or too many digits give nullopt.
std::optional<std::int64_t> number_before(std::string_view text, char marker) {
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string reversed = trailing_digits_reversed(text.substr(0, at));
  if (reversed.empty()) return std::nullopt;
  return parse_i64(reversed_chars_to_string(reversed));
}

// Only text after "PT" is read, as hours before the first H and minutes before the first M;
// seconds are ignored. "PT1H30M" gives 90, while "PT45S" and "P1DT2H", which has no "PT", give 0.
std::int64_t duration_minutes(std::string_view text) {
  const std::string upper = vdesk::ascii_upper(text);
  std::size_t at = upper.find("PT");
  if (at == std::string::npos) return 0;
  std::string_view time = std::string_view(upper).substr(at + 2);
  std::int64_t hours = number_before(time, 'H').value_or(0);
  std::int64_t minutes = number_before(time, 'M').value_or(0);
  // Both parts are digit runs, never negative. A duration too long to count
  // in minutes reads like an unreadable one.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (hours > kMax / 60 || minutes > kMax - hours * 60) return 0;
  return hours * 60 + minutes;
}

std::string normalize_task_path(std::string_view path) {
  // Lower-cases and turns "/" into "\", so "C:/App/X.exe" and "c:\app\x.exe" normalise to the same
  // text.
  std::string out = vdesk::ascii_lower(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool user_matches(std::string_view user_name, std::string_view account) {
  if (user_name.empty() || account.empty()) return false;
  // Only the part after the last backslash counts, ignoring case: "HOST\Name" matches "name"; an
  // empty side never matches.
  return vdesk::ascii_iequals(after_last_backslash(user_name), after_last_backslash(account));
}

bool task_definition_matches(const TaskDefinition& expected, const TaskDefinition& actual, std::string_view user_name) {
  // taskName is not compared, nor expected's userId and triggerUserId: the actual users are
  // checked against user_name instead. runLevel and logonType ignore case, while arguments and
  // description must match exactly.
  return normalize_task_path(expected.desktopExecutablePath) == normalize_task_path(actual.desktopExecutablePath) &&
         expected.arguments == actual.arguments &&
         normalize_task_path(expected.workingDirectory) == normalize_task_path(actual.workingDirectory) &&
         vdesk::ascii_iequals(expected.runLevel, actual.runLevel) && expected.stopOnIdleEnd == actual.stopOnIdleEnd &&
         vdesk::ascii_iequals(expected.logonType, actual.logonType) &&
         expected.triggerAtLogon == actual.triggerAtLogon && expected.startWhenAvailable == actual.startWhenAvailable &&
         expected.allowStartIfOnBatteries == actual.allowStartIfOnBatteries &&
         expected.dontStopIfGoingOnBatteries == actual.dontStopIfGoingOnBatteries &&
         expected.executionTimeLimitZero == actual.executionTimeLimitZero &&
         expected.restartCount == actual.restartCount &&
         expected.restartIntervalMinutes == actual.restartIntervalMinutes &&
         expected.repetitionIntervalMinutes == actual.repetitionIntervalMinutes &&
         expected.description == actual.description && user_matches(user_name, actual.userId) &&
         user_matches(user_name, actual.triggerUserId);
}

TaskDefinition read_task_definition(std::string_view xml) {
  TaskDefinition def;
  def.taskName = element_text(xml, "URI");
  // Only one leading backslash goes: "\Folder\Task" becomes "Folder\Task".
  if (def.taskName.starts_with('\\')) def.taskName.erase(0, 1);

  // Children are searched only inside their section, so a missing section leaves its text fields
  // empty.
  const auto exec = element_inner(xml, "Exec");
  def.desktopExecutablePath = element_text(exec, "Command");
  def.arguments = element_text(exec, "Arguments");
  def.workingDirectory = element_text(exec, "WorkingDirectory");

  const auto principals = element_inner(xml, "Principals");
  def.runLevel = map_run_level(element_text(principals, "RunLevel"));
  def.logonType = map_logon_type(element_text(principals, "LogonType"));
  def.userId = element_text(principals, "UserId");

  const std::string stop_on_idle_end = element_text(element_inner(xml, "IdleSettings"), "StopOnIdleEnd");
  // An absent or empty StopOnIdleEnd counts as true; any text other than "true" gives false.
  def.stopOnIdleEnd = stop_on_idle_end.empty() || vdesk::ascii_iequals(stop_on_idle_end, "true");

  const auto logon_trigger = element_inner(xml, "LogonTrigger");
  // Set whenever a LogonTrigger element with a closing tag exists, even an empty one; a
  // self-closing one is not found.
  def.triggerAtLogon = logon_trigger.has_value();
  def.triggerUserId = element_text(logon_trigger, "UserId");

  const auto settings = element_inner(xml, "Settings");
  def.startWhenAvailable = vdesk::ascii_iequals(element_text(settings, "StartWhenAvailable"), "true");
  // For both battery flags, empty gives false, "true" gives false, and any other text, such as
  // "false", gives true.
  def.allowStartIfOnBatteries = inverted_flag(element_text(settings, "DisallowStartIfOnBatteries"));
  def.dontStopIfGoingOnBatteries = inverted_flag(element_text(settings, "StopIfGoingOnBatteries"));
  // Only a literal "PT0S", in any case, counts; "PT0M" does not.
  def.executionTimeLimitZero = vdesk::ascii_iequals(element_text(settings, "ExecutionTimeLimit"), "PT0S");

  const auto restart = element_inner(xml, "RestartOnFailure");
  def.restartCount = parse_count(element_text(restart, "Count"));
  def.restartIntervalMinutes = duration_minutes(element_text(restart, "Interval"));

  const auto time_trigger = element_inner(xml, "TimeTrigger");
  // Repetition is looked for only inside TimeTrigger, so one under another trigger leaves the
  // interval at 0.
  const auto repetition = time_trigger ? element_inner(*time_trigger, "Repetition") : std::nullopt;
  def.repetitionIntervalMinutes = duration_minutes(element_text(repetition, "Interval"));

  def.description = element_text(xml, "Description");
  return def;
}

std::optional<TaskDefinition> parse_task_xml(std::string_view bytes) {
  const std::string text = decode_output_text(bytes);
  // Without a Task start tag the bytes are refused; past this check reading never fails,
  // unreadable parts becoming defaults.
  if (!find_start_tag(text, "Task")) return std::nullopt;
  return read_task_definition(text);
}

}  // namespace varnimoth::protocol

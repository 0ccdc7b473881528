/*
 * Reads the JSON printed by an inspect step into an InspectResult. The top level is strict: an
 * object with a non-empty buildId string and a service object whose kind, name, path and content
 * are non-empty strings, a repeated key there being an error. service.definition is read leniently
 * into a TaskDefinition, each missing, repeated or mistyped member taking its default, and an
 * absent or non-object definition is simply skipped.
 */
#include "varnimoth/protocol/inspect.h"

#include <limits>

#include "json_read.h"

namespace varnimoth::protocol {
namespace {

using vdesk::json::Value;

constexpr std::string_view kKind = kinds::InvalidInspectResult;

// The definition is read leniently: a missing, repeated or mistyped key gives
// the field's default, never an error.
const Value* lenient(const Value& object, std::string_view key) {
  // find_unique fails on a repeated key; that failure and an absent key both come back as nullptr
  // here.
  auto found = vdesk::json::find_unique(object, key);
  return found ? *found : nullptr;
}

std::string text_or_empty(const Value& object, std::string_view key) {
  const Value* value = lenient(object, key);
  return value != nullptr && value->is_string() ? value->string : std::string();
}

bool flag_or_false(const Value& object, std::string_view key) {
  const Value* value = lenient(object, key);
  return value != nullptr && value->is_bool() && value->boolean;
}

// Negative integers are kept; an unsigned value above the int64 maximum, such as 2^63, and any
// other kind of value give 0.
std::int64_t integer_or_zero(const Value& object, std::string_view key) {
  const Value* value = lenient(object, key);
  if (value == nullptr) return 0;
  if (value->kind == Value::Kind::Negative) return value->signed_value;
  if (value->kind == Value::Kind::Unsigned &&
      value->unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->unsigned_value);
  }
  return 0;
}

// The eighteen keys mirror the fields read_task_definition takes from task XML, so a definition
// from either source can be compared with task_definition_matches.
TaskDefinition read_definition(const Value& object) {
  TaskDefinition def;
  def.taskName = text_or_empty(object, "taskName");
  def.desktopExecutablePath = text_or_empty(object, "desktopExecutablePath");
  def.arguments = text_or_empty(object, "arguments");
  def.workingDirectory = text_or_empty(object, "workingDirectory");
  def.runLevel = text_or_empty(object, "runLevel");
  def.stopOnIdleEnd = flag_or_false(object, "stopOnIdleEnd");
  def.logonType = text_or_empty(object, "logonType");
  def.triggerAtLogon = flag_or_false(object, "triggerAtLogon");
  def.startWhenAvailable = flag_or_false(object, "startWhenAvailable");
  def.allowStartIfOnBatteries = flag_or_false(object, "allowStartIfOnBatteries");
  def.dontStopIfGoingOnBatteries = flag_or_false(object, "dontStopIfGoingOnBatteries");
  def.executionTimeLimitZero = flag_or_false(object, "executionTimeLimitZero");
  def.restartCount = integer_or_zero(object, "restartCount");
  def.restartIntervalMinutes = integer_or_zero(object, "restartIntervalMinutes");
  def.repetitionIntervalMinutes = integer_or_zero(object, "repetitionIntervalMinutes");
  def.description = text_or_empty(object, "description");
  def.userId = text_or_empty(object, "userId");
  def.triggerUserId = text_or_empty(object, "triggerUserId");
  return def;
}

}  // namespace

// Unlike lenient, a repeated key here is an error, and an absent, non-string or empty value is
// refused with the key named in the message.
std::expected<std::string, ProtocolError> service_field(const Value& service, std::string_view key) {
  auto value = detail::lookup(service, key, kKind);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || !(*value)->is_string() || (*value)->string.empty()) {
    return std::unexpected(
        protocol_error(kKind, "inspect service." + std::string(key) + " must be a non-empty string"));
  }
  return (*value)->string;
}

std::expected<InspectResult, ProtocolError> parse_inspect_result(std::string_view output) {
  auto value = detail::parse_json(output, kKind);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(protocol_error(kKind, "inspect output is not an object"));

  // buildId is checked before service, so output lacking both reports the missing buildId.
  auto build_id = detail::lookup(*value, "buildId", kKind);
  if (!build_id) return std::unexpected(build_id.error());
  if (*build_id == nullptr || !(*build_id)->is_string() || (*build_id)->string.empty()) {
    return std::unexpected(protocol_error(kKind, "inspect output has no buildId"));
  }
  auto service = detail::lookup(*value, "service", kKind);
  if (!service) return std::unexpected(service.error());
  if (*service == nullptr || !(*service)->is_object()) {
    return std::unexpected(protocol_error(kKind, "inspect output has no service"));
  }
  const Value& service_object = **service;

  InspectResult result;
  result.buildId = (*build_id)->string;
  const Value* definition = lenient(service_object, "definition");
  // An absent or non-object definition leaves result.service.definition at its default instead of
  // failing.
  if (definition != nullptr && definition->is_object()) result.service.definition = read_definition(*definition);

  // The two arrays pair by index and the loop bound 4 is their length; a new service field needs
  // an entry in both and a new bound. A failing field discards the partly filled result.
  std::string* fields[] = {&result.service.kind, &result.service.name, &result.service.path, &result.service.content};
  const std::string_view keys[] = {"kind", "name", "path", "content"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto field = service_field(service_object, keys[i]);
    if (!field) return std::unexpected(field.error());
    *fields[i] = std::move(*field);
  }
  return result;
}

}  // namespace varnimoth::protocol

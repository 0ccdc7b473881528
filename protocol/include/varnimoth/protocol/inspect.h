// The connector's inspect output: its build and the scheduled task it wants.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "varnimoth/protocol/error.h"
#include "varnimoth/protocol/task_definition.h"

namespace varnimoth::protocol {

struct InspectService {
  std::string kind;
  std::string name;  // the scheduled task's name
  std::string path;
  std::string content;  // the task's complete XML
  std::optional<TaskDefinition> definition;

  friend bool operator==(const InspectService&, const InspectService&) = default;
};

struct InspectResult {
  std::string buildId;
  InspectService service;

  friend bool operator==(const InspectResult&, const InspectResult&) = default;
};

std::expected<InspectResult, ProtocolError> parse_inspect_result(std::string_view output);

// The key's value when it is a non-empty string.
std::expected<std::string, ProtocolError> service_field(const vdesk::json::Value& service, std::string_view key);

}  // namespace varnimoth::protocol

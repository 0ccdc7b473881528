// The one error record of every protocol operation.
#pragma once
#include <string>
#include <string_view>

namespace varnimoth::protocol {

// `kind` is a CamelCase code ("InvalidConfig", ...); `message` is an English
// sentence in lower case without a final full stop. Callers use the message.
struct ProtocolError {
  std::string kind;
  std::string message;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// The library's nine error kinds.
namespace kinds {
inline constexpr std::string_view InvalidConfig = "InvalidConfig";
inline constexpr std::string_view InvalidServerUrl = "InvalidServerUrl";
inline constexpr std::string_view InvalidPlanPath = "InvalidPlanPath";
inline constexpr std::string_view CrossOriginPlan = "CrossOriginPlan";
inline constexpr std::string_view UnsupportedPlanProtocol = "UnsupportedPlanProtocol";
inline constexpr std::string_view InvalidEndpointResponse = "InvalidEndpointResponse";
inline constexpr std::string_view InvalidRuntimeState = "InvalidRuntimeState";
inline constexpr std::string_view InvalidDaemonStatus = "InvalidDaemonStatus";
inline constexpr std::string_view InvalidInspectResult = "InvalidInspectResult";
}  // namespace kinds

ProtocolError protocol_error(std::string_view kind, std::string_view message);

}  // namespace varnimoth::protocol

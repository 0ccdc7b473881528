/*
 * Copies an error kind and a message into an owned ProtocolError.
 */
#include "varnimoth/protocol/error.h"

namespace varnimoth::protocol {

ProtocolError protocol_error(std::string_view kind, std::string_view message) {
  return ProtocolError{std::string(kind), std::string(message)};
}

}  // namespace varnimoth::protocol

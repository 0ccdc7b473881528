// Internationalised host names to their ASCII (punycode) form, as browsers
// look them up: libidn2 (UTS #46, non-transitional) or the system's IdnToAscii.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace vdesk::platform {

// A host of UTF-8 labels, non-ASCII somewhere in it. Error: the converter's text.
std::expected<std::string, std::string> host_to_ascii(std::string_view utf8_host);

}  // namespace vdesk::platform

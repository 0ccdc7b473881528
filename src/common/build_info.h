#pragma once

namespace vdesk {
// The program's build id: 14-digit time stamp, "-", 12 lower-case hex digits.
extern const char* const BUILD_ID;
// Deployment code compiled into this build; empty when the build carries none.
extern const char* const COMPILED_DEPLOYMENT;
}  // namespace vdesk

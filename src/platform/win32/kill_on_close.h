// The one job setting this program uses: a job whose processes all end
// when its last handle is closed.
#pragma once
#include <windows.h>

#include <expected>
#include <string>

namespace vdesk::platform {

// An unnamed job, not inheritable, with only JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
// set. Errors read "CreateJobObjectW failed: Win32 error N" or
// "SetInformationJobObject failed: Win32 error N".
std::expected<HANDLE, std::string> new_kill_on_close_job();

}  // namespace vdesk::platform

/*
 * Tells whether a pid names a running process by opening it and checking for the still-active exit
 * code.
 */
#include <windows.h>

#include "platform/pid_alive.h"

namespace vdesk::platform {

bool pid_alive(std::uint32_t pid, Unopenable denied) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // An open refused with access denied counts as alive only when the caller asks for that, since
  // such a process exists.
  if (!h) return denied == Unopenable::alive && GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok && code == STILL_ACTIVE;
}

}  // namespace vdesk::platform

/*
 * Reads the system's local wall-clock time, to the second.
 */
#include <windows.h>

#include "platform/local_time.h"

namespace vdesk::platform {

LocalTime local_time_now() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace vdesk::platform

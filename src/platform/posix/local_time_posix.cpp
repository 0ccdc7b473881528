/*
 * Returns the current local date and time, field by field.
 */
#include <ctime>

#include "platform/local_time.h"

namespace vdesk::platform {

LocalTime local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace vdesk::platform

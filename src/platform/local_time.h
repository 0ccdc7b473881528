// The local wall-clock time (time zone and daylight saving applied).
#pragma once

namespace vdesk::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

LocalTime local_time_now();

}  // namespace vdesk::platform

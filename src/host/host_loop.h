// The resident host (supervise-daemon): start-up maintenance, then one loop
// that keeps the connector running, reports it to the server and installs
// what the server orders.
#pragma once
#include "connector/host_timings.h"

namespace vdesk::host {

// The timings the next supervise_daemon runs with; the real ones unless a
// test program installs shrunk ones before the entry.
void set_host_timings(const HostTimings& timings);

}  // namespace vdesk::host

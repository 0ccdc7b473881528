/*
 * Checks the single JSON line that format_status_record writes for a daemon status probe: keys in
 * alphabetical order, each probe field under its output name (status_ok as health, process_running
 * as runtimePresent, detail as message), probeMs always with a decimal point, and escaping of
 * quotes, backslashes and control characters while CJK characters stay as they are.
 */
#include <gtest/gtest.h>

#include "app.h"

namespace vdesk {
namespace {

TEST(StatusRecord, KeyOrderEscapingAndProbeMs) {
  connector::DaemonStatusProbe empty;
  EXPECT_EQ(format_status_record(empty, 1500.0),
            "{\"configured\":false,\"health\":false,\"instanceId\":null,\"message\":\"\",\"probeMs\":1500.0,"
            "\"runtimePresent\":false}\n");

  connector::DaemonStatusProbe live;
  live.configured = true;
  live.status_ok = true;
  live.process_running = true;
  live.instance_id = "i-1";
  live.detail = "{\"ok\":true,\"note\":\"a\\b\"}\n\x01\t中";
  EXPECT_EQ(format_status_record(live, 0.25),
            "{\"configured\":true,\"health\":true,\"instanceId\":\"i-1\","
            "\"message\":\"{\\\"ok\\\":true,\\\"note\\\":\\\"a\\\\b\\\"}\\n\\u0001\\t中\","
            "\"probeMs\":0.25,\"runtimePresent\":true}\n");
}

}  // namespace
}  // namespace vdesk

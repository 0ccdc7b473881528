#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "host/host_paths.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

using fakes::from_utf8;
using fakes::utf8;

TEST(HostPaths, ErrorsComeInTheirOrder) {
  const std::expected<std::string, std::string> bad = std::unexpected(std::string("deployment broken"));
  struct Case {
    std::optional<std::string> userprofile;
    std::expected<std::string, std::string> deployment;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, bad, "USERPROFILE is required for the Windows host"},
      {std::nullopt, std::string("prod"), "USERPROFILE is required for the Windows host"},
      {std::string("/u"), bad, "deployment broken"},
  };
  for (const auto& c : cases) {
    const auto r = host_paths_from(c.userprofile, c.deployment);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(HostPaths, HomeIsNeverUsed) {
  fakes::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  fakes::ScopedEnv home("HOME", "/home/someone");
  const auto r = host_paths();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "USERPROFILE is required for the Windows host");
}

TEST(HostPaths, EveryPathFromProfileAndCode) {
  const auto r = host_paths_from(std::string("/users/ann"), std::string("staging"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->data_root, from_utf8("/users/ann") / ".varnimoth-staging");
  EXPECT_EQ(r->config_path, r->data_root / "daemon-config.json");
  EXPECT_EQ(r->install_root.filename(), from_utf8("Varnimoth-staging"));
  EXPECT_EQ(r->daemon_exe, r->install_root / "varnimoth.exe");
  EXPECT_EQ(r->daemon_exe_backup, r->install_root / "varnimoth.exe.bak");
  EXPECT_EQ(r->task_xml_backup, r->install_root / "varnimoth-task.xml.bak");

  // An empty profile leaves a relative data root.
  const auto empty = host_paths_from(std::string(), std::string("prod"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data_root, from_utf8(".varnimoth-prod"));
  EXPECT_EQ(empty->config_path, from_utf8(".varnimoth-prod") / "daemon-config.json");
}

}  // namespace
}  // namespace vdesk::host

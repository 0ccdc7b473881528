// The log-on autostart value's registration when the deployment is unknown.
#include <gtest/gtest.h>

#include <string>

#include "connector/install_steps.h"
#include "fakes/captured_stderr.h"
#include "fakes/test_support.h"

namespace vdesk::connector {
namespace {

// The deployment code comes from the environment: what it holds reaches
// standard error inside the refusal, escaped, on the one line.
TEST(Autostart, AnUnreadableDeploymentIsSkippedOnOneEscapedLine) {
  fakes::ScopedEnv code("VARNIMOTH_ENV", std::string("x\x1b[2J\nVarnimoth desktop: forged"));
  const auto file = fakes::scratch("autostart-unreadable") / "stderr.txt";
  {
    fakes::CapturedStderr captured(file);
    register_autostart_for(fakes::scratch("autostart-unreadable/program") / "varnimoth-desktop.exe");
  }
  const std::string printed = fakes::slurp(file);
  EXPECT_TRUE(printed.starts_with("Varnimoth desktop: 非法部署代号 \"x\\x1b[2J\\nVarnimoth desktop: forged\""))
      << printed;
  EXPECT_TRUE(printed.ends_with("; 跳过开机自启注册\n")) << printed;
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
}

}  // namespace
}  // namespace vdesk::connector

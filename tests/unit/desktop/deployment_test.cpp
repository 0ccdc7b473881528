/*
 * Tests how a deployment code is parsed, how it is resolved from an override, the compiled-in code
 * and the VARNIMOTH_ENV value, and which folders follow from a code and the user's environment.
 * The first two tests are tables that compare either the resulting code or the exact error text.
 * The third sets environment variables for a scope and checks install, log and data roots against
 * them.
 */
#include <gtest/gtest.h>

#include "desktop/paths.h"
#include "fakes/test_support.h"
#include "platform/system.h"

namespace vdesk::desktop {
namespace {

// Shared tail of every invalid-code error; the test prepends the prefix and the trimmed offending
// text.
const std::string kBadSuffix = "\"：仅允许小写字母/数字/连字符，首字符为字母或数字，长度 1..=31";

TEST(Deployment, ParseCode) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> code;  // expected code when accepted
    // An empty error marks a case that must be accepted.
    std::string error;                // expected error when refused
  };
  // Absent, empty or blank input, the ideographic space included, gives no code rather than an
  // error. Accepted text is trimmed and lowercased ("  Staging-2 " gives "staging-2"), and 31
  // characters is the most allowed. The error quotes the trimmed text, so " Staging_2 " appears as
  // "Staging_2".
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {" \t\u3000", std::nullopt, ""},
      {"  Staging-2 ", "staging-2", ""},
      {"PROD", "prod", ""},
      {"0abc", "0abc", ""},
      {std::string(31, 'a'), std::string(31, 'a'), ""},
      {"-x", std::nullopt, "非法部署代号 \"-x" + kBadSuffix},
      {"x_y", std::nullopt, "非法部署代号 \"x_y" + kBadSuffix},
      {" Staging_2 ", std::nullopt, "非法部署代号 \"Staging_2" + kBadSuffix},
      {std::string(32, 'a'), std::nullopt, "非法部署代号 \"" + std::string(32, 'a') + kBadSuffix},
      {"prod测试", std::nullopt, "非法部署代号 \"prod测试" + kBadSuffix},
      {"Dev!", std::nullopt, "非法部署代号 \"Dev!" + kBadSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<absent>"));
    const auto r = parse_deployment_code(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.code);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Deployment, Resolve) {
  using O = std::optional<std::string>;
  const std::string mismatch =
      "VARNIMOTH_ENV(dev) 与编译期部署代号(prod) 不一致：拒绝启动，避免读错数据根（请清理环境变量或使用匹配的构建）";
  struct Case {
    O override_text, compiled, env;
    std::string expected;  // code, or the error text when it starts with an error marker
    bool fails;
  };
  // The override wins and the environment is then ignored, even when it is invalid ("qa" with
  // "Dev!"). Without an override, a blank environment value is ignored and one equal after
  // normalising ("PROD" against "prod") is accepted, while a different one ("dev") is refused.
  // With no compiled code the environment supplies it, and with neither the call fails.
  const Case cases[] = {
      {std::nullopt, "prod", std::nullopt, "prod", false},
      {std::nullopt, "prod", "", "prod", false},
      {std::nullopt, "prod", "  ", "prod", false},
      {std::nullopt, "prod", "PROD", "prod", false},
      {std::nullopt, "prod", "dev", mismatch, true},
      {std::nullopt, "prod", "Dev!", "非法部署代号 \"Dev!" + kBadSuffix, true},
      {std::nullopt, std::nullopt, "Dev", "dev", false},
      {std::nullopt, std::nullopt, std::nullopt,
       "部署代号不可用：编译期未烧入 VARNIMOTH_DEPLOYMENT，且未设置 VARNIMOTH_ENV 或 --deployment", true},
      {std::nullopt, "Bad_", std::nullopt, "非法部署代号 \"Bad_" + kBadSuffix, true},
      {" Staging-2 ", "prod", "dev", "staging-2", false},
      {"qa", "prod", "Dev!", "qa", false},
      {"", "prod", std::nullopt, "部署代号覆盖为空", true},
      {"  ", "prod", std::nullopt, "部署代号覆盖为空", true},
      {"x_y", "prod", std::nullopt, "非法部署代号 \"x_y" + kBadSuffix, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_text.value_or("<none>") + " / " + c.env.value_or("<unset>"));
    const auto r = resolve_deployment_from(c.override_text, c.compiled, c.env);
    EXPECT_EQ(r.has_value(), !c.fails);
    // Success compares the code and failure compares the error text, both against the same
    // expected field.
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
}

// Where everything of a deployment lives, from the environment the user's
// session gives; other areas' tests take their paths from these, so they are
// pinned here against the variables themselves.
TEST(Deployment, FoldersComeFromTheUsersEnvironment) {
  namespace fs = std::filesystem;
  const auto beside_program = platform::current_exe_path().value().parent_path();
  const std::string app_data = "C:/Users/小明/AppData/Local";
  {
    fakes::ScopedEnv local("LOCALAPPDATA", app_data);
    EXPECT_EQ(install_root("qa"), platform::path_from_utf8(app_data) / "Varnimoth-qa");
    // The logs folder is the "logs" child of the install root passed in.
    EXPECT_EQ(logs_folder(install_root("qa")), platform::path_from_utf8(app_data) / "Varnimoth-qa" / "logs");
  }
  {
    // With LOCALAPPDATA unset the install root falls back to the folder of the running program.
    fakes::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(install_root("prod"), beside_program / "Varnimoth-prod");
  }

  const std::string profile = "C:/Users/小明", home = "/home/someone";
  struct Case {
    std::optional<std::string> profile, home;
    std::optional<fs::path> expected;
  };
  // USERPROFILE is preferred over HOME, and with neither set there is no data root.
  const Case cases[] = {
      {profile, home, platform::path_from_utf8(profile) / ".varnimoth-qa"},
      {std::nullopt, home, platform::path_from_utf8(home) / ".varnimoth-qa"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<no USERPROFILE>") + " / " + c.home.value_or("<no HOME>"));
    // Both variables are set, or unset, afresh for each case and restored when the iteration ends.
    fakes::ScopedEnv user_profile("USERPROFILE", c.profile), user_home("HOME", c.home);
    EXPECT_EQ(data_root("qa"), c.expected);
  }
}

}  // namespace
}  // namespace vdesk::desktop

/*
 * Checks that build_app_context turns the fixture web descriptor into an AppContext whose
 * configuration, package information, icons, asset provider and permission data hold fixed values.
 * It also checks that building it again, through app_context_thread_main or on the dedicated
 * context thread, gives the same result. The default window icon is inspected pixel by pixel
 * through its rgba pointer. The two thread tests call run_on_thread_with_stack directly: once with
 * a body that needs a deep stack, and once with a size so large that the thread must fail to start
 * without running the body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

using namespace varnimoth::app_context;

TEST(AppContext, Identity) {
  const AppContext ctx = build_app_context(fixture_web_descriptor());
  const AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "岚梭工坊");
  // size() counts bytes, not characters: the name is four characters of three UTF-8 bytes each, so
  // 12.
  EXPECT_EQ(c.product_name.size(), 12u);
  EXPECT_EQ(ctx.package_info.name, c.product_name);
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(ctx.package_info.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(c.identifier, "com.varnimoth.desktop.prod");
  EXPECT_EQ(c.identifier.size(), 26u);
  EXPECT_EQ(ctx.package_info.authors, "Varnimoth");
  EXPECT_EQ(ctx.package_info.description,
            "Varnimoth desktop: window shell, platform service adapter and worker container");
  EXPECT_EQ(ctx.package_info.package_name, "varnimoth-desktop");
}

TEST(AppContext, ShellConfiguration) {
  const AppConfig c = build_app_context(fixture_web_descriptor()).config;
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.tray);
  EXPECT_FALSE(c.with_global_object);
  EXPECT_FALSE(c.macos_private_api);
  EXPECT_FALSE(c.enable_gtk_app_id);
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.dev_csp);
  EXPECT_FALSE(c.headers);
  EXPECT_TRUE(c.capabilities.empty());
  EXPECT_FALSE(c.dangerous_disable_csp_modification);
  EXPECT_FALSE(c.asset_protocol.enabled);
  EXPECT_TRUE(c.asset_protocol.allowed_paths.empty());
  EXPECT_EQ(c.pattern, PagePattern::plain);
  EXPECT_FALSE(c.freeze_prototype);
  // The dev URL is kept both as its full text and split into scheme, host, port and path.
  EXPECT_EQ(c.dev_url, (Url{"http://localhost:9380/", "http", "localhost", 9380, "/"}));
  EXPECT_EQ(c.frontend_dist, "../../../webapp/dist");
  EXPECT_FALSE(c.before_dev_command || c.before_build_command || c.before_bundle_command || c.runner);
  EXPECT_FALSE(c.features || c.additional_watch_folders);
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.ico", "icons/icon.png"}));
  EXPECT_TRUE(c.plugins.empty());
}

TEST(AppContext, AbsentPartsAndTheProvider) {
  const AssetDescriptor assets = fixture_web_descriptor();
  const AppContext ctx = build_app_context(assets);
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  EXPECT_FALSE(ctx.plugin_scripts.has_value());
  // The provider keeps its own copy of the descriptor; the data is not copied.
  EXPECT_EQ(std::memcmp(&ctx.assets.descriptor(), &assets, sizeof assets), 0);
  // The provider serves from the table it refers to, so the fixture's entry page is found through
  // it.
  EXPECT_TRUE(ctx.assets.get("/index.html"));
  // Four granted commands and ten manifests, the same counts that permissions_test.cpp checks in
  // detail.
  EXPECT_EQ(ctx.permissions.granted_commands.size(), 4u);
  EXPECT_EQ(ctx.permissions.manifests.size(), 10u);
}

TEST(DefaultIcon, DrawnAsDescribed) {
  const IconImage icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes per pixel = 4096.
  ASSERT_EQ(icon.bytes().size(), 4096u);
  EXPECT_EQ(default_window_icon().rgba, icon.rgba);  // referenced, never copied

  using Pixel = std::tuple<int, int, int, int>;
  // Reads the four bytes of pixel (x, y) from the row-major buffer; for example, pixel (1, 2)
  // starts at byte (2 * 32 + 1) * 4 = 260.
  const auto at = [&](int x, int y) {
    const std::uint8_t* p = icon.rgba + (y * 32 + x) * 4;
    return Pixel{p[0], p[1], p[2], p[3]};
  };
  std::map<Pixel, int> counts;
  // The bounding box of pixels with value 82,146,229,255 starts inverted, so the first match sets
  // all four bounds.
  int min_x = 32, max_x = -1, min_y = 32, max_y = -1;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      ++counts[at(x, y)];
      if (at(x, y) == Pixel{82, 146, 229, 255}) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
        EXPECT_EQ(at(31 - x, y), at(x, y));  // mirror-symmetric
      }
    }
  // Five distinct values in all, and the corner value appears exactly 4 times, once per corner, as
  // the loop below confirms.
  EXPECT_EQ(counts.size(), 5u);
  EXPECT_EQ((counts[{82, 146, 229, 255}]), 186);
  EXPECT_EQ((counts[{255, 255, 255, 176}]), 4);
  // The two values just inside the corners total 12, which is three per corner, as the loop below
  // places them.
  EXPECT_EQ((counts[{255, 255, 255, 253}]) + (counts[{255, 255, 255, 254}]), 12);
  // min + max = 31 on both axes puts the box's centre at 15.5, the middle of a 32-pixel row.
  EXPECT_EQ(min_x + max_x, 31);  // centred
  EXPECT_EQ(min_y + max_y, 31);
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(at(x, y), (Pixel{255, 255, 255, 176}));
    // The first and second columns in from the corner's side: 1 and 2 on the left edge, 30 and 29
    // on the right.
    const int inward = x == 0 ? 1 : 30, inward2 = x == 0 ? 2 : 29;
    EXPECT_EQ(at(inward, y), (Pixel{255, 255, 255, 253}));
    EXPECT_EQ(at(inward2, y), (Pixel{255, 255, 255, 254}));
    // The pixel two rows in from the corner, in the corner's own column, has the same value as the
    // pixel two columns in.
    EXPECT_EQ(at(x, y == 0 ? 2 : 29), (Pixel{255, 255, 255, 254}));
  }
}

TEST(AppContext, BuiltTheSameEachTime) {
  const AssetDescriptor assets = fixture_web_descriptor();
  const AppContext a = build_app_context(assets);
  // app_context_thread_main is a second way to run the same build, and its result must agree field
  // by field with a direct call.
  const AppContext b = app_context_thread_main(assets);
  EXPECT_EQ(a.config.product_name, b.config.product_name);
  EXPECT_EQ(a.config.dev_url, b.config.dev_url);
  EXPECT_EQ(a.package_info.version, b.package_info.version);
  EXPECT_EQ(a.default_window_icon.rgba, b.default_window_icon.rgba);
  EXPECT_EQ(a.permissions.granted_commands.size(), b.permissions.granted_commands.size());
  EXPECT_EQ(std::memcmp(&a.assets.descriptor(), &b.assets.descriptor(), sizeof(AssetDescriptor)), 0);
}

namespace {

// Uses most of 8 MiB of stack: more than a default thread has on Windows (1 MiB).
void deep_stack(void* arg) {
  // Six MiB in one frame fits under 8 MiB with room for the caller, but is far over a 1 MiB stack.
  volatile unsigned char frame[6 * 1024 * 1024];
  // One write per 4096-byte page touches every page of the frame; each page stores its page number
  // truncated to a byte, so the sum read back is non-zero.
  for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<unsigned char>(i >> 12);
  unsigned sum = 0;
  for (std::size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
  *static_cast<unsigned*>(arg) = sum;
}

}  // namespace

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  unsigned sum = 0;
  // Runs deep_stack on a thread given kContextThreadStackBytes of stack, which is the size it
  // needs to complete.
  ASSERT_TRUE(run_on_thread_with_stack(kContextThreadStackBytes, deep_stack, &sum));
  EXPECT_NE(sum, 0u);

  const auto ctx = start_app_context_thread(fixture_web_descriptor());
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->config.product_name, "岚梭工坊");
  // 8'388'608 = 8 × 1024 × 1024.
  EXPECT_EQ(kContextThreadStackBytes, 8'388'608u);
}

TEST(ContextThread, AThreadThatCannotStartIsAnError) {
  int ran = 0;
  // A request for 2^62 bytes of stack must fail: the result carries a non-empty message, and the
  // body, which would increment ran, never runs.
  const auto r = run_on_thread_with_stack(
      std::size_t{1} << 62, [](void* p) { ++*static_cast<int*>(p); }, &ran);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(ran, 0);
}

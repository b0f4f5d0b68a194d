/*
 * Checks the shell context built from the fixture page table. It covers the product configuration,
 * package information, the single main window, the content security policy, build and bundle
 * settings, and that the asset table is shared. It also checks the default window icon's pixel
 * data and the semantic version parser.
 */
#include <string>

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/support/fixture_page.hpp"

namespace quillbay::testing {
namespace {

TEST(GeneratedContext, HoldsTheConfiguredValues) {
  const GeneratedContext context = generate_shell_context(fixture_page_table());
  const Configuration& config = context.config;
  EXPECT_EQ(config.product_name, "Quillbay");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "com.quillbay");

  EXPECT_EQ(context.package_info.name, "Quillbay");
  EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(context.package_info.description, "A privacy-focused peer-to-peer file transfer application");
  EXPECT_EQ(context.package_info.package_name, "quillbay");

  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& window = config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Quillbay");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.width, 1000);
  EXPECT_EQ(window.height, 820);
  EXPECT_EQ(window.min_width, 800);
  EXPECT_EQ(window.min_height, 600);
  // The window has no maximum width or height.
  EXPECT_FALSE(window.max_width);
  EXPECT_FALSE(window.max_height);
  EXPECT_TRUE(window.resizable && window.visible && window.focus && window.decorations);

  const ContentSecurityPolicy expected{
      {"base-uri", "'self'"},      {"connect-src", "ipc:"},  {"default-src", "'self'"}, {"frame-src", "'none'"},
      {"img-src", "'self' data:"}, {"object-src", "'none'"}, {"style-src", "'self'"},
  };
  EXPECT_EQ(config.security.policy, expected);

  EXPECT_EQ(config.build.dev_url.scheme, "http");
  EXPECT_EQ(config.build.dev_url.host, "localhost");
  EXPECT_EQ(config.build.dev_url.port, 1420);
  EXPECT_EQ(config.build.dev_url.path, "/");
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle.files,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_TRUE(config.facilities.empty());
  EXPECT_FALSE(context.app_icon);
  EXPECT_TRUE(context.global_scripts.empty());
  ASSERT_TRUE(context.authority);
  ASSERT_TRUE(context.assets);
  // An equal rows.data() pointer shows that the context's assets point at the fixture table rather
  // than at a copy of its rows.
  EXPECT_EQ(context.assets->rows.data(), fixture_page_table().rows.data());
}

TEST(GeneratedContext, TheWindowIconIsSixteenSquareRgbaWithTransparency) {
  const WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 16);
  EXPECT_EQ(icon.height, 16);
  // 16 by 16 pixels at 4 bytes per RGBA pixel gives 1024 bytes.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  bool transparent = false;
  bool opaque = false;
  // Starting at 3 and stepping by 4 visits only the alpha byte of each pixel.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    transparent = transparent || icon.rgba[i] == 0;
    opaque = opaque || icon.rgba[i] == 0xff;
  }
  EXPECT_TRUE(transparent && opaque);
  // Index 3 is the alpha byte of the first pixel, the top-left corner.
  EXPECT_EQ(icon.rgba[3], 0) << "the corners are transparent";
}

TEST(SemanticVersion, ParsesTheVersionForm) {
  EXPECT_EQ(parse_semantic_version("0.1.0"), (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(parse_semantic_version("10.20.30-rc.1+build.5"), (SemanticVersion{10, 20, 30, "rc.1", "build.5"}));
  // The rejected forms cover missing or extra parts, a leading zero in a number or in a numeric
  // pre-release, and an empty pre-release or build after its marker. They also cover a leading "v"
  // and an empty part.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.x", "0.1.0-", "0.1.0-01", "0.1.0+", "v0.1.0", "0..1"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillbay::testing

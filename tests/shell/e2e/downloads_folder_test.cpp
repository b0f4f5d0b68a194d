// The default receive folder of a window whose HOME may have no XDG user
// folders configured: the window comes up either way, and the folder in
// effect is "Quillbay" in the XDG download directory or in ~/Downloads.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/webdriver.hpp"
#include "e2e/window_environment.hpp"

namespace quillbay::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DownloadsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(environment.error(), "");
    // A new HOME: no Downloads folder and no user-dirs.dirs until a test writes one.
    std::filesystem::remove(environment.config_dir() / "user-dirs.dirs");
    std::filesystem::remove(environment.home() / "Downloads");
  }

  // Opens the window and waits for its main view ("main") or its start-up
  // card ([title, text]).
  void open() {
    auto started = WebDriverSession::start(environment, QUILLBAY_UNDER_TEST, {"--automation"});
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
    auto shown = session->wait_for(R"js(
      const card = document.querySelector('.startup-error');
      if (document.querySelector('.main-application')) return 'main';
      return card ? [card.querySelector('h1').textContent, card.querySelector('p').textContent] : null;)js",
                                   30s);
    ASSERT_TRUE(shown) << shown.error();
    view = *shown;
  }

  json receive_directory() {
    auto settled = session->execute_async(R"js(
      const [done] = arguments;
      window.__QUILLBAY_IPC__.invoke("get_receive_directory", {}).then(
        (value) => done({ value }), (error) => done({ error }));)js");
    EXPECT_TRUE(settled) << settled.error();
    return settled ? *settled : json();
  }

  WindowEnvironment environment;
  std::unique_ptr<WebDriverSession> session;
  json view;
};

TEST_F(DownloadsFolderTest, WithoutUserDirsTheWindowComesUpWithDownloadsInTheHomeFolder) {
  ASSERT_NO_FATAL_FAILURE(open());
  // This HOME has no identity, and the start-up card says just that.
  EXPECT_EQ(view, json({"Quillbay could not start",
                        "This device has no Quillbay identity: it has not been set up, "
                        "or it was removed from the account."}));
  EXPECT_EQ(receive_directory(), json({{"value", (environment.home() / "Downloads" / "Quillbay").string()}}));
  // The default folder is made by the first transfer that needs it, not at start-up.
  EXPECT_FALSE(std::filesystem::exists(environment.home() / "Downloads"));
}

TEST_F(DownloadsFolderTest, TheXdgDownloadDirectoryIsUsedWhenSet) {
  write_text_file(environment.config_dir() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(receive_directory(), json({{"value", (environment.home() / "Incoming" / "Quillbay").string()}}));
  EXPECT_FALSE(std::filesystem::exists(environment.home() / "Incoming"));
}

}  // namespace
}  // namespace quillbay::testing

// The main job as a user meets it: two windows, each its own device with its
// own profile and keyring, finding each other through the local cloud on the
// product's built-in endpoint, sending files through the page over WebRTC,
// and managing the account's devices. Every test checks what the windows
// show and what is on disk; a failing one leaves screenshots of both windows
// and the devices' logs under <build>/e2e-screenshots/.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "support/two_devices.hpp"

namespace quillbay::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The online list shows this when no other device is online. Tests wait for it after a removal and
// while the cloud is stopped.
constexpr const char* no_one_online = "No other Quillbay devices are currently online.";

// Keeps every transfer status the page shows, as "label|percent", in window.seen.
constexpr const char* record_transfer_statuses = R"js(
window.seen = [];
const record = () => {
  for (const status of document.querySelectorAll('.peer-transfer__status')) {
    const shown = Array.from(status.querySelectorAll('span'), (span) => span.textContent).join('|');
    if (window.seen[window.seen.length - 1] !== shown) window.seen.push(shown);
  }
};
new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
)js";

// Each test gets a fresh pair of devices whose windows are open and already see each other online.
// If a test fails, its evidence is saved before the devices are torn down.
class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    devices = std::make_unique<TwoDevices>();
    // An empty error means the cloud started and both devices were provisioned. Otherwise
    // TwoDevices holds the first problem it met.
    ASSERT_EQ(devices->error(), "");
    auto opened = devices->open_windows();
    ASSERT_TRUE(opened) << opened.error();
  }

  void TearDown() override {
    // devices is null when SetUp stopped before creating it. Evidence is taken before reset, while
    // the windows still exist.
    if (devices && HasFailure()) keep_evidence();
    devices.reset();
  }

  // Both windows, the whole display (dialogs included) and the devices' logs.
  void keep_evidence() {
    // One folder per test, named suite.test, under the build directory. Removing it first leaves
    // only this run's files.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder =
        fs::path(QUILLBAY_BINARY_DIR) / "e2e-screenshots" / (std::string(test->test_suite_name()) + "." + test->name());
    // Errors are ignored throughout, so collecting evidence can neither throw nor add failures of
    // its own.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
    devices->screenshots(folder);
    // import grabs the root window of the display that alpha's environment uses.
    alpha().environment().run({"import", "-window", "root", (folder / "display.png").string()});
    for (auto* device : {&alpha(), &beta()}) {
      for (const auto& entry : fs::directory_iterator(device->environment().home(), ignored)) {
        const std::string name = entry.path().filename().string();
        // Regular files in each home are copied with the device name as a prefix, so both devices'
        // logs sit side by side. Names starting with "run-" are skipped.
        if (entry.is_regular_file(ignored) && !name.starts_with("run-")) {
          fs::copy_file(entry.path(), folder / (device->name() + "-" + name), ignored);
        }
      }
    }
    std::fprintf(stderr, "screenshots and logs of the failed test: %s\n", folder.c_str());
  }

  DeviceWindow& alpha() { return devices->alpha; }
  DeviceWindow& beta() { return devices->beta; }

  // A file of `size` random bytes in `device`'s home.
  fs::path make_file(DeviceWindow& device, const std::string& name, std::uint64_t size) {
    // Files go under the device's outbox. Each call advances seed, so two files in one test get
    // different contents.
    const fs::path file = outbox(device) / name;
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(write_random_file(file, size, ++seed));
    return file;
  }

  // Polls until done holds. On a timeout the failure is recorded without ending the test, and an
  // empty object is returned. The caller's later lookups then yield null instead of throwing.
  static json wait(DeviceWindow& device, const std::string& what, const std::function<bool(const json&)>& done,
                   std::chrono::milliseconds timeout = 30s) {
    auto view = device.wait_for_view(what, done, timeout);
    EXPECT_TRUE(view) << view.error();
    return view ? *view : json::object();
  }

  // Alpha picks the files through the dialog, selects beta and presses Send.
  void send_to_beta(const std::vector<fs::path>& files) {
    auto picked = devices->pick_for_beta(files);
    ASSERT_TRUE(picked) << picked.error();
    // One file gives "Send File" and three give "Send 3 Files". The button must show that label
    // and be enabled before the press.
    const std::string label = files.size() == 1 ? "Send File" : "Send " + std::to_string(files.size()) + " Files";
    EXPECT_EQ((*alpha().view())["send"], json({{"label", label}, {"enabled", true}}));
    // Recorded just before pressing. The time-out test measures how long the send lasted from this
    // point.
    pressed_at = Clock::now();
    auto pressed = devices->press_send();
    ASSERT_TRUE(pressed) << pressed.error();
  }

  void wait_until_completed(std::chrono::milliseconds timeout) {
    auto sent = devices->wait_until_sent(timeout);
    EXPECT_TRUE(sent) << sent.error();
  }

  // The folder holds exactly these files, byte for byte, and nothing else.
  static void expect_copies(const fs::path& folder, const std::vector<fs::path>& originals) {
    // folder_entries sorts by name. Sorting the expected tuples, which begin with the name, gives
    // the same order, and any extra or partial file breaks equality.
    auto entries = folder_entries(folder);
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::tuple<std::string, std::uint64_t, std::string>> found, expected;
    for (const auto& entry : *entries) found.emplace_back(entry.name, entry.size, entry.sha256);
    for (const auto& original : originals) {
      expected.emplace_back(original.filename().string(), fs::file_size(original), *sha256_of_file(original));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << "in " << folder;
  }

  std::unique_ptr<TwoDevices> devices;
  std::uint64_t seed = 0;
  Clock::time_point pressed_at;  // of the last Send
};

TEST_F(MainJob, BothWindowsShowTheirOwnDeviceSignalingAndTheOtherDevice) {
  for (auto [device, peer] : {std::pair{&alpha(), &beta()}, std::pair{&beta(), &alpha()}}) {
    auto view = device->view();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["deviceName"], device->name());
    EXPECT_EQ((*view)["signaling"], "Connected");
    ASSERT_EQ((*view)["peers"].size(), 1u) << *view;
    const json entry = peer_named(*view, peer->name());
    EXPECT_EQ(entry["platform"], "Linux");
    EXPECT_EQ(entry["activity"], "Select device");
    EXPECT_EQ(entry["selected"], false);
    EXPECT_EQ((*view)["fileSummary"], "No files selected");
    EXPECT_EQ((*view)["send"], json({{"label", "Send 0 Files"}, {"enabled", false}}));
    // Its own key in its own keyring; start-up neither saved settings nor
    // made the default receive folder.
    EXPECT_EQ(device->has_stored_key(), true);
    EXPECT_FALSE(fs::exists(device->settings_file()));
    EXPECT_FALSE(fs::exists(device->default_receive_folder()));
  }
}

TEST_F(MainJob, TwoFilesPickedInTheDialogArriveIntactWithProgressOnBothSides) {
  // 256 MiB (256 << 20 bytes) makes the transfer last long enough for intermediate percentages to
  // appear; the second file is 100,000 bytes.
  const std::vector<fs::path> files = {make_file(alpha(), "large file.bin", 256ull << 20),
                                       make_file(alpha(), "notes.txt", 100'000)};
  // The status recorder is installed on both pages before Send, so no status shown during the
  // transfer is missed.
  for (auto* device : {&alpha(), &beta()}) ASSERT_TRUE(device->run(record_transfer_statuses));

  send_to_beta(files);
  wait_until_completed(180s);

  // On the way both buttons showed the percentage twice: in the label and beside it.
  for (auto [device, label] : {std::pair{&alpha(), "Sending"}, std::pair{&beta(), "Receiving"}}) {
    auto seen = device->run("return window.seen;");
    ASSERT_TRUE(seen) << seen.error();
    // "Sending 42%|42%" counts because the label and the percentage beside it agree, while
    // "Sending 42%|41%" does not.
    const std::regex on_the_way(std::string(label) + " ([0-9]+)%\\|([0-9]+)%");
    bool partway = false;
    for (const auto& shown : *seen) {
      std::smatch match;
      const std::string text = shown.get<std::string>();
      if (std::regex_match(text, match, on_the_way) && match[1] == match[2]) {
        // Only a value strictly between 0 and 100 proves progress was shown partway: 0% and 100%
        // alone do not.
        partway = partway || (std::stoi(match[1]) > 0 && std::stoi(match[1]) < 100);
      }
    }
    EXPECT_TRUE(partway) << device->name() << " showed " << *seen;
    EXPECT_EQ(seen->back(), "Completed") << device->name();
  }
  const json after = *alpha().view();
  EXPECT_EQ(after["fileSummary"], "No files selected");
  // The progress element's value stays at 100 on beta's button after completion.
  EXPECT_EQ(peer_named(after, "beta")["progress"], 100);
  expect_copies(beta().default_receive_folder(), files);
}

TEST_F(MainJob, AChangedReceiveFolderTakesTheNextFileAndOutlivesARestart) {
  // The chosen folder's name contains a space, so the path must survive typing into the dialog.
  const fs::path chosen = beta().environment().home() / "Received here";
  fs::create_directories(chosen);
  ASSERT_TRUE(beta().open_settings());
  EXPECT_EQ((*beta().view())["settings"]["folder"], beta().default_receive_folder().string());
  auto changed = beta().choose_receive_folder(chosen);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*beta().view())["settings"]["folder"], chosen.string());
  // Choosing a folder writes the settings file, which otherwise does not exist, and the file holds
  // only receiveDirectory.
  EXPECT_EQ(json::parse(read_file(beta().settings_file())), json({{"receiveDirectory", chosen.string()}}));
  ASSERT_TRUE(beta().close_settings());

  const std::vector<fs::path> files = {make_file(alpha(), "report.pdf", 20'000)};
  send_to_beta(files);
  wait_until_completed(60s);
  expect_copies(chosen, files);
  // The default folder is never created when files go elsewhere.
  EXPECT_FALSE(fs::exists(beta().default_receive_folder()));

  // Reopening beta reads the folder back from disk. The window first needs up to 60 s to see alpha
  // online again.
  beta().close();
  ASSERT_TRUE(beta().open());
  wait(
      beta(), "its main view again", [](const json& view) { return online_with(view, "alpha"); }, 60s);
  ASSERT_TRUE(beta().open_settings());
  EXPECT_EQ((*beta().view())["settings"]["folder"], chosen.string());
  EXPECT_EQ(json::parse(read_file(beta().settings_file())), json({{"receiveDirectory", chosen.string()}}));
}

TEST_F(MainJob, SettingsListRenameAndRemoveTheAccountsDevices) {
  ASSERT_TRUE(alpha().open_settings());
  // Waits until both rows are listed, since the list loads after the settings open.
  json view = wait(alpha(), "both devices", [](const json& v) { return v["settings"]["devices"].size() == 2; });
  for (const auto& row : view["settings"]["devices"]) {
    const bool current = row["name"] == "alpha";
    EXPECT_EQ(row["current"], current) << row;
    // Only the current device's row carries the tag, so the other row's tag is null.
    EXPECT_EQ(row["tag"], current ? json("Current device") : json(nullptr)) << row;
    EXPECT_EQ(row["platform"], "Linux") << row;
  }

  // Renamed with blanks around the name: the page sends it trimmed.
  const std::string beta_row = "//article[contains(@class,'managed-device')][.//strong[normalize-space(.)='beta']]";
  ASSERT_TRUE(alpha().click(beta_row + "//button[normalize-space(.)='Rename']"));
  // The blanks around the name are typed on purpose. The single PATCH below must carry the trimmed
  // name.
  ASSERT_TRUE(alpha().type("//input[contains(@class,'managed-device__name-input')]", "  Beta laptop  "));
  ASSERT_TRUE(alpha().click(button("Save")));
  // Both the settings row, out of edit mode, and the online list must show the new name.
  wait(alpha(), "the new name in the list and among the online devices", [](const json& v) {
    const auto& rows = v["settings"]["devices"];
    return std::any_of(rows.begin(), rows.end(),
                       [](const json& r) { return r["name"] == "Beta laptop" && !r["editing"]; }) &&
           !peer_named(v, "Beta laptop").is_null();
  });
  auto requests = devices->cloud().requests();
  ASSERT_TRUE(requests) << requests.error();
  json renames = json::array();
  // Only PATCH requests are kept. Exactly one must exist, to beta's device id with the trimmed
  // name in its body.
  for (const auto& request : (*requests)["requests"]) {
    if (request["method"] == "PATCH") renames.push_back({request["path"], request["body"]});
  }
  EXPECT_EQ(renames, json::array({{"/api/v1/devices/" + beta().device_id(), {{"name", "Beta laptop"}}}}));

  ASSERT_TRUE(alpha().click("//input[@aria-label='Select Beta laptop']"));
  wait(alpha(), "one device selected", [](const json& v) { return v["settings"]["selection"] == "1 selected"; });
  ASSERT_TRUE(alpha().click(button("Remove Selected")));
  Result<json> question = failure("no confirmation");
  // The page asks through a browser confirm dialog. WebDriver's alert text is polled up to 100
  // times at 100 ms, about 10 s, until it appears.
  for (int attempt = 0; attempt < 100 && !question; ++attempt) {
    question = alpha().session().command("GET", "/alert/text");
    if (!question) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(question, json("Remove the selected device?"));
  ASSERT_TRUE(alpha().session().command("POST", "/alert/accept"));

  // Alpha is left with only itself, the selection is cleared, and with beta gone nobody is online.
  wait(alpha(), "only itself left, and nobody online", [](const json& v) {
    return v["settings"]["devices"].size() == 1 && v["settings"]["devices"][0]["name"] == "alpha" &&
           v["settings"]["selection"] == "No devices selected" && v["listMessage"] == no_one_online;
  });
  // Beta is told it was removed, and both its identity file and its stored key are gone.
  wait(beta(), "the removed card",
       [](const json& v) { return v["view"] == "card" && v["title"] == "This device was removed"; });
  EXPECT_FALSE(fs::exists(beta().identity_file()));
  EXPECT_EQ(beta().has_stored_key(), false);

  beta().close();
  ASSERT_TRUE(beta().open());
  // Started again without an identity, beta shows the start-up error card instead of the main
  // view.
  view = wait(beta(), "the start-up error", [](const json& v) { return v["view"] == "card"; });
  EXPECT_EQ(view["title"], "Quillbay could not start");
  EXPECT_EQ(view["message"],
            "This device has no Quillbay identity: it has not been set up, or it was removed from the account.");
}

TEST_F(MainJob, LosingTheCloudEmptiesBothListsUntilItIsBack) {
  devices->cloud().stop();
  for (auto* device : {&alpha(), &beta()}) {
    wait(*device, "signaling lost and nobody online",
         [](const json& v) { return v["signaling"] != "Connected" && v["listMessage"] == no_one_online; });
  }
  // Each window must find its peer again within 60 s after the cloud is back.
  auto started = devices->cloud().start_again();
  ASSERT_TRUE(started) << started.error();
  for (auto [device, peer] : {std::pair{&alpha(), "beta"}, std::pair{&beta(), "alpha"}}) {
    wait(
        *device, std::string("signaling back with ") + peer, [&](const json& v) { return online_with(v, peer); }, 60s);
  }
}

TEST_F(MainJob, ADeviceThatNeverAnswersTimesOutAndTheFilesStaySelected) {
  // The relay drops "offer" messages, so beta never learns of the connection attempt and alpha can
  // only time out.
  ASSERT_TRUE(devices->cloud().set_switch({{"route", "relay"}, {"swallow", {"offer"}}}));
  send_to_beta({make_file(alpha(), "unsent.bin", 1000)});
  const json view = wait(
      alpha(), "the time-out and the send over",
      [](const json& v) { return !v["sendError"].is_null() && v["send"]["label"] != "Sending..."; }, 60s);
  // The failure must come no sooner than 15 s after the press.
  EXPECT_GE(Clock::now() - pressed_at, 15s);
  EXPECT_EQ(view["sendError"], "Timed out while connecting to the selected device.");
  // After the time-out the file stays selected, Send is enabled again, and beta's button is back
  // to "Select device".
  EXPECT_EQ(view["files"], json::array({"unsent.bin"}));
  EXPECT_EQ(view["send"], json({{"label", "Send File"}, {"enabled", true}}));
  EXPECT_EQ(peer_named(view, "beta")["activity"], "Select device");
  // Nothing arrived: a missing receive folder also yields an empty list.
  auto received = folder_entries(beta().default_receive_folder());
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->empty());
}

TEST_F(MainJob, AReceiveFolderRemovedOnDiskIsRefusedAndTheOldOneKept) {
  ASSERT_TRUE(beta().open_settings());
  const std::string before = (*beta().view())["settings"]["folder"];
  const fs::path doomed = beta().environment().home() / "Soon gone";
  fs::create_directories(doomed);
  // The hook deletes the folder after its path is typed but before it is confirmed, so the page
  // receives a folder that no longer exists.
  auto changed = beta().choose_receive_folder(doomed, [&] { fs::remove(doomed); });
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*beta().view())["settings"]["folder"], before);
  // The refused change wrote no settings file.
  EXPECT_FALSE(fs::exists(beta().settings_file()));

  // The native side kept the old folder too.
  ASSERT_TRUE(beta().close_settings());
  ASSERT_TRUE(beta().open_settings());
  EXPECT_EQ((*beta().view())["settings"]["folder"], before);
}

}  // namespace
}  // namespace quillbay::testing

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/app_harness.hpp"
#include "application/context.hpp"
#include "application/setup.hpp"
#include "runtime/runtime.hpp"

namespace quillbay::testing {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() { runtime.start(); }
  void TearDown() override { shell->forget_state(); }

  Runtime runtime{2};
  std::shared_ptr<RuntimeShell> shell = std::make_shared<RuntimeShell>(runtime.executor());
};

TEST_F(SetupTest, WithoutIdentityOrSettingsItStartsWithTheDefaultFolderAndCreatesNothing) {
  ASSERT_EQ(setup_application(shell), VoidResult{});

  auto context = shell->managed_state<ApplicationContext>();
  ASSERT_TRUE(context);
  EXPECT_EQ(read_receive_directory(*context->receive_directory), shell->root() / "Downloads" / "Quillbay");
  EXPECT_EQ(tree(shell->root()), std::vector<std::string>{});
  EXPECT_EQ(shell->store().calls(), 0);
  EXPECT_FALSE(context->signaling.running->load());
  EXPECT_EQ(get_device_identity(*context).value(), nullptr);
  {
    std::lock_guard lock(context->bridge.task_mutex);
    EXPECT_TRUE(context->bridge.task.has_value());
  }
  // Commands now reach the registered context.
  EXPECT_EQ(value_of(call(shell, "get_receive_directory")), (shell->root() / "Downloads" / "Quillbay").string());
}

TEST_F(SetupTest, AStoredFolderIsUsedAsItIsEvenWhenItIsGone) {
  write_text_file(shell->settings_file(), R"({"receiveDirectory": "/no/such/folder"})");
  shell->download_error = "no Downloads here";  // not needed with a stored folder
  ASSERT_EQ(setup_application(shell), VoidResult{});
  auto context = shell->managed_state<ApplicationContext>();
  ASSERT_TRUE(context);
  EXPECT_EQ(read_receive_directory(*context->receive_directory), std::filesystem::path("/no/such/folder"));
  EXPECT_FALSE(std::filesystem::exists("/no/such/folder"));
}

struct FailureCase {
  const char* name;
  void (*prepare)(RuntimeShell&);
  std::string (*expected)(const RuntimeShell&);
};

const FailureCase failure_cases[] = {
    {"settings member of the wrong type",
     [](RuntimeShell& s) { write_text_file(s.settings_file(), "{\n  \"receiveDirectory\": 5\n}"); },
     [](const RuntimeShell& s) {
       return "Could not parse Quillbay settings from " + s.settings_file().string() +
              ": invalid type: integer `5`, expected a string at line 2 column 23";
     }},
    {"identity file without its key",
     [](RuntimeShell& s) {
       store_new_identity(s, "device-1", "Laptop");
       s.store().reset();
     },
     [](const RuntimeShell&) {
       return std::string("The stored device identity is incomplete: the private key is missing from secure storage.");
     }},
    {"no Downloads folder", [](RuntimeShell& s) { s.download_error = "XDG_DOWNLOAD_DIR is not set"; },
     [](const RuntimeShell&) {
       return std::string("Could not resolve the Downloads directory: XDG_DOWNLOAD_DIR is not set");
     }},
};

TEST_F(SetupTest, AFailingStepEndsStartUpWithItsMessageAndRegistersNothing) {
  for (const auto& c : failure_cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<RuntimeShell>(runtime.executor());
    c.prepare(*fresh);
    auto result = setup_application(fresh);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected(*fresh));
    EXPECT_EQ(fresh->managed_state<ApplicationContext>(), nullptr);
    const auto answer = call(fresh, "get_signaling_state");
    EXPECT_EQ(answer.value.error(), fresh->missing_state_message("context", "get_signaling_state"));
  }
}

// The program's end tries once more the temporary files that failed
// transfers could not remove.
TEST_F(SetupTest, ItsEndRemovesTheLeftoverTemporaryFiles) {
  auto credentials = store_new_identity(*shell, "device-a", "Laptop");
  auto context = create_application_context(
      credentials, std::make_shared<ReceiveDirectoryCell>(shell->root() / "Downloads" / "Quillbay"));
  ASSERT_TRUE(context) << context.error();
  ASSERT_TRUE(shell->manage(*context));
  auto manager = get_peer_connection_manager(**context);
  ASSERT_TRUE(manager) << manager.error();
  const auto leftover = shell->root() / "Downloads" / "Quillbay" / ".a.bin.t1.part";
  write_text_file(leftover, "part");
  (*manager)->receiver().leftover_files()->add(leftover);

  end_application(*shell);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE((*manager)->receiver().leftover_files()->paths().empty());
}

}  // namespace
}  // namespace quillbay::testing

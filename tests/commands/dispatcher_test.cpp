/*
 * Tests how the command dispatcher routes an invocation by its name, checks arguments and reaches
 * the application context. Unknown names fall through to the shell, arguments are checked in the
 * order the command takes them before any body runs, commands that need the context fail until it
 * is registered, and synchronous commands answer before the dispatch returns. The fixture starts
 * the runtime in its constructor and clears the shell's state in TearDown. Most tests call start()
 * to register a context with no identity; the last two build a context with
 * create_application_context and hand it to shell->manage themselves.
 */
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

using nlohmann::json;

class DispatcherTest : public ::testing::Test {
 protected:
  // runtime is declared before shell, so it exists when the shell takes its executor; starting it
  // here means it runs before any test body.
  DispatcherTest() { runtime.start(); }
  void TearDown() override { shell->forget_state(); }

  // Started as the program starts without an identity.
  void start() { ASSERT_EQ(setup_application(shell), VoidResult{}); }

  Runtime runtime{2};
  std::shared_ptr<RuntimeShell> shell = std::make_shared<RuntimeShell>(runtime.executor());
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShellWhichAnswersNotFound) {
  start();
  // The near-misses are a missing letter, different case, an empty name and a trailing space, so a
  // name must match exactly to be dispatched.
  for (const char* name : {"get_online_device", "Get_Signaling_State", "", "get_signaling_state "}) {
    SCOPED_TRACE(name);
    // The callback fails the test if the dispatcher answers a name it should not know.
    Invocation invocation{name, json::object(), [](Result<std::string>) { ADD_FAILURE() << "answered"; }, shell};
    EXPECT_FALSE(dispatch_command(std::move(invocation)));
    // std::move only casts the invocation, and a refused dispatch leaves its fields readable.
    EXPECT_EQ(invocation.command, name);  // still the shell's
    EXPECT_EQ(call(shell, name).value.error(), "Command " + std::string(name) + " not found");
  }
}

// start() is not called here, so no context is registered.
TEST_F(DispatcherTest, BeforeTheContextIsRegisteredCommandsThatTakeItFail) {
  for (const char* name : {"get_signaling_state", "initialize_application", "get_managed_devices"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(shell, name).value.error(), shell->missing_state_message("context", name));
  }
  // Arguments are taken in their order: deviceId comes before context here.
  EXPECT_EQ(call(shell, "connect_to_peer").value.error(),
            "invalid args `deviceId` for command `connect_to_peer`: command connect_to_peer missing required key "
            "deviceId");
  EXPECT_EQ(call(shell, "connect_to_peer", {{"deviceId", "d"}}).value.error(),
            shell->missing_state_message("context", "connect_to_peer"));
  // This checks only that the message names the command and "context", not its exact wording.
  const std::string message = shell->missing_state_message("context", "get_online_devices");
  EXPECT_NE(message.find("get_online_devices"), std::string::npos);
  EXPECT_NE(message.find("context"), std::string::npos);
}

TEST_F(DispatcherTest, MissingOrMistypedArgumentsFailBeforeTheBodyRuns) {
  start();
  struct Case {
    const char* command;
    json arguments;
    std::string message;
  };
  // Each message names the argument and the command, then either the missing key or the type that
  // was found and the type that was expected. Null arguments count as a missing key, and a bad
  // array element fails the whole array.
  const Case cases[] = {
      {"set_receive_directory", json::object(),
       "invalid args `path` for command `set_receive_directory`: command set_receive_directory missing required key "
       "path"},
      {"set_receive_directory",
       {{"path", 5}},
       "invalid args `path` for command `set_receive_directory`: invalid type: integer `5`, expected a string"},
      {"send_file",
       {{"deviceId", 7}, {"filePath", "/f"}},
       "invalid args `deviceId` for command `send_file`: invalid type: integer `7`, expected a string"},
      {"send_file",
       {{"deviceId", "d"}},
       "invalid args `filePath` for command `send_file`: command send_file missing required key filePath"},
      {"connect_to_peer", nullptr,
       "invalid args `deviceId` for command `connect_to_peer`: command connect_to_peer missing required key deviceId"},
      {"disconnect_from_peer",
       {{"deviceId", {"d"}}},
       "invalid args `deviceId` for command `disconnect_from_peer`: invalid type: sequence, expected a string"},
      {"rename_managed_device",
       {{"deviceId", "d"}, {"name", nullptr}},
       "invalid args `name` for command `rename_managed_device`: invalid type: null, expected a string"},
      {"remove_managed_devices",
       {{"deviceIds", "d"}},
       "invalid args `deviceIds` for command `remove_managed_devices`: invalid type: string \"d\", expected a "
       "sequence"},
      {"remove_managed_devices",
       {{"deviceIds", json::array({"d", 1.5})}},
       "invalid args `deviceIds` for command `remove_managed_devices`: invalid type: floating point `1.5`, expected "
       "a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.arguments.dump()));
    EXPECT_EQ(call(shell, c.command, c.arguments).value.error(), c.message);
  }
  // No case wrote the settings file, so each failure came before set_receive_directory's body.
  EXPECT_FALSE(std::filesystem::exists(shell->settings_file()));
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeTheDispatcherReturns) {
  start();
  // After start(), the receive directory defaults to Downloads/Quillbay under the shell's root.
  const std::string folder = (shell->root() / "Downloads" / "Quillbay").string();
  struct Case {
    const char* command;
    Result<std::string> answer;
  };
  const Case cases[] = {
      {"get_signaling_state", "\"disconnected\""},
      {"get_online_devices", "[]"},
      {"get_receive_directory", json(folder).dump()},
      {"clear_revoked_runtime", "null"},
      {"initialize_application", failure(std::string(no_device_identity_message))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = call(shell, c.command);
    // before_return is true when the callback ran before the dispatch call returned.
    EXPECT_TRUE(answer.before_return);
    EXPECT_EQ(answer.value, c.answer);
  }
}

// Removal answers no_device_identity_message even for an empty list, so the identity check comes
// before the "at least one device" check seen in the devices tests.
TEST_F(DispatcherTest, WithoutAnIdentityTheAsynchronousCommandsAnswerTheEmptySlotMessages) {
  start();
  struct Case {
    const char* command;
    json arguments;
    std::string_view message;
  };
  const Case cases[] = {
      {"connect_to_peer", {{"deviceId", "d"}}, no_peer_connections_message},
      {"send_file", {{"deviceId", "d"}, {"filePath", "/f"}}, no_peer_connections_message},
      {"disconnect_from_peer", {{"deviceId", "d"}}, no_peer_connections_message},
      {"get_managed_devices", json::object(), no_device_management_message},
      {"rename_managed_device", {{"deviceId", "d"}, {"name", "n"}}, no_device_management_message},
      {"remove_managed_devices", {{"deviceIds", json::array()}}, no_device_identity_message},
      {"remove_managed_devices", {{"deviceIds", {"d"}}}, no_device_identity_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(shell, c.command, c.arguments).value.error(), c.message);
  }
  // None of the refused commands emitted an event.
  EXPECT_TRUE(shell->emitted().empty());
}

TEST_F(DispatcherTest, SetReceiveDirectoryValidatesSavesAndApplies) {
  start();
  const auto file = shell->root() / "a-file";
  write_text_file(file, "x");
  const struct {
    std::string path;
    const char* message;
  } refused[] = {
      {"", "A receive directory is required."},
      {(shell->root() / "missing").string(), "The selected receive directory does not exist."},
      {file.string(), "The selected receive location is not a directory."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(call(shell, "set_receive_directory", {{"path", r.path}}).value.error(), r.message);
  }
  // No refused path wrote settings.
  EXPECT_FALSE(std::filesystem::exists(shell->settings_file()));

  const auto chosen = shell->root() / "Inbox";
  std::filesystem::create_directory(chosen);
  const auto answer = call(shell, "set_receive_directory", {{"path", chosen.string()}});
  EXPECT_TRUE(answer.before_return);
  EXPECT_EQ(answer.value, std::string("null"));
  // The settings file holds only the receiveDirectory key.
  EXPECT_EQ(json::parse(read_text_file(shell->settings_file())), json({{"receiveDirectory", chosen.string()}}));
  EXPECT_EQ(value_of(call(shell, "get_receive_directory")), chosen.string());
}

TEST_F(DispatcherTest, AReceiveFolderThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  // The literal is split so that \xff does not take "b" as another hex digit. The byte 0xff is not
  // valid UTF-8.
  auto context = create_application_context(nullptr, std::make_shared<ReceiveDirectoryCell>("/tmp/in\xff"
                                                                                            "box"));
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(shell->manage(*context));
  // The invalid byte comes back as EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(call(shell, "get_receive_directory").value, std::string("\"/tmp/in\xef\xbf\xbd"
                                                                    "box\""));
}

// The context has an identity but no signaling session has started, so connecting fails while
// initialize_application still reports the stored identity.
TEST_F(DispatcherTest, WithAnIdentityButNoSignalingSessionConnectingCreatesNoConnection) {
  auto credentials = store_new_identity(*shell, "device-1", "Laptop");
  auto context = create_application_context(credentials, std::make_shared<ReceiveDirectoryCell>("/recv"));
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(shell->manage(*context));

  EXPECT_EQ(call(shell, "connect_to_peer", {{"deviceId", "device-2"}}).value.error(),
            "The signaling service is not running.");
  EXPECT_EQ(call(shell, "disconnect_from_peer", {{"deviceId", "device-2"}}).value.error(),
            "No connection to device-2 exists");
  EXPECT_EQ(call(shell, "send_file", {{"deviceId", "device-2"}, {"filePath", "/f"}}).value.error(),
            "No peer connection exists for device-2");
  EXPECT_EQ(value_of(call(shell, "initialize_application")),
            json::parse(R"({"identity":{"deviceId":"device-1","deviceKeyId":"key-device-1","deviceName":"Laptop",)"
                        R"("platform":"linux"}})"));
}

}  // namespace
}  // namespace quillbay::testing

#include "commands/dispatcher.hpp"

#include <utility>
#include <vector>

#include "application/context.hpp"
#include "commands/devices.hpp"
#include "events/bridge.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/task.hpp"
#include "settings/store.hpp"
#include "signaling/service.hpp"
#include "text/utf8.hpp"

namespace quillbay {

namespace {

// Takes the named arguments of one invocation; each failure is the full
// invocation failure.
class Arguments {
 public:
  explicit Arguments(const Invocation& invocation) : invocation_(invocation) {}

  Result<std::shared_ptr<ApplicationContext>> context() const {
    auto context = invocation_.shell->managed_state<ApplicationContext>();
    if (!context) return failure(invocation_.shell->missing_state_message("context", invocation_.command));
    return context;
  }

  Result<std::string> text(std::string_view key) const {
    auto value = member(key);
    if (!value) return failure(value.error());
    auto read = json::read_string(*value);
    if (!read) return failure(invalid(key, read.error().text()));
    return std::move(*read);
  }

  Result<std::vector<std::string>> texts(std::string_view key) const {
    auto value = member(key);
    if (!value) return failure(value.error());
    auto read = json::read_list(*value, json::read_string);
    if (!read) return failure(invalid(key, read.error().text()));
    return std::move(*read);
  }

 private:
  std::string invalid(std::string_view key, std::string_view reason) const {
    return invalid_args_message(key, invocation_.command, reason);
  }

  // The member as a value tree, so that a refusal has the reader's wording.
  Result<json::Value> member(std::string_view key) const {
    const auto& arguments = invocation_.arguments;
    const auto found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
      return failure(invalid(key, missing_key_reason(invocation_.command, key)));
    }
    auto parsed = json::parse(found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!parsed) return failure(invalid(key, parsed.error().text()));
    return std::move(*parsed);
  }

  const Invocation& invocation_;
};

Result<std::string> write_answer(const json::Ordered& value) { return json::write(value, json::Layout::compact); }

Result<std::string> null_answer(const VoidResult& result) {
  if (!result) return failure(result.error());
  return std::string("null");
}

template <class T, class Writer>
Result<std::string> page_answer(const Result<T>& result, Writer writer) {
  if (!result) return failure(result.error());
  std::string out;
  if (auto written = writer(out, *result); !written) return failure(written.error());
  return out;
}

// Synchronous commands.

Result<std::string> get_online_devices(const Invocation& invocation) {
  auto context = Arguments(invocation).context();
  if (!context) return failure(context.error());
  auto devices = read_online_devices((*context)->signaling);
  if (!devices) return failure(devices.error());
  return write_answer(to_json(*devices));
}

Result<std::string> get_signaling_state(const Invocation& invocation) {
  auto context = Arguments(invocation).context();
  if (!context) return failure(context.error());
  auto state = read_signaling_state((*context)->signaling);
  if (!state) return failure(state.error());
  return write_answer(json::Ordered(std::string(signaling_state_name(*state))));
}

Result<std::string> clear_revoked_runtime_command(const Invocation& invocation) {
  auto context = Arguments(invocation).context();
  if (!context) return failure(context.error());
  return null_answer(clear_revoked_runtime(**context));
}

Result<std::string> get_receive_directory(const Invocation& invocation) {
  auto context = Arguments(invocation).context();
  if (!context) return failure(context.error());
  auto folder = read_receive_directory(*(*context)->receive_directory);
  if (!folder) return failure(folder.error());
  return write_answer(json::Ordered(text::decode_utf8_lossy(folder->native())));
}

Result<std::string> set_receive_directory(const Invocation& invocation) {
  const Arguments arguments(invocation);
  auto context = arguments.context();
  if (!context) return failure(context.error());
  auto path = arguments.text("path");
  if (!path) return failure(path.error());
  return null_answer(save_receive_directory(*invocation.shell, *(*context)->receive_directory, *path));
}

Result<std::string> initialize_application(const Invocation& invocation) {
  auto context = Arguments(invocation).context();
  if (!context) return failure(context.error());
  auto identity = get_device_identity(**context);
  if (!identity) return failure(identity.error());
  if (!*identity) return failure(std::string(no_device_identity_message));
  json::Ordered answer = json::Ordered::object();
  answer["identity"] = to_json((*identity)->identity);
  return write_answer(answer);
}

// Asynchronous commands: each takes its arguments inside its own task.

boost::asio::awaitable<Result<std::string>> connect_to_peer(const Invocation& invocation) {
  const Arguments arguments(invocation);
  auto device_id = arguments.text("deviceId");
  if (!device_id) co_return failure(device_id.error());
  auto context = arguments.context();
  if (!context) co_return failure(context.error());
  auto result = co_await commands::connect_to_peer(std::move(*context), std::move(*device_id));
  co_return null_answer(result);
}

boost::asio::awaitable<Result<std::string>> send_file(const Invocation& invocation) {
  const Arguments arguments(invocation);
  auto context = arguments.context();
  if (!context) co_return failure(context.error());
  auto device_id = arguments.text("deviceId");
  if (!device_id) co_return failure(device_id.error());
  auto file_path = arguments.text("filePath");
  if (!file_path) co_return failure(file_path.error());
  auto transfer_id = co_await commands::send_file(std::move(*context), std::move(*device_id), std::move(*file_path));
  if (!transfer_id) co_return failure(transfer_id.error());
  co_return write_answer(json::Ordered(std::move(*transfer_id)));
}

boost::asio::awaitable<Result<std::string>> disconnect_from_peer(const Invocation& invocation) {
  const Arguments arguments(invocation);
  auto device_id = arguments.text("deviceId");
  if (!device_id) co_return failure(device_id.error());
  auto context = arguments.context();
  if (!context) co_return failure(context.error());
  auto result = co_await commands::disconnect_from_peer(std::move(*context), std::move(*device_id));
  co_return null_answer(result);
}

boost::asio::awaitable<Result<std::string>> get_managed_devices(const Invocation& invocation) {
  auto context = Arguments(invocation).context();
  if (!context) co_return failure(context.error());
  auto devices = co_await commands::get_managed_devices(std::move(*context));
  co_return page_answer(devices, [](std::string& out, const std::vector<ManagedDevice>& list) {
    return serialize_managed_device_list(out, list);
  });
}

boost::asio::awaitable<Result<std::string>> rename_managed_device(const Invocation& invocation) {
  const Arguments arguments(invocation);
  auto context = arguments.context();
  if (!context) co_return failure(context.error());
  auto device_id = arguments.text("deviceId");
  if (!device_id) co_return failure(device_id.error());
  auto name = arguments.text("name");
  if (!name) co_return failure(name.error());
  auto renamed = co_await commands::rename_managed_device(std::move(*context), std::move(*device_id), std::move(*name));
  co_return page_answer(renamed, [](std::string& out, const RenameDeviceResponse& response) {
    return serialize_rename_result(out, response);
  });
}

boost::asio::awaitable<Result<std::string>> remove_managed_devices(const Invocation& invocation) {
  const Arguments arguments(invocation);
  auto context = arguments.context();
  if (!context) co_return failure(context.error());
  auto device_ids = arguments.texts("deviceIds");
  if (!device_ids) co_return failure(device_ids.error());
  auto removed =
      co_await commands::remove_managed_devices(invocation.shell, std::move(*context), std::move(*device_ids));
  co_return page_answer(removed, [](std::string& out, const RemoveDevicesResponse& response) {
    return serialize_remove_result(out, response);
  });
}

using SyncCommand = Result<std::string> (*)(const Invocation&);
using AsyncCommand = boost::asio::awaitable<Result<std::string>> (*)(const Invocation&);

struct SyncEntry {
  std::string_view name;
  SyncCommand run;
};
struct AsyncEntry {
  std::string_view name;
  AsyncCommand run;
};

constexpr SyncEntry sync_commands[] = {
    {"get_online_devices", get_online_devices},
    {"get_signaling_state", get_signaling_state},
    {"clear_revoked_runtime", clear_revoked_runtime_command},
    {"get_receive_directory", get_receive_directory},
    {"set_receive_directory", set_receive_directory},
    {"initialize_application", initialize_application},
};

constexpr AsyncEntry async_commands[] = {
    {"connect_to_peer", connect_to_peer},
    {"send_file", send_file},
    {"disconnect_from_peer", disconnect_from_peer},
    {"get_managed_devices", get_managed_devices},
    {"rename_managed_device", rename_managed_device},
    {"remove_managed_devices", remove_managed_devices},
};

boost::asio::awaitable<void> run_async_command(AsyncCommand run, Invocation invocation) {
  auto answer = co_await run(invocation);
  invocation.answer(std::move(answer));
}

}  // namespace

bool dispatch_command(Invocation&& invocation) {
  for (const auto& entry : sync_commands) {
    if (entry.name == invocation.command) {
      Invocation taken = std::move(invocation);
      auto answer = entry.run(taken);
      taken.answer(std::move(answer));
      return true;
    }
  }
  for (const auto& entry : async_commands) {
    if (entry.name == invocation.command) {
      Invocation taken = std::move(invocation);
      auto executor = taken.shell->executor();
      spawn_task(executor, run_async_command(entry.run, std::move(taken)));
      return true;
    }
  }
  return false;
}

void handle_invocation(Invocation invocation) {
  if (dispatch_command(std::move(invocation))) return;
  invocation.answer(failure(command_not_found_message(invocation.command)));
}

std::string command_not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string invalid_args_message(std::string_view argument, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace quillbay

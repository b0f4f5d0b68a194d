#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/shell_handle.hpp"

namespace quillbay {

// Answers one invocation: the compact JSON text of the value, or the failure
// message. Called once, from whichever thread finishes the command.
using CommandAnswer = std::function<void(Result<std::string>)>;

// One page command as the shell delivers it.
struct Invocation {
  std::string command;
  nlohmann::json arguments;  // the object of named arguments
  CommandAnswer answer;
  std::shared_ptr<ShellHandle> shell;
};

// Runs a command of the page: a synchronous one is answered before this
// returns, an asynchronous one in a task of its own on the shell's runtime.
// Answers false, leaving `invocation` untouched, for a name it does not know.
bool dispatch_command(Invocation&& invocation);

// What the shell does with every invocation: dispatch it, and answer an
// unknown name with "Command {} not found".
void handle_invocation(Invocation invocation);

std::string command_not_found_message(std::string_view command);
std::string invalid_args_message(std::string_view argument, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

}  // namespace quillbay

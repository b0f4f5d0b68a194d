#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/dispatcher.hpp"
#include "platform/shell_handle.hpp"
#include "shell/permissions.hpp"

namespace quillbay {

// The page's channel to the native side: the name of the script-message
// handler, and the entry object that the shell installs at document start.
inline constexpr const char* message_handler_name = "quillbay";
inline constexpr std::string_view entry_object_name = "window.__QUILLBAY_IPC__";

// The document-start script that defines the frozen entry object: invoke,
// register, unregister and dispatch.
std::string_view entry_object_script();

// What the entry object posts: {command, arguments}.
struct PageMessage {
  std::string command;
  nlohmann::json arguments;  // an object
};
Result<PageMessage> read_page_message(std::string_view json_text);

// Local only for the page's own origin.
PageOrigin origin_of(std::string_view uri);

// The page's event subscriptions: event name → (event id, handler id of
// the page). Main thread only.
class EventListeners {
 public:
  // The new subscription's event id.
  std::uint64_t listen(std::string event, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint64_t event_id);
  // A new document has none.
  void clear();
  // The page handlers subscribed to `event`, in subscription order.
  std::vector<std::uint64_t> handlers(std::string_view event) const;

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::less<>> by_event_;
};

// A payload as JSON text safe to put into a script: ASCII only (U+2028,
// U+2029 and every other non-ASCII character escaped). Fails when a string
// is not UTF-8.
Result<std::string> script_safe_json(const nlohmann::ordered_json& payload);

// The script that hands one event to one page handler.
std::string event_delivery_script(std::uint64_t handler, std::string_view payload_json);

// One command of a shell facility: named arguments in, one answer out.
using FacilityCommand = std::function<void(const nlohmann::json& arguments, CommandAnswer answer)>;

struct Facility {
  std::string name;
  std::vector<std::pair<std::string, FacilityCommand>> commands;  // "open" → dialog.open
};

// The handler of every application command.
using InvokeHandler = std::function<void(Invocation)>;

// Runs each invocation of the page: the access check, then the facility
// command or the application's handler. Main thread only.
class CommandRouter {
 public:
  CommandRouter(std::shared_ptr<const AccessAuthority> authority, InvokeHandler application,
                std::shared_ptr<ShellHandle> shell);
  // Its own commands refer to it.
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  void add_facility(const Facility& facility);
  void route(PageMessage message, const Caller& caller, CommandAnswer answer);

  EventListeners& listeners() { return listeners_; }

 private:
  void listen(const nlohmann::json& arguments, const CommandAnswer& answer);
  void unlisten(const nlohmann::json& arguments, const CommandAnswer& answer);

  std::shared_ptr<const AccessAuthority> authority_;
  InvokeHandler application_;
  std::shared_ptr<ShellHandle> shell_;
  std::map<std::string, FacilityCommand, std::less<>> commands_;
  EventListeners listeners_;
};

// Reading the named arguments of a shell command; each failure is the whole
// invocation's message ("invalid args `{}` for command `{}`: {}").
class FacilityArguments {
 public:
  FacilityArguments(const nlohmann::json& arguments, std::string_view command)
      : arguments_(arguments), command_(command) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::uint64_t> number(std::string_view key) const;
  // A missing member or null gives `absent`.
  Result<bool> flag(std::string_view key, bool absent) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  template <class T, class Reader>
  Result<T> read(const nlohmann::json& member, std::string_view key, Reader reader) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  const nlohmann::json& arguments_;
  std::string command_;
};

}  // namespace quillbay

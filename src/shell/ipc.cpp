/*
 * Carries commands and events between the page's script and the native side. The entry script
 * posts {command, arguments} through the message handler, and read_page_message turns that text
 * into a PageMessage. CommandRouter::route checks access, then sends dotted names to registered
 * facility commands and other names to the application's handler. The router's own event facility
 * records subscriptions in EventListeners. Events go back to the page as scripts, built by
 * script_safe_json and event_delivery_script, that call the entry object's dispatch.
 * FacilityArguments reads facility arguments and reuses the strict JSON reader's wording for
 * refusals.
 */
#include "shell/ipc.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "shell/page_protocol.hpp"

namespace quillbay {

namespace {

// Captures the message handler before the page's own scripts run, so that
// nothing the page does later can redirect its commands.
constexpr std::string_view entry_script = R"js((() => {
  const channel = window.webkit.messageHandlers.quillbay;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  let nextId = 1;
  const reason = (error) => (error instanceof Error ? error.message : String(error));
  const entry = Object.freeze({
    invoke(command, args) {
      try {
        return post({ command, arguments: args ?? {} }).then(
          (answer) => answer,
          (error) => Promise.reject(reason(error)),
        );
      } catch (error) {
        return Promise.reject(reason(error));
      }
    },
    register(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregister(id) {
      callbacks.delete(id);
    },
    dispatch(id, payload) {
      const callback = callbacks.get(id);
      if (callback) callback(payload);
    },
  });
  Object.defineProperty(window, "__QUILLBAY_IPC__", {
    value: entry,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

}  // namespace

std::string_view entry_object_script() { return entry_script; }

Result<PageMessage> read_page_message(std::string_view json_text) {
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return failure("The page's message is not a JSON object.");
  const auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) return failure("The page's message names no command.");
  PageMessage message{command->get<std::string>(), nlohmann::json::object()};
  // A missing or null member leaves the empty object; any other value, even one that is not an
  // object, is taken as it is.
  if (const auto arguments = parsed.find("arguments"); arguments != parsed.end() && !arguments->is_null()) {
    message.arguments = std::move(*arguments);
  }
  return message;
}

PageOrigin origin_of(std::string_view uri) {
  if (!uri.starts_with(page_origin_text)) return PageOrigin::remote;
  const auto rest = uri.substr(page_origin_text.size());
  const bool ends = rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
  return ends ? PageOrigin::local : PageOrigin::remote;
}

std::uint64_t EventListeners::listen(std::string event, std::uint64_t handler) {
  // One counter serves every event, starting at 1, and clear() does not reset it, so ids are not
  // reused across documents.
  const std::uint64_t id = next_id_++;
  by_event_[std::move(event)].emplace_back(id, handler);
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t event_id) {
  const auto found = by_event_.find(event);
  if (found == by_event_.end()) return;
  // The id is only searched under the named event, so a right id with a wrong event name removes
  // nothing.
  std::erase_if(found->second, [&](const auto& entry) { return entry.first == event_id; });
  // Dropping empty lists keeps by_event_ to events that still have subscribers.
  if (found->second.empty()) by_event_.erase(found);
}

void EventListeners::clear() { by_event_.clear(); }

std::vector<std::uint64_t> EventListeners::handlers(std::string_view event) const {
  std::vector<std::uint64_t> out;
  if (const auto found = by_event_.find(event); found != by_event_.end()) {
    // Gives the page's handler ids, not the event ids that unlisten takes.
    for (const auto& [id, handler] : found->second) out.push_back(handler);
  }
  return out;
}

Result<std::string> script_safe_json(const nlohmann::ordered_json& payload) {
  try {
    return payload.dump(-1, ' ', true);
  } catch (const nlohmann::json::type_error&) {
    return failure("The event payload contains text that is not UTF-8.");
  }
}

std::string event_delivery_script(std::uint64_t handler, std::string_view payload_json) {
  // The payload is inserted verbatim, so it should be output of script_safe_json; handler 7 with
  // {"a":1} gives `window.__QUILLBAY_IPC__.dispatch(7, {"a":1});`.
  return std::string(entry_object_name) + ".dispatch(" + std::to_string(handler) + ", " + std::string(payload_json) +
         ");";
}

CommandRouter::CommandRouter(std::shared_ptr<const AccessAuthority> authority, InvokeHandler application,
                             std::shared_ptr<ShellHandle> shell)
    : authority_(std::move(authority)), application_(std::move(application)), shell_(std::move(shell)) {
  // The lambdas capture this. add_facility assigns, so a later facility named "event" with the
  // same command names would replace these entries.
  add_facility(
      Facility{"event",
               {{"listen", [this](const nlohmann::json& a, CommandAnswer answer) { listen(a, answer); }},
                {"unlisten", [this](const nlohmann::json& a, CommandAnswer answer) { unlisten(a, answer); }}}});
}

void CommandRouter::add_facility(const Facility& facility) {
  // Keys are "facility.command"; a repeated key overwrites the earlier command.
  for (const auto& [name, command] : facility.commands) commands_[facility.name + "." + name] = command;
}

void CommandRouter::route(PageMessage message, const Caller& caller, CommandAnswer answer) {
  // resolve runs only when checks asks for it. It gives nullopt both when a deny grant applies and
  // when no allow grant does, and either way the command is refused.
  if (authority_->checks(message.command, caller.origin) && !authority_->resolve(message.command, caller)) {
    answer(failure(command_not_allowed_message(message.command)));
    return;
  }
  // Names without a dot go to the application, together with the shell handle.
  if (!is_shell_command(message.command)) {
    application_(Invocation{std::move(message.command), std::move(message.arguments), std::move(answer), shell_});
    return;
  }
  const auto found = commands_.find(message.command);
  // A dotted name gets here only after passing the access check, so "not found" means a grant
  // exists for a command that no facility registered.
  if (found == commands_.end()) {
    answer(failure(command_not_found_message(message.command)));
    return;
  }
  // The answer callback moves into the command, which is then the only one able to reply.
  found->second(message.arguments, std::move(answer));
}

void CommandRouter::listen(const nlohmann::json& arguments, const CommandAnswer& answer) {
  const FacilityArguments read(arguments, "event.listen");
  auto event = read.text("event");
  if (!event) return answer(failure(event.error()));
  auto handler = read.number("handler");
  if (!handler) return answer(failure(handler.error()));
  // Answers are JSON text; the new event id goes back as a bare number, such as "3".
  answer(std::to_string(listeners_.listen(std::move(*event), *handler)));
}

void CommandRouter::unlisten(const nlohmann::json& arguments, const CommandAnswer& answer) {
  const FacilityArguments read(arguments, "event.unlisten");
  auto event = read.text("event");
  if (!event) return answer(failure(event.error()));
  auto event_id = read.number("eventId");
  if (!event_id) return answer(failure(event_id.error()));
  listeners_.unlisten(*event, *event_id);
  // Answers null even when nothing matched.
  answer(std::string("null"));
}

const nlohmann::json* FacilityArguments::find(std::string_view key) const {
  // Arguments that are not an object act as if every key were missing. arguments_ is a reference,
  // so this object must not outlive the JSON it reads.
  if (!arguments_.is_object()) return nullptr;
  const auto found = arguments_.find(key);
  return found == arguments_.end() ? nullptr : &*found;
}

std::string FacilityArguments::invalid(std::string_view key, std::string_view reason) const {
  return invalid_args_message(key, command_, reason);
}

namespace {

// The member as the strict reader's value, so that refusals have its wording.
Result<json::Value> as_value(const nlohmann::json& member) {
  // The member is dumped with invalid UTF-8 replaced by U+FFFD rather than thrown on, so any
  // member can be reparsed by the strict reader.
  auto parsed = json::parse(member.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!parsed) return failure(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace

template <class T, class Reader>
Result<T> FacilityArguments::read(const nlohmann::json& member, std::string_view key, Reader reader) const {
  auto value = as_value(member);
  if (!value) return failure(invalid(key, value.error()));
  auto read = reader(*value);
  // Both kinds of failure go through invalid(), so each one becomes the whole invocation's
  // message, with the key and the command.
  if (!read) return failure(invalid(key, read.error().text()));
  return std::move(*read);
}

Result<std::string> FacilityArguments::text(std::string_view key) const {
  const auto* member = find(key);
  if (member == nullptr) return failure(invalid(key, missing_key_reason(command_, key)));
  return read<std::string>(*member, key, json::read_string);
}

Result<std::uint64_t> FacilityArguments::number(std::string_view key) const {
  const auto* member = find(key);
  if (member == nullptr) return failure(invalid(key, missing_key_reason(command_, key)));
  return read<std::uint64_t>(*member, key, json::read_u64);
}

Result<bool> FacilityArguments::flag(std::string_view key, bool absent) const {
  const auto* member = find(key);
  // Only flag treats an explicit null like a missing member; text and number hand a null on to
  // their readers.
  if (member == nullptr || member->is_null()) return absent;
  return read<bool>(*member, key, json::read_bool);
}

}  // namespace quillbay

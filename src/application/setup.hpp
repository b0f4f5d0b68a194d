#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/built_in.hpp"
#include "platform/shell_handle.hpp"

namespace quillbay {

// The name of the receive folder inside Downloads when none is stored.
inline constexpr const char* default_receive_folder_name = "Quillbay";

// The setup hook: loads the identity and the settings, builds the
// application context, starts the event bridge and, with an identity, the
// signaling service, then registers the context with the shell. The first
// failing step ends it with that step's message.
VoidResult setup_application(std::shared_ptr<ShellHandle> shell);
// The same against other endpoints (tests aim at a local cloud).
VoidResult setup_application(std::shared_ptr<ShellHandle> shell, const Endpoints& endpoints);

// What the program does once its window's event loop has ended (it installs
// no exit handler): the temporary files of failed transfers that could not
// be removed then are tried a last time.
void end_application(ShellHandle& shell);

// The text with which the shell reports a failed setup hook before the
// program ends.
std::string setup_failure_text(std::string_view message);

}  // namespace quillbay

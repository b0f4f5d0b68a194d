#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell_handle.hpp"
#include "shell/context.hpp"
#include "shell/ipc.hpp"

namespace quillbay {

// Called once on the main thread when the event loop is ready; a failure
// ends the program.
using SetupHook = std::function<VoidResult(std::shared_ptr<ShellHandle>)>;

// Told each moment of start-up once: "window mapped", "page loaded",
// "first command answered".
using StartupObserver = std::function<void(std::string_view milestone)>;

// The window shell over GTK 3 and WebKitGTK: one window showing the embedded
// page under its policy, the page's commands through the access check, and
// events to the page.
class ShellBuilder {
 public:
  ShellBuilder& facility(Facility facility);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  // Lets WebKitWebDriver drive the window. Only the test executable asks.
  ShellBuilder& allow_automation();
  ShellBuilder& observe_startup(StartupObserver observer);

  // Opens the main window and runs the event loop until it ends. Fails when
  // no display can be opened. A failing setup hook ends the program with
  // "Failed to setup app: error encountered during setup hook: {}".
  VoidResult run(GeneratedContext context);

 private:
  std::vector<Facility> facilities_;
  SetupHook setup_;
  InvokeHandler invoke_;
  bool automation_ = false;
  StartupObserver observer_;
};

// The native-dialog facility: "open" chooses files or one folder. Its other
// commands exist only in the permission sets.
Facility native_dialog_facility();

}  // namespace quillbay

#pragma once

#include <functional>

#include "shell/assets.hpp"
#include "shell/ipc.hpp"
#include "shell/webkit/shell.hpp"

namespace quillbay {

// The program: builds the shell with the native-dialog facility, the setup
// hook and the command dispatcher, builds the generated context on a thread
// with an 8 MiB stack, and runs the shell until its window closes.
void run();

// What the test executable varies. The product passes none of it.
struct RunOptions {
  const EmbeddedAssetTable* page = nullptr;  // the product's page when null
  InvokeHandler invoke;                      // handle_invocation when empty
  bool automation = false;
  // Runs on the context-creation thread before the context is built; what
  // it throws ends that thread abnormally.
  std::function<void()> context_fault;
  StartupObserver observer;
};
void run(RunOptions options);

}  // namespace quillbay

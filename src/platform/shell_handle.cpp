#include "platform/shell_handle.hpp"

#include "runtime/runtime.hpp"

namespace quillbay {

boost::asio::any_io_executor ShellHandle::executor() {
  // Left running at exit on purpose: tasks may still hold work on it.
  static Runtime* const runtime = [] {
    auto* created = new Runtime();
    created->start();
    return created;
  }();
  return runtime->executor();
}

std::string ShellHandle::missing_state_message(std::string_view argument, std::string_view command) const {
  return "The application is not ready yet: no state is registered for the `" + std::string(argument) +
         "` argument of command " + std::string(command) + ".";
}

bool ShellHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(managed_mutex_);
  return managed_.emplace(type, std::move(state)).second;
}

void ShellHandle::forget_managed_state() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;  // released after the lock
  std::lock_guard lock(managed_mutex_);
  dropped.swap(managed_);
}

std::shared_ptr<void> ShellHandle::managed_erased(std::type_index type) const {
  std::lock_guard lock(managed_mutex_);
  auto found = managed_.find(type);
  return found == managed_.end() ? nullptr : found->second;
}

}  // namespace quillbay

#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/credential_store.hpp"

namespace quillbay {

// What the native core needs of the window shell: per-user folders, page
// events, the credential store, its asynchronous runtime and the state it
// manages for commands. One handle per device, so that two devices can live
// in one process.
class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  // Each fails with the shell's own error text.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  virtual Result<std::filesystem::path> download_dir() const = 0;
  // Delivers a named event with a JSON payload to the page.
  virtual VoidResult emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  virtual CredentialStore& credential_store() = 0;

  // The runtime on which commands and services run as tasks. By default one
  // runtime for the whole process (a worker per hardware thread), started on
  // first use and never stopped.
  virtual boost::asio::any_io_executor executor();

  // Managed state: at most one object of each type. A second registration of
  // a type keeps the first object and answers false.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::move(state));
  }
  // The registered object of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> managed_state() const {
    return std::static_pointer_cast<T>(managed_erased(typeid(T)));
  }
  // The failure of a command whose argument needs state that has not been
  // registered yet.
  virtual std::string missing_state_message(std::string_view argument, std::string_view command) const;

 protected:
  // Drops every registered object (for shells that are torn down in tests:
  // the event bridge's task holds the shell, which holds the state).
  void forget_managed_state();

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> managed_erased(std::type_index type) const;

  mutable std::mutex managed_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace quillbay

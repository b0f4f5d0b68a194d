#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace quillbay::testing {

// While it lives, a process that runs as root runs as the user `nobody`
// (glibc changes the effective ids of every thread), so that file
// permissions bind it as they bind any user: a read-only folder then
// refuses the removal of its files. `tree` is handed to that user first.
// Does nothing for a process that is not root.
class UnprivilegedUser {
 public:
  explicit UnprivilegedUser(const std::filesystem::path& tree) : active_(::geteuid() == 0) {
    if (!active_) {
      return;
    }
    std::error_code ignored;
    ::lchown(tree.c_str(), nobody, nobody);
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      ::lchown(it->path().c_str(), nobody, nobody);
    }
    active_ = ::setegid(nobody) == 0 && ::seteuid(nobody) == 0;
  }
  ~UnprivilegedUser() {
    if (active_) {
      (void)::seteuid(0);
      (void)::setegid(0);
    }
  }
  UnprivilegedUser(const UnprivilegedUser&) = delete;
  UnprivilegedUser& operator=(const UnprivilegedUser&) = delete;

 private:
  static constexpr uid_t nobody = 65534;
  bool active_;
};

}  // namespace quillbay::testing

#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

namespace quillbay {

namespace {

Result<std::filesystem::path> under(const gchar* base, const char* what) {
  if (!base || !*base) return failure(std::string("the user's ") + what + " folder is unknown");
  std::filesystem::path path(base);
  if (!path.is_absolute()) return failure(std::string("the user's ") + what + " folder is not an absolute path");
  return path / application_identifier;
}

bool usable(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

// The home folder of this user in the password database, or "".
std::string passwd_home_dir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found && found->pw_dir ? std::string(found->pw_dir) : std::string();
  }
}

std::string_view or_empty(const char* text) { return text ? std::string_view(text) : std::string_view(); }

}  // namespace

Result<std::filesystem::path> linux_app_data_dir() { return under(g_get_user_data_dir(), "data"); }

Result<std::filesystem::path> linux_app_config_dir() { return under(g_get_user_config_dir(), "configuration"); }

Result<std::filesystem::path> resolve_download_dir(std::string_view xdg_download_dir, std::string_view home_variable,
                                                   std::string_view passwd_home) {
  if (usable(xdg_download_dir)) return std::filesystem::path(xdg_download_dir);
  for (std::string_view home : {home_variable, passwd_home}) {
    if (usable(home)) return std::filesystem::path(home) / "Downloads";
  }
  return failure("the user's Downloads folder is unknown (no XDG download directory is set)");
}

Result<std::filesystem::path> linux_download_dir() {
  const std::string_view xdg = or_empty(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  const std::string_view home = or_empty(std::getenv("HOME"));
  // The password database only where nothing else tells.
  const std::string passwd = usable(xdg) || usable(home) ? std::string() : passwd_home_dir();
  return resolve_download_dir(xdg, home, passwd);
}

}  // namespace quillbay

#include "platform/folders.hpp"

#include <glib.h>

namespace quillbay {

namespace {

Result<std::filesystem::path> under(const gchar* base, const char* what) {
  if (!base || !*base) return failure(std::string("the user's ") + what + " folder is unknown");
  std::filesystem::path path(base);
  if (!path.is_absolute()) return failure(std::string("the user's ") + what + " folder is not an absolute path");
  return path / application_identifier;
}

}  // namespace

Result<std::filesystem::path> linux_app_data_dir() { return under(g_get_user_data_dir(), "data"); }

Result<std::filesystem::path> linux_app_config_dir() { return under(g_get_user_config_dir(), "configuration"); }

Result<std::filesystem::path> linux_download_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return failure("the user's Downloads folder is unknown (no XDG download directory is set)");
  return std::filesystem::path(dir);
}

}  // namespace quillbay

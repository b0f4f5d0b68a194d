#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quillbay {

// The application identifier, which also names the per-user folders.
inline constexpr const char* application_identifier = "com.quillbay";

// $XDG_DATA_HOME/com.quillbay (default ~/.local/share/com.quillbay).
Result<std::filesystem::path> linux_app_data_dir();
// $XDG_CONFIG_HOME/com.quillbay (default ~/.config/com.quillbay).
Result<std::filesystem::path> linux_app_config_dir();
// The user's Downloads folder, by resolve_download_dir from the XDG download
// directory, $HOME and the password database.
Result<std::filesystem::path> linux_download_dir();

// The Downloads folder: the XDG download directory when one is set, used as
// it is even where it names the home folder itself (which is how a user
// turns the folder off, and what xdg-user-dir answers then); otherwise
// "Downloads" in the home folder, which is `home_variable` or, where that is
// unset, `passwd_home`. Empty or relative values count as unset. Fails only
// when no home folder is known either.
Result<std::filesystem::path> resolve_download_dir(std::string_view xdg_download_dir, std::string_view home_variable,
                                                   std::string_view passwd_home);

}  // namespace quillbay

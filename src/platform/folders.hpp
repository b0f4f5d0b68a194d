#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace quillbay {

// The application identifier, which also names the per-user folders.
inline constexpr const char* application_identifier = "com.quillbay";

// $XDG_DATA_HOME/com.quillbay (default ~/.local/share/com.quillbay).
Result<std::filesystem::path> linux_app_data_dir();
// $XDG_CONFIG_HOME/com.quillbay (default ~/.config/com.quillbay).
Result<std::filesystem::path> linux_app_config_dir();
// The user's XDG Downloads folder; fails when none is configured.
Result<std::filesystem::path> linux_download_dir();

}  // namespace quillbay

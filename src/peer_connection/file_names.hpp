#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillbay {

// Used when an offered name yields nothing usable.
inline constexpr std::string_view DEFAULT_RECEIVED_FILE_NAME = "received-file";

// Longest file name (in bytes) that the file system takes.
inline constexpr std::size_t max_file_name_bytes = 255;

// Turns a name offered by a peer into one plain file name: the last
// component of the name read as a Windows path, with reserved, control and
// direction-changing characters (text::is_bidi_control) replaced by "_",
// white space trimmed and trailing dots removed.
// Never empty.
std::string sanitize_file_name(std::string_view offered);

// Replaces each character that a file name may not hold (the ones
// sanitize_file_name replaces) with "_".
std::string replace_reserved_characters(std::string_view text);

// The on-disk name for a sanitized name: numbered n > 0 gives "stem (n).ext"
// ("stem (n)" without an extension). A name too long for the file system is
// shortened at a character boundary, keeping its number and extension.
std::string destination_file_name(std::string_view name, std::uint64_t number);

// ".{name}.{id}.part", with the id's reserved characters replaced and the
// parts shortened when the whole would be too long for the file system.
std::string temporary_file_name(std::string_view name, std::string_view transfer_id);

}  // namespace quillbay

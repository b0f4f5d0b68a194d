#pragma once

#include "shell/assets.hpp"

namespace quillbay {

// tests/shell/page, generated at build time like the product's page.
const EmbeddedAssetTable& fixture_page_table();

}  // namespace quillbay

#pragma once

#include <string>
#include <string_view>

namespace quillbay {

// Compiled into the program at build time (see cmake/tls.cmake).
std::string_view embedded_root_certificates();  // PEM text of every trusted root
std::string_view built_in_api_base_url();
std::string_view built_in_signaling_url();

// Where the program's clients connect, and what they trust beyond the
// embedded roots. A default-made record holds the built-in constants, which
// the application uses; tests aim at a local cloud on a free port.
struct Endpoints {
  std::string api_base_url = std::string(built_in_api_base_url());
  std::string signaling_url = std::string(built_in_signaling_url());
  std::string extra_root_certificates;  // PEM text, possibly empty
};

inline Endpoints built_in_endpoints() { return Endpoints{}; }

}  // namespace quillbay

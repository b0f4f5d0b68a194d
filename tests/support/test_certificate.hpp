#pragma once

#include <string>
#include <vector>

namespace quillbay::testing {

// A file of the build's development certificates (certs/<file>).
inline std::string cert_path(const std::string& file) { return std::string(QUILLBAY_BINARY_DIR) + "/certs/" + file; }

struct TlsIdentity {
  std::string certificate;  // PEM
  std::string key;          // PEM
};

// A server certificate made now by the build's development CA, for a new
// P-256 key, with `common_name` as its subject and `alt_names` (such as
// "DNS:localhost" or "IP:127.0.0.1") as its subjectAltName; none at all
// when the list is empty.
TlsIdentity issue_test_certificate(const std::string& common_name, const std::vector<std::string>& alt_names);

}  // namespace quillbay::testing

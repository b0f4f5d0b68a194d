#pragma once

#include <cstdint>
#include <vector>

namespace quillbay::testing {

// Whether TCP_NODELAY is set, for each TCP socket of this process that is
// connected to 127.0.0.1:`port` (the client ends of connections to a server
// on that port, whichever process the server runs in).
std::vector<bool> no_delay_of_connections_to(std::uint16_t port);

}  // namespace quillbay::testing

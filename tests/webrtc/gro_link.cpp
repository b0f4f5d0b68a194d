#include "webrtc/gro_link.hpp"

namespace quillbay::testing {

const bool gro_override_linked = QB_GRO_OVERRIDE_LINKED;

}  // namespace quillbay::testing

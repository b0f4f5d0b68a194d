#pragma once

namespace quillbay::testing {

// Whether this test program was linked so that libnice's reads of its
// sockets come to the GRO receiver (the normal link, as the product's) or
// not (the exclude-libs link). Set by the build, not found out at run time,
// so that a link that stops exporting the override fails the tests that
// rely on it instead of turning them into skips.
extern const bool gro_override_linked;

}  // namespace quillbay::testing

// A remote description against the rules of the SDP reader: the syntax
// check passes whatever the full reader takes; what it takes names a data
// section that is really one (application, SCTP, not refused), usable ICE
// credentials and fingerprints of the size their hash makes; an answer
// written for it reads back with the same sections, mids and data section;
// and every refusal is one line of text, however the input looks.

#include <algorithm>

#include "fuzz/support/fuzz.hpp"
#include "webrtc/sdp/sdp.hpp"

namespace quillbay::fuzz {
namespace {

using webrtc_detail::DtlsSetup;
using webrtc_detail::SdpSummary;

bool ice_text(std::string_view text) {
  return !text.empty() && text.size() <= 256 && std::ranges::all_of(text, [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
  });
}

std::size_t digest_size(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

void check_summary(std::string_view text, const SdpSummary& sdp) {
  FUZZ_CHECK(sdp.data_section < sdp.sections.size(), printable(text));
  const auto& data = sdp.sections[sdp.data_section];
  std::string proto = data.proto;
  std::ranges::transform(proto, proto.begin(), [](unsigned char c) { return std::tolower(c); });
  FUZZ_CHECK(data.media == "application" && !data.rejected && proto.find("sctp") != std::string::npos, printable(text));
  // The first such section is the data section.
  for (std::size_t i = 0; i < sdp.data_section; ++i) {
    const auto& s = sdp.sections[i];
    std::string p = s.proto;
    std::ranges::transform(p, p.begin(), [](unsigned char c) { return std::tolower(c); });
    FUZZ_CHECK(s.media != "application" || s.rejected || p.find("sctp") == std::string::npos, printable(text));
  }
  FUZZ_CHECK(ice_text(sdp.ice_ufrag) && ice_text(sdp.ice_pwd), printable(text));
  FUZZ_CHECK(!sdp.fingerprints.empty(), printable(text));
  for (const auto& fingerprint : sdp.fingerprints) {
    FUZZ_CHECK(fingerprint.digest.size() == digest_size(fingerprint.algorithm) && !fingerprint.digest.empty(),
               fingerprint.algorithm << " in " << printable(text));
  }
  for (const auto& candidate : sdp.candidates) {
    FUZZ_CHECK(candidate.starts_with("candidate:"), printable(candidate));
  }
}

// Our answer to the description, as create_answer writes it.
void check_answer(std::string_view text, const SdpSummary& offer) {
  webrtc_detail::LocalSdp local;
  local.offer = false;
  local.session_id = 1;
  local.ice_ufrag = "abcd";
  local.ice_pwd = "0123456789abcdefghijkl";
  local.fingerprint = "sha-256 " + webrtc_detail::format_fingerprint(std::vector<std::uint8_t>(32, 0xAB));
  local.setup = DtlsSetup::active;
  local.sections = offer.sections;
  local.data_section = offer.data_section;
  const std::string written = webrtc_detail::write_sdp(local);
  const auto answer = webrtc_detail::read_sdp(written);
  // A section the offer names with text we cannot write back may fail here;
  // then it is refused with a message, never taken wrongly.
  if (!answer) {
    FUZZ_CHECK(one_line(answer.error()), printable(answer.error()));
    return;
  }
  FUZZ_CHECK(answer->data_section == offer.data_section, printable(text) << " -> " << printable(written));
  FUZZ_CHECK(answer->sections.size() == offer.sections.size(), printable(written));
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    FUZZ_CHECK(answer->sections[i].mid == offer.sections[i].mid || offer.sections[i].mid.empty(), printable(written));
    FUZZ_CHECK(answer->sections[i].rejected == (i != offer.data_section), printable(written));
  }
  FUZZ_CHECK(answer->setup == DtlsSetup::active && answer->ice_ufrag == "abcd", printable(written));
  FUZZ_CHECK(answer->max_message_size == webrtc_detail::local_max_message_size, printable(written));
}

}  // namespace

QB_FUZZ_TARGET(text) {
  const auto checked = webrtc_detail::check_sdp(text);
  const auto read = webrtc_detail::read_sdp(text);
  if (!checked) {
    FUZZ_CHECK(!read, "the reader took what the check refused: " << printable(text));
    FUZZ_CHECK(one_line(checked.error()), printable(checked.error()));
  }
  if (!read) {
    FUZZ_CHECK(one_line(read.error()) && !read.error().empty(), printable(read.error()));
    return;
  }
  check_summary(text, *read);
  check_answer(text, *read);
}

}  // namespace quillbay::fuzz

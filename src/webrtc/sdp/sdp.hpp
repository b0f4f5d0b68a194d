#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillbay::webrtc_detail {

inline constexpr std::uint16_t default_sctp_port = 5000;
// What we accept in one message, and say so in our descriptions.
inline constexpr std::uint64_t local_max_message_size = 262144;
// A peer that names no maximum takes this much (RFC 8841).
inline constexpr std::uint64_t default_max_message_size = 65536;

enum class DtlsSetup { actpass, active, passive };

struct Fingerprint {
  std::string algorithm;  // lower case, as in "sha-256"
  std::vector<std::uint8_t> digest;
  bool operator==(const Fingerprint&) const = default;
};

// "AB:CD:..." of `digest`.
std::string format_fingerprint(const std::vector<std::uint8_t>& digest);

// One media section of a description.
struct SdpSection {
  std::string media;  // "application", "audio", ...
  std::string proto;
  std::string formats;    // the m-line's formats, as given
  std::string mid;        // "" when it has none
  bool rejected = false;  // port 0
};

// What a connection needs of a description, read from its SDP text.
struct SdpSummary {
  std::vector<SdpSection> sections;
  std::size_t data_section = 0;  // index of the data-channel section
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  std::vector<Fingerprint> fingerprints;
  DtlsSetup setup = DtlsSetup::actpass;
  std::uint16_t sctp_port = default_sctp_port;
  std::uint64_t max_message_size = default_max_message_size;  // 0: no limit named
  std::vector<std::string> candidates;                        // "candidate:..." lines of the data section
  bool end_of_candidates = false;
};

// Reads SDP text as browsers and we write it; fails with what is wrong.
// Unknown lines and attributes are skipped.
Result<SdpSummary> read_sdp(std::string_view text);
// Only that the text is well-formed SDP with a media section.
VoidResult check_sdp(std::string_view text);

// Our own description of a data-only session. An answer has one section
// for each of the offer's; only the data section is accepted.
struct LocalSdp {
  bool offer = true;
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  DtlsSetup setup = DtlsSetup::actpass;
  std::vector<SdpSection> sections;  // an offer's single section when empty
  std::size_t data_section = 0;
};

std::string write_sdp(const LocalSdp& sdp);

// One candidate line (RFC 8839), with or without its "a=" prefix.
struct CandidateLine {
  std::string foundation;
  unsigned component = 1;
  std::string transport;  // "udp" or "tcp"
  std::uint32_t priority = 0;
  std::string address;  // an IP address, or a name (mDNS)
  std::uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::optional<std::string> tcp_type;  // active, passive, so

  bool operator==(const CandidateLine&) const = default;
};

Result<CandidateLine> read_candidate(std::string_view line);

}  // namespace quillbay::webrtc_detail

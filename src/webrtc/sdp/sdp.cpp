/*
 * Reads peer SDP text into what a data-channel connection needs, writes the local description, and
 * reads single ICE candidate lines. parse splits the text into lines, turns each m-line into a
 * Section and sends each a-line to the latest section or, before the first m-line, to the
 * session-level Attributes. read_sdp then takes the first open application section whose proto
 * names SCTP, and for ICE credentials, fingerprints and setup falls back to session-level values
 * where the section has none. check_sdp runs the same parse and drops the result, and write_sdp
 * refuses every section but the data one with port 0. Peer text reaches error messages only
 * through quoted.
 */
#include "webrtc/sdp/sdp.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "text/encoding.hpp"

namespace quillbay::webrtc_detail {
namespace {

// parse rejects anything longer before scanning a single line, which bounds the work done on peer
// text.
constexpr std::size_t max_sdp_size = 256 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only the space character separates words, so a run of spaces yields no empty words ("a  b "
// gives "a" and "b") and a tab stays inside a word. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) {
      break;
    }
    const auto end = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  // The digit check turns away signs, spaces and empty text before from_chars runs; from_chars
  // then fails on values too large for T, so "70000" read as uint16_t gives nothing.
  if (text.empty() || !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A copy of outside text that is safe to put in a one-line message.
std::string quoted(std::string_view text) {
  // Control characters and DEL become '?', and anything past 200 characters is cut and marked with
  // "...".
  constexpr std::size_t quoted_limit = 200;
  std::string out = "\"";
  for (unsigned char c : text.substr(0, quoted_limit)) {
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  return out + (text.size() > quoted_limit ? "...\"" : "\"");
}

bool ice_chars(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

// Compares exactly, so the caller lowers the name first.
std::optional<std::size_t> digest_size(std::string_view algorithm) {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 5> sizes = {
      {{"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}}};
  for (const auto& [name, size] : sizes) {
    if (name == algorithm) {
      return size;
    }
  }
  return std::nullopt;
}

// "sha-256 AB:CD:..."; nothing for a hash we do not know.
Result<std::optional<Fingerprint>> read_fingerprint(std::string_view value) {
  const auto fields = words(value);
  if (fields.size() != 2) {
    return failure("bad fingerprint attribute " + quoted(value));
  }
  Fingerprint fingerprint{lower(fields[0]), {}};
  const auto size = digest_size(fingerprint.algorithm);
  if (!size) {
    // An unknown hash is not an error: the line is skipped, and the caller records that one was
    // seen.
    return std::optional<Fingerprint>();
  }
  const std::string_view hex = fields[1];
  // Two hex digits per byte and a colon between bytes: sha-256's 32 bytes take 32 * 3 - 1 = 95
  // characters.
  if (hex.size() != *size * 3 - 1) {
    return failure("bad fingerprint attribute " + quoted(value));
  }
  // With the length 3n - 1, the last pair starts at 3n - 3, so hex[i + 1] is always in range; the
  // colon check is skipped only after that last pair.
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    const int high = text::hex_digit_value(hex[i]);
    const int low = text::hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) {
      return failure("bad fingerprint attribute " + quoted(value));
    }
    fingerprint.digest.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return std::optional<Fingerprint>(std::move(fingerprint));
}

// The attributes that may stand at session level or in a section.
struct Attributes {
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<Fingerprint> fingerprints;
  // Lets read_sdp tell "no fingerprint" apart from "only fingerprints of hashes it cannot check".
  bool unknown_fingerprint = false;
  std::optional<DtlsSetup> setup;
};

struct Section {
  SdpSection described;
  Attributes attributes;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint16_t> sctpmap_port;
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// Names it does not know succeed untouched. A repeated ice-ufrag or ice-pwd replaces the earlier
// one, while fingerprints pile up.
VoidResult read_shared_attribute(std::string_view name, std::string_view value, Attributes& into) {
  if (name == "ice-ufrag" || name == "ice-pwd") {
    // Both must be 1 to 256 characters of letters, digits, '+' and '/'.
    if (value.empty() || value.size() > 256 || !ice_chars(value)) {
      return failure("bad " + std::string(name) + " attribute " + quoted(value));
    }
    (name == "ice-ufrag" ? into.ice_ufrag : into.ice_pwd) = std::string(value);
  } else if (name == "fingerprint") {
    auto fingerprint = read_fingerprint(value);
    if (!fingerprint) {
      return failure(fingerprint.error());
    }
    if (*fingerprint) {
      into.fingerprints.push_back(std::move(**fingerprint));
    } else {
      into.unknown_fingerprint = true;
    }
  } else if (name == "setup") {
    if (value == "actpass") {
      into.setup = DtlsSetup::actpass;
    } else if (value == "active") {
      into.setup = DtlsSetup::active;
    } else if (value == "passive") {
      into.setup = DtlsSetup::passive;
    } else {
      return failure("unsupported setup attribute " + quoted(value));
    }
  }
  return {};
}

// Reads "media port proto formats...", where the port may carry a "/count" suffix that is dropped
// before the number is read.
Result<Section> read_media_line(std::string_view value) {
  const auto fields = words(value);
  if (fields.size() < 4) {
    return failure("bad media line " + quoted(value));
  }
  std::string_view port_text = fields[1];
  if (const auto slash = port_text.find('/'); slash != std::string_view::npos) {
    port_text = port_text.substr(0, slash);
  }
  const auto port = number<std::uint16_t>(port_text);
  if (!port) {
    return failure("bad media line " + quoted(value));
  }
  Section section;
  section.described.media = std::string(fields[0]);
  section.described.proto = std::string(fields[2]);
  // Valid because words returns views into `value`; the formats keep their inner spacing, and only
  // trailing spaces are trimmed.
  const auto formats_at = static_cast<std::size_t>(fields[3].data() - value.data());
  section.described.formats = std::string(value.substr(formats_at));
  while (!section.described.formats.empty() && section.described.formats.back() == ' ') {
    section.described.formats.pop_back();
  }
  // Port 0 marks the section as refused; is_data_section passes it over.
  section.described.rejected = *port == 0;
  return section;
}

VoidResult read_section_attribute(std::string_view name, std::string_view value, Section& section) {
  if (name == "mid") {
    section.described.mid = std::string(value);
  } else if (name == "sctp-port") {
    // A bad number here fails the whole description, unlike a bad sctpmap port below, which just
    // leaves it unset.
    section.sctp_port = number<std::uint16_t>(value);
    if (!section.sctp_port) {
      return failure("bad sctp-port attribute " + quoted(value));
    }
  } else if (name == "sctpmap") {
    // Older browsers: "a=sctpmap:5000 webrtc-datachannel 1024".
    const auto fields = words(value);
    if (!fields.empty()) {
      section.sctpmap_port = number<std::uint16_t>(fields[0]);
    }
  } else if (name == "max-message-size") {
    section.max_message_size = number<std::uint64_t>(value);
    if (!section.max_message_size) {
      return failure("bad max-message-size attribute " + quoted(value));
    }
  } else if (name == "candidate") {
    // The "candidate:" prefix is put back so the line can go to read_candidate as it is; it is not
    // checked here.
    section.candidates.push_back("candidate:" + std::string(value));
  } else if (name == "end-of-candidates") {
    section.end_of_candidates = true;
  } else {
    // Whatever is not section-only goes to the shared reader, so ICE credentials, fingerprints and
    // setup may stand in either place.
    return read_shared_attribute(name, value, section.attributes);
  }
  return {};
}

bool is_data_section(const SdpSection& section) {
  // The proto is matched without regard to case, so "UDP/DTLS/SCTP" and "DTLS/SCTP" both count.
  return section.media == "application" && !section.rejected && lower(section.proto).find("sctp") != std::string::npos;
}

}  // namespace

// Upper-case hex pairs joined by colons: {0xAB, 0x0C} gives "AB:0C", and an empty digest gives "".
std::string format_fingerprint(const std::vector<std::uint8_t>& digest) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t byte : digest) {
    if (!out.empty()) {
      out.push_back(':');
    }
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
  }
  return out;
}

namespace {

struct ParsedSdp {
  Attributes session;
  std::vector<Section> sections;
  bool ice_lite = false;
};

Result<ParsedSdp> parse(std::string_view text) {
  if (text.size() > max_sdp_size) {
    return failure("SDP text is too long");
  }
  if (!text.starts_with("v=")) {
    return failure("SDP text does not start with a version line");
  }
  ParsedSdp parsed;
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    // On the last line without a newline this passes the end by one, which just ends the loop.
    at = end + 1;
    ++line_number;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Blank lines, including a lone "\r", are skipped, and line numbers in errors still count
    // them.
    if (line.empty()) {
      continue;
    }
    // Any non-blank line must be "x=..."; lines of types other than m and a pass this check and
    // are then ignored.
    if (line.size() < 2 || line[1] != '=') {
      return failure("SDP line " + std::to_string(line_number) + " is malformed: " + quoted(line));
    }
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      auto section = read_media_line(value);
      if (!section) {
        return failure(section.error());
      }
      parsed.sections.push_back(std::move(*section));
      continue;
    }
    if (line[0] != 'a') {
      continue;
    }
    // With no colon the whole value is the name and the argument is empty, as in
    // "a=end-of-candidates".
    const auto colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view argument = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    VoidResult read;
    // ice-lite counts for the whole session wherever it stands.
    if (name == "ice-lite") {
      parsed.ice_lite = true;
    } else if (!parsed.sections.empty()) {
      read = read_section_attribute(name, argument, parsed.sections.back());
    } else {
      read = read_shared_attribute(name, argument, parsed.session);
    }
    if (!read) {
      return failure(read.error());
    }
  }
  if (parsed.sections.empty()) {
    return failure("SDP text has no media section");
  }
  return parsed;
}

}  // namespace

VoidResult check_sdp(std::string_view text) {
  if (auto parsed = parse(text); !parsed) {
    return failure(parsed.error());
  }
  return {};
}

Result<SdpSummary> read_sdp(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    return failure(parsed.error());
  }
  const Attributes& session = parsed->session;
  const auto& sections = parsed->sections;
  // Only the first data section is used; any later ones are only listed in the summary.
  const auto data = std::ranges::find_if(sections, [](const Section& s) { return is_data_section(s.described); });
  if (data == sections.end()) {
    return failure("SDP text has no data channel section");
  }

  SdpSummary summary;
  for (const auto& section : sections) {
    summary.sections.push_back(section.described);
  }
  summary.data_section = static_cast<std::size_t>(data - sections.begin());
  summary.ice_lite = parsed->ice_lite;
  const Attributes& own = data->attributes;
  // The user fragment and the password fall back one by one, so a section may give one and the
  // session the other.
  const auto ufrag = own.ice_ufrag ? own.ice_ufrag : session.ice_ufrag;
  const auto pwd = own.ice_pwd ? own.ice_pwd : session.ice_pwd;
  if (!ufrag || !pwd) {
    return failure("SDP text has no ICE user fragment and password for its data channel section");
  }
  summary.ice_ufrag = *ufrag;
  summary.ice_pwd = *pwd;
  // The section's fingerprints replace the session's as a whole; the two lists are never merged.
  summary.fingerprints = !own.fingerprints.empty() ? own.fingerprints : session.fingerprints;
  if (summary.fingerprints.empty()) {
    return failure(own.unknown_fingerprint || session.unknown_fingerprint
                       ? "SDP text has no DTLS fingerprint of a supported hash"
                       : "SDP text has no DTLS fingerprint");
  }
  summary.setup = own.setup.value_or(session.setup.value_or(DtlsSetup::actpass));
  // Port order: sctp-port, then the first word of sctpmap, then formats when they are nothing but
  // a number such as "5000"; failing all three, the summary keeps default_sctp_port.
  if (data->sctp_port) {
    summary.sctp_port = *data->sctp_port;
  } else if (data->sctpmap_port) {
    summary.sctp_port = *data->sctpmap_port;
  } else if (auto port = number<std::uint16_t>(data->described.formats)) {
    summary.sctp_port = *port;
  }
  // Only an absent attribute takes the default; an explicit 0 is kept, which the summary reads as
  // no limit.
  summary.max_message_size = data->max_message_size.value_or(default_max_message_size);
  summary.candidates = data->candidates;
  summary.end_of_candidates = data->end_of_candidates;
  return summary;
}

std::string write_sdp(const LocalSdp& sdp) {
  std::vector<SdpSection> sections = sdp.sections;
  std::size_t data_section = sdp.data_section;
  // With no sections, the description has one data section with mid "0"; otherwise data_section
  // must index into the given sections.
  if (sections.empty()) {
    sections.push_back({"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "0", false});
    data_section = 0;
  }
  const SdpSection& data = sections[data_section];
  std::string out;
  out += "v=0\r\n";
  out += "o=- " + std::to_string(sdp.session_id) + " 2 IN IP4 127.0.0.1\r\n";
  out += "s=-\r\n";
  out += "t=0 0\r\n";
  // Only the data section is bundled, since every other section is refused.
  out += "a=group:BUNDLE " + data.mid + "\r\n";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SdpSection& section = sections[i];
    if (i != data_section) {
      // Not ours to accept: every other section of an offer is refused.
      out += "m=" + section.media + " 0 " + section.proto + " " + section.formats + "\r\n";
      out += "c=IN IP4 0.0.0.0\r\n";
      if (!section.mid.empty()) {
        out += "a=mid:" + section.mid + "\r\n";
      }
      continue;
    }
    out += "m=application 9 " + section.proto + " webrtc-datachannel\r\n";
    out += "c=IN IP4 0.0.0.0\r\n";
    out += "a=ice-ufrag:" + sdp.ice_ufrag + "\r\n";
    out += "a=ice-pwd:" + sdp.ice_pwd + "\r\n";
    out += "a=ice-options:trickle\r\n";
    out += "a=fingerprint:" + sdp.fingerprint + "\r\n";
    out += std::string("a=setup:") +
           (sdp.setup == DtlsSetup::actpass  ? "actpass"
            : sdp.setup == DtlsSetup::active ? "active"
                                             : "passive") +
           "\r\n";
    out += "a=mid:" + section.mid + "\r\n";
    out += "a=sctp-port:" + std::to_string(default_sctp_port) + "\r\n";
    out += "a=max-message-size:" + std::to_string(local_max_message_size) + "\r\n";
  }
  return out;
}

// The fields must come as foundation, component, transport, priority, address, port, "typ" and
// type, and then key/value pairs; for example "candidate:1 1 udp 2122260223 <address> 54321 typ
// host".
Result<CandidateLine> read_candidate(std::string_view line) {
  const std::string_view given = line;
  auto invalid = [&](std::string_view why) {
    std::string message = "could not parse ICE candidate " + quoted(given);
    if (!why.empty()) {
      message += ": " + std::string(why);
    }
    return failure(std::move(message));
  };
  if (line.starts_with("a=")) {
    line.remove_prefix(2);
  }
  if (!line.starts_with("candidate:")) {
    return invalid("");
  }
  // Drops the ten characters of "candidate:".
  line.remove_prefix(10);
  const auto fields = words(line);
  if (fields.size() < 8 || fields[6] != "typ") {
    return invalid("");
  }
  CandidateLine candidate;
  candidate.foundation = std::string(fields[0]);
  if (candidate.foundation.empty() || candidate.foundation.size() > 32 || !ice_chars(candidate.foundation)) {
    return invalid("bad foundation");
  }
  const auto component = number<unsigned>(fields[1]);
  // Component IDs run from 1 to 256.
  if (!component || *component == 0 || *component > 256) {
    return invalid("bad component");
  }
  candidate.component = *component;
  candidate.transport = lower(fields[2]);
  if (candidate.transport != "udp" && candidate.transport != "tcp") {
    return invalid("unsupported transport");
  }
  const auto priority = number<std::uint32_t>(fields[3]);
  if (!priority) {
    return invalid("bad priority");
  }
  candidate.priority = *priority;
  candidate.address = std::string(fields[4]);
  // An address made only of letters, digits, '-', '.' and '_' (dotted IPv4 and mDNS names alike)
  // passes as it is; anything else must parse as IPv6, and the parsed bytes are thrown away.
  const bool name = std::ranges::all_of(
      candidate.address, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
  unsigned char binary[16];
  if (candidate.address.empty() || (!name && inet_pton(AF_INET6, candidate.address.c_str(), binary) != 1)) {
    return invalid("bad address");
  }
  const auto port = number<std::uint16_t>(fields[5]);
  if (!port) {
    return invalid("bad port");
  }
  candidate.port = *port;
  candidate.type = std::string(fields[7]);
  if (candidate.type != "host" && candidate.type != "srflx" && candidate.type != "prflx" && candidate.type != "relay") {
    return invalid("unknown candidate type");
  }
  // Extensions come in key/value pairs, so an odd count means one key has no value.
  if ((fields.size() - 8) % 2 != 0) {
    return invalid("an extension attribute has no value");
  }
  // Keys it does not know are skipped, and raddr is taken unchecked.
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    const std::string_view key = fields[i];
    const std::string_view value = fields[i + 1];
    if (key == "raddr") {
      candidate.related_address = std::string(value);
    } else if (key == "rport") {
      candidate.related_port = number<std::uint16_t>(value);
      if (!candidate.related_port) {
        return invalid("bad rport");
      }
    } else if (key == "tcptype") {
      if (value != "active" && value != "passive" && value != "so") {
        return invalid("bad tcptype");
      }
      candidate.tcp_type = std::string(value);
    }
  }
  // TCP candidates must say how they connect; UDP ones may carry a tcptype, which is kept.
  if (candidate.transport == "tcp" && !candidate.tcp_type) {
    return invalid("a TCP candidate needs a tcptype");
  }
  return candidate;
}

}  // namespace quillbay::webrtc_detail

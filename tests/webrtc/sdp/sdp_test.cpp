#include <usrsctp.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "webrtc/sctp/crc32c.hpp"
#include "webrtc/sdp/sdp.hpp"

namespace quillbay::testing {
namespace {

using namespace webrtc_detail;

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const std::string sample_fingerprint =
    "sha-256 4B:0D:21:6E:D6:72:EB:5A:47:98:D4:D6:7A:0D:86:30:58:5B:8F:E7:4D:2C:95:0F:37:E3:E1:6D:C1:E0:F3:71";

// A browser's data-only offer, as Chromium writes one.
const std::string browser_offer = crlf(
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 network-id 1\n"
    "a=ice-ufrag:uOeP\n"
    "a=ice-pwd:qrYu0mnpZRRDHLzdcnNHnzmc\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:" +
    sample_fingerprint +
    "\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n");

TEST(SdpReader, ReadsWhatBrowsersAndWeWrite) {
  struct Case {
    const char* what;
    std::string text;
    std::string ufrag;
    DtlsSetup setup;
    std::string mid;
    std::size_t data_section;
    std::uint16_t sctp_port;
    std::uint64_t max_message_size;
    std::size_t candidates;
  };
  const std::string ours =
      write_sdp({true, 42, "abcd", "0123456789abcdefghijkl", sample_fingerprint, DtlsSetup::actpass, {}, 0});
  const std::vector<Case> cases = {
      {"browser offer", browser_offer, "uOeP", DtlsSetup::actpass, "0", 0, 5000, 262144, 1},
      {"ours", ours, "abcd", DtlsSetup::actpass, "0", 0, 5000, local_max_message_size, 0},
      {"line feeds only, session-level ICE and fingerprint, no size",
       "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-ufrag:sess\na=ice-pwd:sessionpasswordsessionpw\n"
       "a=fingerprint:SHA-256 " +
           sample_fingerprint.substr(8) +
           "\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:data\na=setup:active\n",
       "sess", DtlsSetup::active, "data", 0, 5000, default_max_message_size, 0},
      {"older browsers' sctpmap",
       crlf("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 DTLS/SCTP 5001\na=ice-ufrag:abcd\n"
            "a=ice-pwd:0123456789abcdefghijkl\na=fingerprint:" +
            sample_fingerprint +
            "\na=setup:passive\n"
            "a=mid:sctp\na=sctpmap:5001 webrtc-datachannel 1024\n"),
       "abcd", DtlsSetup::passive, "sctp", 0, 5001, default_max_message_size, 0},
      {"audio before data",
       crlf("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\n"
            "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
            "a=fingerprint:" +
            sample_fingerprint + "\na=mid:d\na=max-message-size:0\na=end-of-candidates\n"),
       "abcd", DtlsSetup::actpass, "d", 1, 5000, 0, 0},
  };
  for (const auto& c : cases) {
    auto read = read_sdp(c.text);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error();
    EXPECT_EQ(read->ice_ufrag, c.ufrag) << c.what;
    EXPECT_EQ(read->setup, c.setup) << c.what;
    EXPECT_EQ(read->data_section, c.data_section) << c.what;
    EXPECT_EQ(read->sections[read->data_section].mid, c.mid) << c.what;
    EXPECT_EQ(read->sctp_port, c.sctp_port) << c.what;
    EXPECT_EQ(read->max_message_size, c.max_message_size) << c.what;
    EXPECT_EQ(read->candidates.size(), c.candidates) << c.what;
    ASSERT_EQ(read->fingerprints.size(), 1u) << c.what;
    EXPECT_EQ(read->fingerprints[0].algorithm, "sha-256") << c.what;
    EXPECT_EQ("sha-256 " + format_fingerprint(read->fingerprints[0].digest), sample_fingerprint) << c.what;
    EXPECT_TRUE(check_sdp(c.text).has_value()) << c.what;
  }
}

TEST(SdpReader, RefusesWhatAConnectionCannotUse) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n";
  const std::string fingerprint = "a=fingerprint:" + sample_fingerprint + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a part of the message
    bool well_formed;   // passes check_sdp
  };
  const std::vector<Case> cases = {
      {"empty", "", "version line", false},
      {"not SDP", "hello", "version line", false},
      {"no media", "v=0\r\n", "no media section", false},
      {"malformed line", head + "garbage\r\n" + data, "line 5 is malformed", false},
      {"short media line", head + "m=application 9\r\n", "bad media line", false},
      {"media port", head + "m=application x UDP/DTLS/SCTP webrtc-datachannel\r\n", "bad media line", false},
      {"audio only", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + ice + fingerprint, "no data channel", true},
      {"data refused", head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + ice + fingerprint,
       "no data channel", true},
      {"no ICE credentials", head + data + fingerprint, "ICE user fragment", true},
      {"no fingerprint", head + data + ice, "no DTLS fingerprint", true},
      {"unknown hash only", head + data + ice + "a=fingerprint:md5 01:02\r\n", "supported hash", true},
      {"short digest", head + data + ice + "a=fingerprint:sha-256 01:02\r\n", "bad fingerprint", false},
      {"not hex",
       head + data + ice + "a=fingerprint:" + sample_fingerprint.substr(0, sample_fingerprint.size() - 2) + "ZZ\r\n",
       "bad fingerprint", false},
      {"setup", head + data + ice + fingerprint + "a=setup:holdconn\r\n", "setup", false},
      {"sctp port", head + data + ice + fingerprint + "a=sctp-port:70000\r\n", "sctp-port", false},
      {"message size", head + data + ice + fingerprint + "a=max-message-size:-1\r\n", "max-message-size", false},
      {"ufrag characters", head + data + "a=ice-ufrag:a b\r\n", "ice-ufrag", false},
      {"too long", head + data + std::string(300 * 1024, 'x'), "too long", false},
  };
  for (const auto& c : cases) {
    auto read = read_sdp(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
    EXPECT_EQ(check_sdp(c.text).has_value(), c.well_formed) << c.what;
  }
}

TEST(SdpWriter, AnswerAcceptsOnlyTheDataSection) {
  auto offer =
      read_sdp(crlf("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\na=mid:a\n"
                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=ice-ufrag:abcd\n"
                    "a=ice-pwd:0123456789abcdefghijkl\na=fingerprint:" +
                    sample_fingerprint + "\na=mid:d\n"));
  ASSERT_TRUE(offer.has_value()) << offer.error();
  const std::string answer = write_sdp({false, 7, "wxyz", "zyxwvutsrqponmlkjihgfe", sample_fingerprint,
                                        DtlsSetup::active, offer->sections, offer->data_section});
  EXPECT_NE(answer.find("a=group:BUNDLE d\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n"), std::string::npos)
      << answer;
  auto read = read_sdp(answer);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->data_section, 1u);
  EXPECT_TRUE(read->sections[0].rejected);
  EXPECT_EQ(read->sections[1].mid, "d");
  EXPECT_EQ(read->setup, DtlsSetup::active);
  EXPECT_EQ(read->ice_ufrag, "wxyz");
  EXPECT_EQ(read->max_message_size, local_max_message_size);
}

TEST(CandidateReader, ReadsCandidateLines) {
  struct Case {
    std::string line;
    std::string transport, address, type;
    std::uint16_t port;
    std::optional<std::string> related, tcp_type;
  };
  const std::vector<Case> cases = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "udp", "127.0.0.1", "host", 40000, {}, {}},
      {"a=candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport 61665 generation 0 "
       "ufrag uOeP network-cost 999",
       "udp",
       "203.0.113.7",
       "srflx",
       61665,
       "10.0.0.2",
       {}},
      {"candidate:2 1 TCP 1015021823 ::1 9 typ host tcptype active", "tcp", "::1", "host", 9, {}, "active"},
      {"candidate:3 1 udp 16777215 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0",
       "udp",
       "198.51.100.1",
       "relay",
       3478,
       "0.0.0.0",
       {}},
      {"candidate:4 1 udp 1 0e1b7f3c-7a.local 5000 typ host", "udp", "0e1b7f3c-7a.local", "host", 5000, {}, {}},
  };
  for (const auto& c : cases) {
    auto read = read_candidate(c.line);
    ASSERT_TRUE(read.has_value()) << c.line << ": " << read.error();
    EXPECT_EQ(read->transport, c.transport) << c.line;
    EXPECT_EQ(read->address, c.address) << c.line;
    EXPECT_EQ(read->type, c.type) << c.line;
    EXPECT_EQ(read->port, c.port) << c.line;
    EXPECT_EQ(read->related_address, c.related) << c.line;
    EXPECT_EQ(read->tcp_type, c.tcp_type) << c.line;
  }
}

TEST(CandidateReader, RefusesMalformedLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"hello world", ""},
      {"1 1 udp 1 127.0.0.1 9 typ host", ""},
      {"candidate:1 1 udp 1 127.0.0.1", ""},
      {"candidate:1 1 udp 1 127.0.0.1 9 type host", ""},
      {"candidate:1 0 udp 1 127.0.0.1 9 typ host", "bad component"},
      {"candidate:1 1 sctp 1 127.0.0.1 9 typ host", "unsupported transport"},
      {"candidate:1 1 udp high 127.0.0.1 9 typ host", "bad priority"},
      {"candidate:1 1 udp 1 127.0.0.1 70000 typ host", "bad port"},
      {"candidate:1 1 udp 1 127.0.0.1:9 9 typ host", "bad address"},
      {"candidate:1 1 udp 1 127.0.0.1 9 typ local", "unknown candidate type"},
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host generation", "has no value"},
      {"candidate:1 1 tcp 1 127.0.0.1 9 typ host", "tcptype"},
      {"candidate:1 1 udp 1 127.0.0.1 9 typ srflx raddr 10.0.0.1 rport x", "bad rport"},
      {"candidate:" + std::string(40, 'f') + " 1 udp 1 127.0.0.1 9 typ host", "bad foundation"},
  };
  for (const auto& [line, why] : cases) {
    auto read = read_candidate(line);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_TRUE(read.error().starts_with("could not parse ICE candidate ")) << read.error();
    EXPECT_NE(read.error().find(why), std::string::npos) << read.error();
  }
  // Outside text stays on one line in the message.
  auto read = read_candidate("candidate:1\n[peer-connection] forged line");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().find('\n'), std::string::npos) << read.error();
}

TEST(SctpChecksum, MatchesTheStandardAndUsrsctp) {
  const std::string digits = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(digits.data());
  EXPECT_EQ(sctp_checksum(bytes, digits.size()), 0xE3069283u);  // RFC 3720, B.4
  EXPECT_EQ(sctp_checksum_portable(bytes, digits.size()), 0xE3069283u);
  std::mt19937 random(7);
  for (std::size_t size : {12u, 13u, 100u, 1163u, 1200u}) {
    std::vector<std::uint8_t> packet(size);
    for (auto& byte : packet) {
      byte = static_cast<std::uint8_t>(random());
    }
    EXPECT_EQ(sctp_checksum(packet.data(), size), sctp_checksum_portable(packet.data(), size)) << size;
    // What usrsctp itself would put in the checksum field, byte for byte.
    const std::uint32_t theirs = usrsctp_crc32c(packet.data(), size);
    const std::uint32_t ours = sctp_checksum(packet.data(), size);
    EXPECT_EQ(std::memcmp(&ours, &theirs, 4), 0) << size;
  }
}

}  // namespace
}  // namespace quillbay::testing

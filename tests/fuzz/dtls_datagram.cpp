// Datagrams fed to a connected DTLS session of ours, against the session's
// promise: junk (forged, altered, replayed or cut records, and any bytes)
// never fails or closes the session and never reaches the peer as an alert,
// and what the session delivers is only what the peer wrote, each message
// once. Afterwards data still flows both ways.
//
// The input is a script. Its first byte sets up the pair: bit 0, our session
// is the DTLS client; bit 1, the peer writes its first message with its last
// flight (read by OpenSSL before the own record layer takes over). Then each
// byte is a step (the byte modulo 6), some taking the bytes after it:
//   0  the peer writes a new message, handed to our session
//   1  i: the peer's datagram i (modulo their count) again
//   2  i, a, b, x: that datagram with byte a*256+b (modulo its size) xored
//      with x|1
//   3  n, n bytes: those bytes as a datagram
//   4  our session writes a new message, which the peer must read
//   5  i, j: the peer's datagrams i and j as one datagram

#include <set>
#include <string>
#include <vector>

#include "fuzz/support/fuzz.hpp"
#include "webrtc/support/dtls_peer.hpp"

namespace quillbay::fuzz {
namespace {

using testing::Bytes;
using testing::DtlsRecorder;
using testing::JoinedDtls;
using testing::OpenSslPeer;
using webrtc_detail::DtlsSession;

constexpr std::size_t most_steps = 64;

class Script {
 public:
  explicit Script(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  std::uint8_t next() { return done() ? 0 : static_cast<std::uint8_t>(text_[at_++]); }
  std::string_view take(std::size_t size) {
    const std::string_view taken = text_.substr(at_, size);
    at_ += taken.size();
    return taken;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

void give(JoinedDtls& joined, const Bytes& datagram) {
  joined.with([&](DtlsSession& session, OpenSslPeer&, DtlsRecorder&) {
    if (!datagram.empty()) {
      session.receive(datagram.data(), datagram.size());
    }
  });
  joined.exchange();
}

}  // namespace

QB_FUZZ_TARGET(text) {
  Script script(text);
  const std::uint8_t setup = script.next();
  JoinedDtls joined("ECDHE-ECDSA-AES128-GCM-SHA256", (setup & 1) != 0);
  std::set<std::string> written;
  int messages = 0;
  auto new_message = [&](char side) { return std::string(1, side) + std::to_string(messages++); };
  if ((setup & 2) != 0) {
    written.insert(new_message('p'));
    joined.exchange({}, *written.rbegin());
  } else {
    joined.exchange();
  }
  FUZZ_CHECK(joined.with(
      [](DtlsSession& session, OpenSslPeer& peer, DtlsRecorder&) { return session.connected() && peer.connected(); }));

  for (std::size_t step = 0; step < most_steps && !script.done(); ++step) {
    const std::vector<Bytes> genuine = joined.to_session();
    auto pick = [&] { return genuine.empty() ? Bytes{} : genuine[script.next() % genuine.size()]; };
    switch (script.next() % 6) {
      case 0: {
        const std::string message = new_message('p');
        written.insert(message);
        joined.with([&](DtlsSession&, OpenSslPeer& peer, DtlsRecorder&) { peer.write(message); });
        joined.exchange();
        break;
      }
      case 1:
        give(joined, pick());
        break;
      case 2: {
        Bytes altered = pick();
        const std::size_t position = script.next() * 256u + script.next();
        const std::uint8_t mask = script.next() | 1;
        if (!altered.empty()) {
          altered[position % altered.size()] ^= mask;
        }
        give(joined, altered);
        break;
      }
      case 3: {
        const std::string_view bytes = script.take(script.next());
        give(joined, Bytes(bytes.begin(), bytes.end()));
        break;
      }
      case 4: {
        const std::string message = new_message('o');
        const bool sent = joined.with([&](DtlsSession& session, OpenSslPeer&, DtlsRecorder&) {
          return session.send(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
        });
        FUZZ_CHECK(sent, printable(text));
        joined.exchange();
        const auto read = joined.with([](DtlsSession&, OpenSslPeer& peer, DtlsRecorder&) { return peer.read(); });
        FUZZ_CHECK(read == std::vector<std::string>{message}, printable(text));
        break;
      }
      default: {
        Bytes both = pick();
        const Bytes second = pick();
        both.insert(both.end(), second.begin(), second.end());
        give(joined, both);
        break;
      }
    }
  }

  const std::string last = new_message('p');
  const std::string reply = new_message('o');
  written.insert(last);
  joined.with([&](DtlsSession&, OpenSslPeer& peer, DtlsRecorder&) { peer.write(last); });
  joined.exchange();
  joined.with([&](DtlsSession& session, OpenSslPeer&, DtlsRecorder&) {
    session.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  });
  joined.exchange();
  joined.with([&](DtlsSession& session, OpenSslPeer& peer, DtlsRecorder& owner) {
    FUZZ_CHECK(owner.failure.empty(), owner.failure << " after " << printable(text));
    FUZZ_CHECK(!owner.closed && session.connected(), printable(text));
    std::set<std::string> delivered;
    for (const std::string& message : owner.received) {
      FUZZ_CHECK(written.contains(message), "not written by the peer: " << printable(message));
      FUZZ_CHECK(delivered.insert(message).second, "delivered twice: " << message << " after " << printable(text));
    }
    FUZZ_CHECK(!owner.received.empty() && owner.received.back() == last, printable(text));
    FUZZ_CHECK(peer.read() == std::vector<std::string>{reply}, printable(text));
  });
}

}  // namespace quillbay::fuzz

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "channel/data_channel.hpp"
#include "webrtc/ice/ice_server.hpp"

namespace quillbay {

enum class SdpType { offer, answer };

// "offer" / "answer".
std::string_view to_string(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
};

// Checks that `sdp` is well-formed SDP text with a media section; fails with
// the reader's text. set_remote_description takes only descriptions made
// here or read from a connection, and checks what a connection needs of
// them (a data-channel section, ICE credentials, a DTLS fingerprint).
Result<SessionDescription> parse_session_description(SdpType type, std::string sdp);

// An ICE candidate as exchanged between peers (the RTCIceCandidateInit form).
struct IceCandidate {
  std::string candidate;  // "candidate:..."; empty means end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

enum class RtcPeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState { new_, checking, connected, completed, disconnected, failed, closed };
enum class IceGatheringState { new_, gathering, complete };

// The lower-case names of the WebRTC standard ("new", "connecting", ...).
std::string_view to_string(RtcPeerConnectionState state);
std::string_view to_string(IceConnectionState state);
std::string_view to_string(IceGatheringState state);

// A WebRTC peer connection that carries data channels only.
//
// Every handler runs on the executor given at creation, never on the stack's
// own threads. A connection that fails ("failed") reports its open channels
// closed. The events of one connection reach its handlers one at a
// time, in the order in which the stack reported them; each handler's run is
// awaited before the next event is delivered. Install handlers before the
// first description is set: events that come before their handler is
// installed are dropped. Each handler may be installed once.
class PeerConnection {
 public:
  using ConnectionStateHandler = std::function<boost::asio::awaitable<void>(RtcPeerConnectionState)>;
  using IceConnectionStateHandler = std::function<boost::asio::awaitable<void>(IceConnectionState)>;
  using IceGatheringStateHandler = std::function<boost::asio::awaitable<void>(IceGatheringState)>;
  // A gathered local candidate, or std::nullopt once gathering has ended.
  using LocalCandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<IceCandidate>)>;
  // A data channel that the remote peer opened.
  using DataChannelHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)>;

  virtual ~PeerConnection() = default;

  // Each failure carries the stack's text.
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<VoidResult> set_local_description(SessionDescription description) = 0;
  virtual boost::asio::awaitable<VoidResult> set_remote_description(SessionDescription description) = 0;

  // The pending description when there is one, else the current one.
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual std::optional<SessionDescription> remote_description() const = 0;
  virtual bool has_remote_description() const = 0;

  // Fails when no remote description is set or the candidate cannot be used.
  virtual boost::asio::awaitable<VoidResult> add_ice_candidate(IceCandidate candidate) = 0;

  // An ordered, reliable channel negotiated in band. Create it before the
  // offer so that the offer carries the data section.
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) = 0;

  // Closes the open channels (the peer hears of it if it is still there),
  // stops the connection and releases its network resources; channels that
  // were still open are reported closed. Never blocks the calling thread,
  // and ends promptly also when the peer has vanished. Later operations
  // fail; closing again succeeds once the first close has ended.
  virtual boost::asio::awaitable<VoidResult> close() = 0;

  // Why the connection failed, in words that fit after "failed: " (the
  // peer's certificate does not match its fingerprint, the peer sent an
  // alert, no answer for so long); empty while it has not failed or when
  // the stack knows no cause.
  virtual std::string failure_cause() const { return {}; }

  // For tests: how many records the stack sealed with its own DTLS record
  // layer (0 where it has none, or OpenSSL's does all of it).
  virtual std::uint64_t own_records_sealed() const { return 0; }

  virtual void on_connection_state_change(ConnectionStateHandler handler) = 0;
  virtual void on_ice_connection_state_change(IceConnectionStateHandler handler) = 0;
  virtual void on_ice_gathering_state_change(IceGatheringStateHandler handler) = 0;
  virtual void on_local_candidate(LocalCandidateHandler handler) = 0;
  virtual void on_data_channel(DataChannelHandler handler) = 0;
};

// Settings that tests use; the product leaves them at their defaults.
struct PeerConnectionTestSeams {
  bool relay_only = false;  // gather and use relay candidates only
  // Keepalives of the selected pair as binding requests, which fail the
  // connection when no answer comes for 50 s (libnice's "keepalive-conncheck").
  bool keepalive_conncheck = false;
};

// Starts the stack once per process and pays its one-time costs (the DTLS
// certificate) up front. Calling it is optional: create_peer_connection calls
// it too. Safe to call from several threads.
VoidResult initialize_webrtc();

// A new connection configured with `ice_servers` and the stack's defaults for
// everything else. Fails, with the cause, when a server URL cannot be parsed
// or the stack refuses a server.
Result<std::shared_ptr<PeerConnection>> create_peer_connection(boost::asio::any_io_executor executor,
                                                               const std::vector<IceServer>& ice_servers,
                                                               PeerConnectionTestSeams seams = {});

}  // namespace quillbay

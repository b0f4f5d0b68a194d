#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/helper_process.hpp"
#include "webrtc/support/line_signaling.hpp"
#include "webrtc/support/peers.hpp"

namespace quillbay::testing {

// This test program run again as a child process holding the answering peer,
// which sends every message back. Offer, answer and candidates go through
// the child's standard input and output, one line each. Killing the child
// makes the peer vanish without a goodbye; stopping it (SIGSTOP) freezes it
// as a machine under memory pressure or a suspended VM does.
class EchoPeerProcess {
 public:
  EchoPeerProcess();
  ~EchoPeerProcess();
  EchoPeerProcess(const EchoPeerProcess&) = delete;
  EchoPeerProcess& operator=(const EchoPeerProcess&) = delete;

  // Offers a new connection to the child and waits until the answer is set.
  // The returned probe's channel list holds nothing: the channel is
  // `offerer_channel`.
  void connect(Runtime& runtime);

  void kill();
  // Stop the child and let it go on again; each returns once the child's
  // state has changed.
  void stop();
  void resume();

  std::shared_ptr<PeerProbe> offerer;
  std::shared_ptr<DataChannel> offerer_channel;
  Recorder<IceCandidate> child_candidates;  // as the child sent them

 private:
  void take_line(const std::string& line);

  Recorder<std::string> answers_;
  RemoteCandidates remote_candidates_;
  HelperProcess child_;  // last: its output reaches the members above
};

}  // namespace quillbay::testing

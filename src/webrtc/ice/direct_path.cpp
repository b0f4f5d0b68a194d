#include "webrtc/ice/direct_path.hpp"

#include <gio/gio.h>
#include <stun/usages/bind.h>

#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

// A batch goes out at the end of the network thread's round, or once it
// holds this many datagrams.
constexpr std::size_t batch_datagrams = 16;

std::size_t binding_indication(std::uint8_t* buffer, std::size_t size) {
  StunAgent agent;
  stun_agent_init(&agent, nullptr, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
  StunMessage message;
  return stun_usage_bind_keepalive(&agent, &message, buffer, size);
}

}  // namespace

DirectPath::~DirectPath() { close(); }

void DirectPath::open(GSocket* socket, const sockaddr_storage& remote, socklen_t remote_size) {
  close();
  socket_ = socket;
  datagrams_.set_path(g_socket_get_fd(socket), remote, remote_size);
  receiver_ = GroReceiver::attach(socket);
  if (receiver_) {
    receiver_->set_remote(remote, remote_size);
    receiver_->set_sink(&sink_);
  }
}

void DirectPath::close() {
  datagrams_.clear_path();
  if (receiver_) {
    receiver_->detach();
    receiver_.reset();
  }
  if (socket_ != nullptr) {
    g_object_unref(socket_);
    socket_ = nullptr;
  }
}

bool DirectPath::send(const std::uint8_t* data, std::size_t size) {
  if (!datagrams_.has_path()) {
    return false;
  }
  datagrams_.add(data, size);
  if (datagrams_.size() >= batch_datagrams) {
    datagrams_.flush();
  } else if (!flush_scheduled_) {
    flush_scheduled_ = true;
    NetworkThread::instance().defer([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->flush();
      }
    });
  }
  return true;
}

void DirectPath::flush() {
  flush_scheduled_ = false;
  datagrams_.flush();
}

void DirectPath::probe() {
  std::uint8_t probe[64];
  const std::size_t size = binding_indication(probe, sizeof probe);
  if (size > 0 && datagrams_.has_path()) {
    datagrams_.add(probe, size);
    datagrams_.flush();
  }
}

}  // namespace quillbay::webrtc_detail

#include "webrtc/ice/gro_receiver.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "log/log.hpp"
#include "webrtc/ice/port_errors.hpp"
#include "webrtc/ice/udp_offload.hpp"
#include "webrtc/ice/udp_read.hpp"
#include "webrtc/thread/network_thread.hpp"

namespace quillbay::webrtc_detail {
namespace {

// The largest buffer GRO makes: one IP packet's worth.
constexpr std::size_t buffer_size = 1 << 16;
// Reads of the socket before the agent's loop is let go, so that timers,
// acknowledgements and posted work are not held back by a steady stream.
constexpr int reads_per_round = 32;
// Buffers whose records wait for the sink: a round's worth (2 MiB).
constexpr std::size_t max_kept = reads_per_round;

// Receivers by socket. Looked up from any thread (other GIO users read their
// own sockets through the same function), changed on the network thread.
std::mutex registry_mutex;
std::atomic<int> registered{0};

std::unordered_map<GSocket*, std::shared_ptr<GroReceiver>>& registry() {
  static auto* receivers = new std::unordered_map<GSocket*, std::shared_ptr<GroReceiver>>();
  return *receivers;
}

std::shared_ptr<GroReceiver> find(GSocket* socket) {
  std::lock_guard lock(registry_mutex);
  auto found = registry().find(socket);
  return found == registry().end() ? nullptr : found->second;
}

void forget(gpointer, GObject* socket) {
  std::lock_guard lock(registry_mutex);
  if (registry().erase(reinterpret_cast<GSocket*>(socket)) > 0) {
    registered.fetch_sub(1);
  }
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) {
    return false;
  }
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

void set_receive_error(GError** error, int code) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "Error receiving data: %s", g_strerror(code));
}

using ReceiveMessage = gssize (*)(GSocket*, GSocketAddress**, GInputVector*, gint, GSocketControlMessage***, gint*,
                                  gint*, GCancellable*, GError**);

ReceiveMessage glib_receive_message() {
  static const auto real = reinterpret_cast<ReceiveMessage>(dlsym(RTLD_NEXT, "g_socket_receive_message"));
  return real;
}

// Whether the process's calls of g_socket_receive_message (libnice's among
// them) come to our definition (the end of this file).
bool resolves_to_us();

void defer_on_network(std::move_only_function<void()> work) { NetworkThread::instance().defer(std::move(work)); }

}  // namespace

GroReceiver::GroReceiver(int fd, Defer defer) : fd_(fd), defer_(std::move(defer)) {
  reading_.bytes.resize(buffer_size);
}

std::shared_ptr<GroReceiver> GroReceiver::attach(GSocket* socket, Defer defer) {
  if (auto known = find(socket)) {
    return known;
  }
  if (glib_receive_message() == nullptr || !resolves_to_us()) {
    return nullptr;
  }
  auto receiver = std::make_shared<GroReceiver>(g_socket_get_fd(socket), defer ? std::move(defer) : defer_on_network);
  {
    std::lock_guard lock(registry_mutex);
    registry()[socket] = receiver;
    registered.fetch_add(1);
  }
  g_object_weak_ref(G_OBJECT(socket), forget, nullptr);
  return receiver;
}

bool GroReceiver::arm() {
  if (arming_ == Arming::waiting) {
    const int on = 1;
    arming_ = setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0 ? Arming::armed : Arming::refused;
  }
  return arming_ == Arming::armed;
}

void GroReceiver::set_remote(const sockaddr_storage& remote, socklen_t size) {
  remote_ = remote;
  remote_size_ = size;
}

void GroReceiver::detach() {
  if (watching_port_errors_) {
    unwatch_port_errors(fd_);
    watching_port_errors_ = false;
  }
  remote_port_closed_ = false;
  sink_ = nullptr;
  remote_.reset();
}

void GroReceiver::take_reports() {
  std::uint32_t too_big_mtu = 0;
  for (const auto& destination : take_closed_port_reports(fd_, &too_big_mtu)) {
    remote_port_closed_ = remote_port_closed_ || (remote_ && same_address(destination, *remote_));
  }
  if (too_big_mtu != 0 && !too_big_logged_) {
    // The socket ignores it (udp_batch.hpp); said once, since anyone can send them.
    too_big_logged_ = true;
    log::preformatted.error("[peer-connection] ignored a report that the path to the peer takes packets of at most " +
                            std::to_string(too_big_mtu) +
                            " bytes (ICMP, which anyone who knows the addresses can send): datagrams go on as they "
                            "are, fragmented where a link needs it");
  }
}

void GroReceiver::take(const std::uint8_t* data, std::size_t size, std::size_t segment, const sockaddr_storage& from,
                       socklen_t from_size) {
  if (reading_.bytes.size() < size) {
    reading_.bytes.resize(size);
  }
  std::memcpy(reading_.bytes.data(), data, size);
  route(size, segment, from, from_size);
}

void GroReceiver::route(std::size_t size, std::size_t segment, const sockaddr_storage& from, socklen_t from_size) {
  if (segment == 0) {
    segment = size;
  }
  const bool from_remote = sink_ != nullptr && remote_ && same_address(from, *remote_);
  const std::uint8_t* data = reading_.bytes.data();
  for (std::size_t at = 0; at < size; at += segment) {
    const std::size_t length = std::min(segment, size - at);
    if (from_remote && is_dtls(data + at, length)) {
      reading_.records.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length));
    } else {
      for_agent_.push_back({from, from_size, {data + at, data + at + length}});
    }
  }
  if (reading_.records.empty()) {
    return;
  }
  // The buffer is kept as it is until its records are handed on.
  kept_.push_back(std::move(reading_));
  if (spare_.empty()) {
    reading_ = Read{std::vector<std::uint8_t>(buffer_size), {}};
  } else {
    reading_ = std::move(spare_.back());
    spare_.pop_back();
  }
}

std::optional<GroReceiver::Datagram> GroReceiver::next_for_agent() {
  if (for_agent_.empty()) {
    return std::nullopt;
  }
  Datagram datagram = std::move(for_agent_.front());
  for_agent_.pop_front();
  return datagram;
}

void GroReceiver::deliver() {
  delivery_scheduled_ = false;
  delivering_.swap(kept_);
  for (Read& read : delivering_) {
    for (const auto& [offset, size] : read.records) {
      if (sink_ == nullptr) {
        break;  // let go meanwhile: dropped, as if lost on the way
      }
      sink_->gro_dtls(read.bytes.data() + offset, size);
    }
    read.records.clear();
    spare_.push_back(std::move(read));
  }
  delivering_.clear();
  if (std::exchange(remote_port_closed_, false) && sink_ != nullptr) {
    sink_->gro_remote_port_closed();
  }
}

void GroReceiver::schedule_delivery() {
  if ((kept_.empty() && !remote_port_closed_) || delivery_scheduled_ || !defer_) {
    return;
  }
  delivery_scheduled_ = true;
  defer_([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->deliver();
    }
  });
}

int GroReceiver::read_once() {
  sockaddr_storage from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  const ssize_t got = read_udp(fd_, 0, {reading_.bytes.data(), reading_.bytes.size()}, control, from, message);
  if (got < 0) {
    return errno;
  }
  std::size_t segment = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_UDP && header->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(header), sizeof size);
      segment = size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  std::size_t size = static_cast<std::size_t>(got);
  if ((message.msg_flags & MSG_TRUNC) != 0 && segment > 0) {
    size -= size % segment;  // a cut datagram is dropped, as a full socket would
  }
  route(size, segment, from, message.msg_namelen);
  return 0;
}

gssize GroReceiver::receive_for_agent(GSocketAddress** address, GInputVector* vectors, gint num_vectors, gint* flags,
                                      GError** error) {
  // The agent's reads of this socket come here: reports may be on now.
  if (!watching_port_errors_ && sink_ != nullptr && remote_) {
    watching_port_errors_ = watch_port_errors(fd_);
  }
  std::optional<Datagram> next;
  while (!(next = next_for_agent())) {
    int problem = EAGAIN;  // a round's worth read or kept: the rest of the loop's turn
    if (reads_in_round_ < reads_per_round && kept_.size() < max_kept) {
      ++reads_in_round_;
      problem = read_once();
    }
    if (problem != 0 && watching_port_errors_) {
      // A queued report keeps the socket readable (POLLERR) until it is
      // read; and with reports on, nothing but a report fails a read.
      take_reports();
      if (problem != EAGAIN && problem != EWOULDBLOCK) {
        continue;
      }
    }
    if (problem != 0) {
      reads_in_round_ = 0;
      schedule_delivery();
      set_receive_error(error, problem);
      return -1;
    }
  }
  schedule_delivery();
  const Datagram& datagram = *next;
  std::size_t copied = 0;
  for (gint i = 0; (num_vectors < 0 ? vectors[i].buffer != nullptr : i < num_vectors); ++i) {
    const std::size_t part = std::min(vectors[i].size, datagram.bytes.size() - copied);
    std::memcpy(vectors[i].buffer, datagram.bytes.data() + copied, part);
    copied += part;
  }
  if (address != nullptr) {
    *address = g_socket_address_new_from_native(const_cast<sockaddr_storage*>(&datagram.from), datagram.from_size);
  }
  *flags = copied < datagram.bytes.size() ? MSG_TRUNC : 0;
  return static_cast<gssize>(copied);
}

}  // namespace quillbay::webrtc_detail

namespace {

// The agent's read of a UDP socket, checked against libnice 0.1.21
// (socket/udp-bsd.c, socket_recv_messages):
//
//   gint flags = G_SOCKET_MSG_NONE;
//   g_socket_receive_message (sock->fileno, from != NULL ? &gaddr : NULL,
//       buffers, n_buffers, NULL, NULL, &flags, NULL, &gerr);
//
// with gaddr and gerr NULL, and n_buffers a count or -1 (the buffers end
// with a NULL one). No other call is served by a receiver.
bool is_agent_read(GSocketAddress** address, GInputVector* vectors, gint num_vectors, GSocketControlMessage*** messages,
                   gint* num_messages, gint* flags, GCancellable* cancellable, GError** error) {
  return (address == nullptr || *address == nullptr) && vectors != nullptr && (num_vectors > 0 || num_vectors == -1) &&
         messages == nullptr && num_messages == nullptr && flags != nullptr && *flags == G_SOCKET_MSG_NONE &&
         cancellable == nullptr && error != nullptr && *error == nullptr;
}

}  // namespace

// GLib's read of one message. The agent reads its sockets with it and offers
// no other way in for a datagram: its read of a socket with a receiver is
// served by the receiver, every other call goes on to GLib unchanged.
extern "C" __attribute__((visibility("default"))) gssize g_socket_receive_message(
    GSocket* socket, GSocketAddress** address, GInputVector* vectors, gint num_vectors,
    GSocketControlMessage*** messages, gint* num_messages, gint* flags, GCancellable* cancellable, GError** error) {
  using namespace quillbay::webrtc_detail;
  if (registered.load(std::memory_order_acquire) > 0 &&
      is_agent_read(address, vectors, num_vectors, messages, num_messages, flags, cancellable, error)) {
    if (auto receiver = find(socket); receiver && !g_socket_is_closed(socket) && receiver->arm()) {
      return receiver->receive_for_agent(address, vectors, num_vectors, flags, error);
    }
  }
  return glib_receive_message()(socket, address, vectors, num_vectors, messages, num_messages, flags, cancellable,
                                error);
}

// The definition above under a name no other object can take over.
extern "C" __attribute__((visibility("hidden"))) gssize quillbay_own_receive_message(
    GSocket* socket, GSocketAddress** address, GInputVector* vectors, gint num_vectors,
    GSocketControlMessage*** messages, gint* num_messages, gint* flags, GCancellable* cancellable, GError** error)
    __attribute__((alias("g_socket_receive_message")));

namespace quillbay::webrtc_detail {
namespace {

bool resolves_to_us() {
  static const bool ours =
      dlsym(RTLD_DEFAULT, "g_socket_receive_message") == reinterpret_cast<void*>(&quillbay_own_receive_message);
  return ours;
}

}  // namespace
}  // namespace quillbay::webrtc_detail

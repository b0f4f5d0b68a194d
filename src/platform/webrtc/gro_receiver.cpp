/*
 * Splits each UDP GRO read of a registered socket back into single datagrams, and serves them to
 * the agent through a `g_socket_receive_message` defined here in place of GLib's. `attach` keeps
 * one receiver per `GSocket` in a process-wide map guarded by `registry_mutex`. An atomic count
 * lets reads of unregistered sockets skip the lock, and a weak reference on the socket drops the
 * entry when the socket is finalized. Each agent read goes to `receive_for_agent`, which calls
 * `read_once` as needed; `take` then sends DTLS from the remote to the sink and queues everything
 * else in `for_agent_`. Calls for other sockets, or with flags set, go on to GLib's own function,
 * which is found with `dlsym(RTLD_NEXT)`.
 */
#include "platform/webrtc/gro_receiver.hpp"

#include <dlfcn.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/webrtc/port_errors.hpp"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quillbay::webrtc_detail {
namespace {

// The largest buffer GRO makes: one IP packet's worth.
constexpr std::size_t buffer_size = 1 << 16;
// Reads of the socket before the agent's loop is let go, so that timers,
// acknowledgements and posted work are not held back by a steady stream.
constexpr int reads_per_round = 32;

// Receivers by socket. Looked up from any thread (other GIO users read their
// own sockets through the same function), changed on the network thread.
std::mutex registry_mutex;
// Mirrors the map's size and is read without the mutex in `g_socket_receive_message`, so while no
// receiver exists no read of any socket takes `registry_mutex`.
std::atomic<int> registered{0};

std::unordered_map<GSocket*, std::shared_ptr<GroReceiver>>& registry() {
  // Allocated once and never freed, so the map outlives static destruction and a socket finalized
  // late at exit still finds it in `forget`.
  static auto* receivers = new std::unordered_map<GSocket*, std::shared_ptr<GroReceiver>>();
  return *receivers;
}

std::shared_ptr<GroReceiver> find(GSocket* socket) {
  std::lock_guard lock(registry_mutex);
  auto found = registry().find(socket);
  // Returns a `shared_ptr` copy, so the receiver stays alive for the whole call even if `forget`
  // erases its entry at the same time on another thread.
  return found == registry().end() ? nullptr : found->second;
}

// GLib's weak-ref notify, run as the socket is finalized; the count drops only when an entry was
// really erased, so it stays equal to the map's size.
void forget(gpointer, GObject* socket) {
  std::lock_guard lock(registry_mutex);
  if (registry().erase(reinterpret_cast<GSocket*>(socket)) > 0) {
    registered.fetch_sub(1);
  }
}

// Compares only family, port and address, so IPv6 flow info and scope id are ignored; any family
// other than IPv4 or IPv6 never matches.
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

// The result is ignored, both for turning GRO back on for a known socket and for turning it off in
// `detach`.
void set_gro(int fd, int on) { setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on); }

// Gives the agent the same kind of `GError` as GLib's own failed read, e.g. `EAGAIN` becomes
// `G_IO_ERROR_WOULD_BLOCK`.
void set_receive_error(GError** error, int code) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "Error receiving data: %s", g_strerror(code));
}

using ReceiveMessage = gssize (*)(GSocket*, GSocketAddress**, GInputVector*, gint, GSocketControlMessage***, gint*,
                                  gint*, GCancellable*, GError**);

ReceiveMessage glib_receive_message() {
  // Resolved once: the next definition of the symbol after this one, i.e. GLib's own; null when
  // none is found, which `attach` treats as no support.
  static const auto real = reinterpret_cast<ReceiveMessage>(dlsym(RTLD_NEXT, "g_socket_receive_message"));
  return real;
}

}  // namespace

GroReceiver::GroReceiver(int fd) : fd_(fd), buffer_(buffer_size) {}

std::shared_ptr<GroReceiver> GroReceiver::attach(GSocket* socket) {
  // A socket attached before, including after `detach`, gets its existing receiver back with its
  // queue intact; only GRO is switched on again.
  if (auto known = find(socket)) {
    set_gro(known->fd_, 1);
    return known;
  }
  const int fd = g_socket_get_fd(socket);
  const int on = 1;
  // With no GLib function to pass other calls to, or no GRO in the kernel, the socket is not
  // registered and the caller gets null.
  if (glib_receive_message() == nullptr || setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
    return nullptr;
  }
  auto receiver = std::make_shared<GroReceiver>(fd);
  {
    std::lock_guard lock(registry_mutex);
    registry()[socket] = receiver;
    registered.fetch_add(1);
  }
  // When the socket is finalized, `forget` drops the map's reference; from then on the receiver
  // lives only through the pointers callers hold.
  g_object_weak_ref(G_OBJECT(socket), forget, nullptr);
  return receiver;
}

void GroReceiver::set_remote(const sockaddr_storage& remote, socklen_t size) {
  remote_ = remote;
  remote_size_ = size;
}

// After this, `take` queues every datagram for the agent, since routing to the sink needs both
// `sink_` and `remote_`; the socket stays registered, so reads still come here.
void GroReceiver::detach() {
  set_gro(fd_, 0);
  if (watching_port_errors_) {
    unwatch_port_errors(fd_);
    watching_port_errors_ = false;
  }
  sink_ = nullptr;
  remote_.reset();
}

// `take_closed_port_reports` drains every queued report; however many name the remote, the sink is
// told at most once per call.
void GroReceiver::take_reports() {
  bool remote_closed = false;
  for (const auto& destination : take_closed_port_reports(fd_)) {
    remote_closed = remote_closed || (remote_ && same_address(destination, *remote_));
  }
  if (remote_closed && sink_ != nullptr) {
    sink_->gro_remote_port_closed();
  }
}

void GroReceiver::take(const std::uint8_t* data, std::size_t size, std::size_t segment, const sockaddr_storage& from,
                       socklen_t from_size) {
  // Example: `size` 3000 with `segment` 1200 gives datagrams of 1200, 1200 and 600; `segment` 0
  // gives one of 3000. With `size` 0 the loop does not run and nothing is queued.
  if (segment == 0) {
    segment = size;
  }
  // Decided once per buffer: one `recvmsg` has one source address, so the answer holds for every
  // segment in it.
  const bool from_remote = sink_ != nullptr && remote_ && same_address(from, *remote_);
  for (std::size_t at = 0; at < size; at += segment) {
    const std::size_t length = std::min(segment, size - at);
    const std::uint8_t* datagram = data + at;
    // Anything else, such as STUN from the remote or any datagram from another address, is queued
    // for the agent.
    if (from_remote && is_dtls(datagram, length)) {
      sink_->gro_dtls(datagram, length);
      // The sink may have let go of us.
      if (sink_ == nullptr) {
        // If `gro_dtls` made the sink let go, every remaining segment, DTLS or not, is queued for
        // the agent instead of going to a sink that is gone.
        for (at += segment; at < size; at += segment) {
          const std::size_t rest = std::min(segment, size - at);
          for_agent_.push_back({from, from_size, {data + at, data + at + rest}});
        }
        return;
      }
    } else {
      for_agent_.push_back({from, from_size, {datagram, datagram + length}});
    }
  }
}

// Pops from the same queue that `receive_for_agent` serves, in arrival order.
std::optional<GroReceiver::Datagram> GroReceiver::next_for_agent() {
  if (for_agent_.empty()) {
    return std::nullopt;
  }
  Datagram datagram = std::move(for_agent_.front());
  for_agent_.pop_front();
  return datagram;
}

int GroReceiver::read_once() {
  sockaddr_storage from{};
  iovec vector{buffer_.data(), buffer_.size()};
  // Sized for the single `int` that the `UDP_GRO` control message carries.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_name = &from;
  // `recvmsg` rewrites `msg_namelen` to the sender's actual size, which `take` passes on as
  // `from_size`.
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    // `MSG_DONTWAIT` keeps the agent's loop from blocking; with nothing to read, `errno` is
    // `EAGAIN` or `EWOULDBLOCK`.
    got = recvmsg(fd_, &message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return errno;
  }
  std::size_t segment = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    // With no GRO control message the kernel delivered one plain datagram; `segment` stays 0 and
    // `take` treats the buffer as one.
    if (header->cmsg_level == IPPROTO_UDP && header->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(header), sizeof size);
      segment = size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  std::size_t size = static_cast<std::size_t>(got);
  // Example: `segment` 1200 with 65536 bytes read and `MSG_TRUNC` set: 65536 % 1200 is 736, so
  // 64800 bytes, i.e. 54 whole datagrams, are kept.
  if ((message.msg_flags & MSG_TRUNC) != 0 && segment > 0) {
    size -= size % segment;  // a cut datagram is dropped, as a full socket would
  }
  take(buffer_.data(), size, segment, from, message.msg_namelen);
  return 0;
}

gssize GroReceiver::receive_for_agent(GSocketAddress** address, GInputVector* vectors, gint num_vectors, gint* flags,
                                      GError** error) {
  // The agent's reads of this socket come here: reports may be on now.
  if (!watching_port_errors_ && sink_ != nullptr && remote_) {
    watching_port_errors_ = watch_port_errors(fd_);
  }
  while (for_agent_.empty()) {
    // The count spans calls and is reset only by an error return. After 32 reads without ending,
    // the agent gets `WOULD_BLOCK` even if more data waits, and returns to its loop before it
    // reads again.
    if (reads_in_round_ == reads_per_round) {
      reads_in_round_ = 0;
      set_receive_error(error, EAGAIN);
      return -1;
    }
    ++reads_in_round_;
    if (const int problem = read_once(); problem != 0) {
      if (watching_port_errors_) {
        // A queued report keeps the socket readable (POLLERR) until it is
        // read; and with reports on, nothing but a report fails a read.
        take_reports();
        // Any other failure was the report just taken, so reading goes on; `EAGAIN` still ends the
        // read.
        if (problem != EAGAIN && problem != EWOULDBLOCK) {
          continue;
        }
      }
      // With reports off, every failure reaches the agent, as GLib's own read would have reported
      // it.
      reads_in_round_ = 0;
      set_receive_error(error, problem);
      return -1;
    }
  }
  const Datagram datagram = std::move(for_agent_.front());
  for_agent_.pop_front();
  std::size_t copied = 0;
  // A negative `num_vectors` means the array ends at the first vector with a null buffer.
  for (gint i = 0; (num_vectors < 0 ? vectors[i].buffer != nullptr : i < num_vectors); ++i) {
    // Fills the vectors in order until either they or the datagram run out; bytes that do not fit
    // are dropped and flagged below with `MSG_TRUNC`.
    const std::size_t part = std::min(vectors[i].size, datagram.bytes.size() - copied);
    std::memcpy(vectors[i].buffer, datagram.bytes.data() + copied, part);
    copied += part;
  }
  if (address != nullptr) {
    *address = g_socket_address_new_from_native(const_cast<sockaddr_storage*>(&datagram.from), datagram.from_size);
  }
  if (flags != nullptr) {
    *flags = copied < datagram.bytes.size() ? MSG_TRUNC : 0;
  }
  return static_cast<gssize>(copied);
}

}  // namespace quillbay::webrtc_detail

// GLib's read of one message. The agent reads its sockets with it and offers
// no other way in for a datagram; sockets with a receiver are read by it,
// every other call goes on to GLib unchanged.
extern "C" __attribute__((visibility("default"))) gssize g_socket_receive_message(
    GSocket* socket, GSocketAddress** address, GInputVector* vectors, gint num_vectors,
    GSocketControlMessage*** messages, gint* num_messages, gint* flags, GCancellable* cancellable, GError** error) {
  using namespace quillbay::webrtc_detail;
  // Only reads with no flags are taken; a caller passing any flag, such as a peek, gets GLib's own
  // behaviour.
  if (registered.load(std::memory_order_acquire) > 0 && (flags == nullptr || *flags == 0)) {
    if (auto receiver = find(socket)) {
      // This path never produces control messages, so the caller's outputs are set to none.
      if (messages != nullptr) {
        *messages = nullptr;
      }
      if (num_messages != nullptr) {
        *num_messages = 0;
      }
      return receiver->receive_for_agent(address, vectors, num_vectors, flags, error);
    }
  }
  // Also the path for every socket while nothing is registered.
  return glib_receive_message()(socket, address, vectors, num_vectors, messages, num_messages, flags, cancellable,
                                error);
}

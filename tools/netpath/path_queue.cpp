#include "path_queue.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <libnetfilter_queue/libnetfilter_queue.h>

namespace netpath {
namespace {

// Packets the kernel keeps for us before it drops new ones.
constexpr std::uint32_t queue_length = 65536;
// The netlink socket's receive buffer: a full one loses packets' messages.
constexpr int receive_buffer = 64 << 20;
// Messages read in one go before due packets are released again.
constexpr int reads_per_round = 256;

bool later(const auto& a, const auto& b) { return a.due_ns > b.due_ns || (a.due_ns == b.due_ns && a.id > b.id); }

}  // namespace

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

PathQueue::PathQueue(std::uint16_t queue_number, PathSettings settings, std::uint64_t seed)
    : queue_number_(queue_number), jitter_us_(static_cast<std::int64_t>(settings.jitter_ms * 1000.0)), random_(seed) {
  set_rtt(settings.rtt_ms);
  set_loss(settings.loss_percent);
}

PathQueue::~PathQueue() { stop(); }

quillbay::VoidResult PathQueue::start() {
  handle_ = nfq_open();
  if (handle_ == nullptr) return quillbay::failure(std::string("nfq_open: ") + std::strerror(errno));
  queue_ = nfq_create_queue(handle_, queue_number_, &PathQueue::on_packet, this);
  if (queue_ == nullptr) {
    return quillbay::failure("could not bind netfilter queue " + std::to_string(queue_number_) + ": " +
                             std::strerror(errno));
  }
  // The packet's id is all that is needed: no payload is copied.
  if (nfq_set_mode(queue_, NFQNL_COPY_META, 0) < 0) return quillbay::failure("nfq_set_mode failed");
  if (nfq_set_queue_maxlen(queue_, queue_length) < 0) return quillbay::failure("nfq_set_queue_maxlen failed");
  fd_ = nfq_fd(handle_);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
    return quillbay::failure(std::string("SO_RCVBUFFORCE on the queue's socket: ") + std::strerror(errno));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  return {};
}

void PathQueue::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (queue_ != nullptr) nfq_destroy_queue(queue_);
  if (handle_ != nullptr) nfq_close(handle_);
  queue_ = nullptr;
  handle_ = nullptr;
}

QueueCounters PathQueue::counters() const {
  return {passed_.load(), dropped_.load(), reordered_.load(), lost_messages_.load(), held_.load()};
}

int PathQueue::on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
  if (const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data)) {
    static_cast<PathQueue*>(self)->take(ntohl(header->packet_id));
  }
  return 0;
}

void PathQueue::take(std::uint32_t id) {
  const std::uint32_t loss = loss_ppm_.load(std::memory_order_relaxed);
  if (loss > 0 && (loss >= 1'000'000 || std::uniform_int_distribution<std::uint32_t>(0, 999'999)(random_) < loss)) {
    // A lost packet gets its verdict at once, before any batch covers it.
    nfq_set_verdict(queue_, id, NF_DROP, 0, nullptr);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::int64_t hold_us = rtt_us_.load(std::memory_order_relaxed) / 2;
  if (jitter_us_ > 0) {
    hold_us += std::uniform_int_distribution<std::int64_t>(-jitter_us_, jitter_us_)(random_);
    hold_us = std::max<std::int64_t>(hold_us, 0);
    by_due_.push_back({now_ns() + hold_us * 1000, id});
    std::push_heap(by_due_.begin(), by_due_.end(), [](const Held& a, const Held& b) { return later(a, b); });
  } else {
    // Never before a packet that came earlier, even when the delay was
    // lowered meanwhile: the batch verdict needs them in order.
    last_due_ns_ = std::max(last_due_ns_, now_ns() + hold_us * 1000);
    in_order_.push_back({last_due_ns_, id});
  }
  held_.fetch_add(1, std::memory_order_relaxed);
}

void PathQueue::accept(std::uint32_t id) {
  nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr);
  if (id < highest_passed_) {
    reordered_.fetch_add(1, std::memory_order_relaxed);
  } else {
    highest_passed_ = id;
  }
}

void PathQueue::release_due(std::int64_t now) {
  std::uint64_t released = 0;
  if (!in_order_.empty() && in_order_.front().due_ns <= now) {
    std::uint32_t last = 0;
    while (!in_order_.empty() && in_order_.front().due_ns <= now) {
      last = in_order_.front().id;
      in_order_.pop_front();
      ++released;
    }
    // Every packet still queued with a lower id is one of these: the lost
    // ones had theirs already.
    nfq_set_verdict_batch(queue_, last, NF_ACCEPT);
    highest_passed_ = std::max(highest_passed_, last);
  }
  const auto by_time = [](const Held& a, const Held& b) { return later(a, b); };
  while (!by_due_.empty() && by_due_.front().due_ns <= now) {
    std::pop_heap(by_due_.begin(), by_due_.end(), by_time);
    accept(by_due_.back().id);
    by_due_.pop_back();
    ++released;
  }
  if (released > 0) {
    passed_.fetch_add(released, std::memory_order_relaxed);
    held_.fetch_sub(released, std::memory_order_relaxed);
  }
}

void PathQueue::release_all() { release_due(std::numeric_limits<std::int64_t>::max()); }

void PathQueue::run() {
  std::vector<char> buffer(256 << 10);
  while (!stopping_.load()) {
    std::int64_t now = now_ns();
    release_due(now);
    // Until the next packet falls due, and no longer than 50 ms, to notice a stop.
    std::int64_t wait_ns = 50'000'000;
    if (!in_order_.empty()) wait_ns = std::min(wait_ns, in_order_.front().due_ns - now);
    if (!by_due_.empty()) wait_ns = std::min(wait_ns, by_due_.front().due_ns - now);
    if (wait_ns > 0) {
      pollfd p{fd_, POLLIN, 0};
      const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
      ::ppoll(&p, 1, &timeout, nullptr);
    }
    for (int i = 0; i < reads_per_round; ++i) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && errno == ENOBUFS) {
        // Without jitter the next batch verdict passes those packets too.
        lost_messages_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (n <= 0) break;
      nfq_handle_packet(handle_, buffer.data(), static_cast<int>(n));
    }
  }
  // What reached us before the stop passes now; the rest would be dropped
  // with the queue.
  for (std::uint32_t i = 0; i < queue_length; ++i) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) continue;
    if (n <= 0) break;
    nfq_handle_packet(handle_, buffer.data(), static_cast<int>(n));
  }
  release_all();
}

}  // namespace netpath

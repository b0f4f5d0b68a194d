#include "peer_connection/session_maps.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace quillbay {

std::optional<PeerSession> SessionMap::find(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool SessionMap::contains(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(device_id);
}

bool SessionMap::holds(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  return it != entries_.end() && it->second.peer_connection == peer_connection;
}

bool SessionMap::insert(const std::string& device_id, PeerSession session) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(device_id, std::move(session)).second;
}

std::optional<PeerSession> SessionMap::take(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  PeerSession session = std::move(it->second);
  entries_.erase(it);
  return session;
}

bool SessionMap::erase_if_holding(const std::string& device_id,
                                  const std::shared_ptr<PeerConnection>& peer_connection) {
  std::optional<PeerSession> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    if (it == entries_.end() || it->second.peer_connection != peer_connection) {
      return false;
    }
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

void SessionMap::clear() {
  std::unordered_map<std::string, PeerSession> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(entries_);
  }
}

std::size_t session_limit_for(std::size_t descriptor_limit) {
  return descriptor_limit > descriptor_headroom ? (descriptor_limit - descriptor_headroom) / descriptors_per_session
                                                : 0;
}

std::size_t process_session_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return session_limit_for(std::numeric_limits<std::size_t>::max());
  }
  return session_limit_for(static_cast<std::size_t>(limit.rlim_cur));
}

void PendingCandidateMap::append(const std::string& device_id, CandidatePayload payload, Clock::time_point now,
                                 const std::shared_ptr<PeerConnection>& owner) {
  auto [it, created] = lists_.try_emplace(device_id);
  if (created) {
    it->second.created = now;
  }
  auto& candidates = it->second.candidates;
  candidates.push_back(Entry{.payload = std::move(payload), .owner = owner, .owned = owner != nullptr});
  while (candidates.size() > limits_.per_peer) {
    candidates.pop_front();
  }
}

void PendingCandidateMap::add(const std::string& device_id, CandidatePayload payload, Clock::time_point now,
                              const std::shared_ptr<PeerConnection>& owner) {
  std::lock_guard lock(mutex_);
  append(device_id, std::move(payload), now, owner);
}

void PendingCandidateMap::keep_for_successor(const std::string& device_id, CandidatePayload payload,
                                             const std::shared_ptr<PeerConnection>& owner, Clock::time_point now,
                                             Clock::time_point until) {
  std::lock_guard lock(mutex_);
  append(device_id, std::move(payload), now, owner);
  lists_[device_id].candidates.back().kept_until = until;
}

void PendingCandidateMap::adopt(const std::string& device_id, const std::shared_ptr<PeerConnection>& owner) {
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(device_id); it != lists_.end()) {
    for (Entry& entry : it->second.candidates) {
      if (!entry.owned) {
        entry.owner = owner;
        entry.owned = true;
      }
    }
  }
}

std::shared_ptr<PeerConnection> PendingCandidateMap::add_unless_described(
    const std::string& device_id, CandidatePayload& payload, const std::shared_ptr<PeerConnection>& stale,
    Clock::time_point now, const std::shared_ptr<PeerConnection>& owner) {
  std::lock_guard lock(mutex_);
  auto it = described_.find(device_id);
  auto described = it == described_.end() ? nullptr : it->second.lock();
  if (described && described != stale) {
    return described;
  }
  if (it != described_.end()) {
    described_.erase(it);
  }
  append(device_id, std::move(payload), now, owner);
  return nullptr;
}

std::vector<PendingCandidateMap::ListStamp> PendingCandidateMap::lists_to_drop(Clock::time_point now) const {
  std::vector<ListStamp> lists;
  {
    std::lock_guard lock(mutex_);
    if (lists_.size() <= limits_.peers) {
      bool any_expired = false;
      for (const auto& [device_id, list] : lists_) {
        any_expired = any_expired || now - list.created >= limits_.lifetime;
      }
      if (!any_expired) {
        return lists;
      }
    }
    lists.reserve(lists_.size());
    for (const auto& [device_id, list] : lists_) {
      lists.push_back(ListStamp{device_id, list.created});
    }
  }
  std::ranges::sort(lists, {}, &ListStamp::created);
  std::size_t keep = std::min(lists.size(), limits_.peers);
  std::size_t end = lists.size() - keep;
  while (end < lists.size() && now - lists[end].created >= limits_.lifetime) {
    ++end;
  }
  lists.resize(end);
  return lists;
}

void PendingCandidateMap::drop_list(const ListStamp& list) {
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(list.device_id); it != lists_.end() && it->second.created == list.created) {
    lists_.erase(it);
  }
}

std::vector<CandidatePayload> PendingCandidateMap::flush(const std::string& device_id,
                                                         const std::shared_ptr<PeerConnection>& described,
                                                         Clock::time_point now) {
  std::vector<CandidatePayload> candidates;
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(device_id); it != lists_.end()) {
    candidates.reserve(it->second.candidates.size());
    for (Entry& entry : it->second.candidates) {
      if (!entry.kept_until || *entry.kept_until > now) {
        candidates.push_back(std::move(entry.payload));
      }
    }
    lists_.erase(it);
  }
  described_[device_id] = described;
  return candidates;
}

void PendingCandidateMap::drop(const std::string& device_id, const std::shared_ptr<PeerConnection>& peer_connection) {
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(device_id); it != lists_.end()) {
    auto& candidates = it->second.candidates;
    std::erase_if(candidates, [&](const Entry& entry) {
      return entry.owned && !entry.owner.owner_before(peer_connection) && !peer_connection.owner_before(entry.owner);
    });
    if (candidates.empty()) {
      lists_.erase(it);
    }
  }
  if (auto it = described_.find(device_id); it != described_.end()) {
    auto described = it->second.lock();
    if (!described || described == peer_connection) {
      described_.erase(it);
    }
  }
}

std::size_t PendingCandidateMap::count(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(device_id);
  return it == lists_.end() ? 0 : it->second.candidates.size();
}

}  // namespace quillbay

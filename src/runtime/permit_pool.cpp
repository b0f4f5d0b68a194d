/*
 * Hands out at most limit_ permits without waiting; each granted permit keeps the pool alive
 * through a shared pointer and returns its count when released or destroyed.
 */
#include "runtime/permit_pool.hpp"

namespace quillbay {

void PermitPool::Permit::release() {
  if (auto owner = std::move(owner_)) {
    std::lock_guard lock(owner->mutex_);
    --owner->taken_;
  }
}

PermitPool::Permit PermitPool::try_take(std::size_t reserved) {
  std::lock_guard lock(mutex_);
  // The first test keeps the unsigned subtraction from wrapping; with limit 4 and 2 taken,
  // reserved 1 grants a permit and reserved 2 refuses.
  if (taken_ >= limit_ || limit_ - taken_ <= reserved) {
    return Permit();
  }
  ++taken_;
  return Permit(shared_from_this());
}

std::size_t PermitPool::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace quillbay

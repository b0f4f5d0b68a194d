#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace quillbay {

// A bounded number of permits, taken without waiting.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  // One permit, given back by release() or when its holder lets go.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class PermitPool;
    explicit Permit(std::shared_ptr<PermitPool> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<PermitPool> owner_;
  };

  explicit PermitPool(std::size_t limit) : limit_(limit) {}
  // A permit while more than `reserved` are free, or an empty one.
  Permit try_take(std::size_t reserved = 0);
  std::size_t taken() const;
  std::size_t limit() const { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::size_t taken_ = 0;
};

}  // namespace quillbay

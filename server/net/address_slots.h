#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrello::server {

// Open connections per client address, capped, so that one address cannot hold every descriptor
// of the node. Used from every network thread.
class AddressSlots {
 public:
  // One connection's place; released when it goes. Empty: not counted.
  class Slot {
   public:
    Slot() = default;
    Slot(AddressSlots* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        address_ = std::move(other.address_);
        other.owner_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    void release() {
      if (owner_) owner_->release(address_);
      owner_ = nullptr;
    }
    AddressSlots* owner_ = nullptr;
    std::string address_;
  };

  // `cap` 0: no cap. Loopback addresses are not counted unless `capLoopback`.
  AddressSlots(std::size_t cap, bool capLoopback) : cap_(cap), capLoopback_(capLoopback) {}

  // A place for one more connection of the address; nullopt when it has `cap` already.
  std::optional<Slot> take(const std::string& address);
  std::size_t count(const std::string& address);

  static bool isLoopback(const std::string& address);

 private:
  void release(const std::string& address);

  std::size_t cap_;
  bool capLoopback_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace tavrello::server

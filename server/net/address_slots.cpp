/*
 * Counts open connections per address string in a map guarded by a mutex. take() hands out a Slot
 * whose destruction calls release(), and release() erases the entry when its count reaches zero.
 */
#include "net/address_slots.h"

#include <boost/asio/ip/address.hpp>

namespace tavrello::server {

bool AddressSlots::isLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

std::optional<AddressSlots::Slot> AddressSlots::take(const std::string& address) {
  // With no cap, or an uncounted loopback address, an empty Slot is returned that releases
  // nothing.
  if (cap_ == 0 || (!capLoopback_ && isLoopback(address))) return Slot();
  std::lock_guard lock(mutex_);
  auto& n = open_[address];
  if (n >= cap_) {
    if (n == 0) open_.erase(address);
    return std::nullopt;
  }
  ++n;
  return Slot(this, address);
}

std::size_t AddressSlots::count(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(address);
  return it == open_.end() ? 0 : it->second;
}

void AddressSlots::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(address);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace tavrello::server

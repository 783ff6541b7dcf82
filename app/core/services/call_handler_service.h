#pragma once

#include <functional>
#include <map>

namespace tavrello {

// Keeps the call-ended listeners (the home screen's history refresh). On the desktop no platform
// call presentation exists, so nothing invokes them and there is nothing to set up.
class CallHandlerService {
 public:
  using Listener = std::function<void()>;
  using ListenerId = int;

  static CallHandlerService& instance();
  CallHandlerService() = default;

  ListenerId addCallEndedListener(Listener listener);
  void removeCallEndedListener(ListenerId id);
  int listenerCount() const { return static_cast<int>(_listeners.size()); }

 private:
  std::map<ListenerId, Listener> _listeners;
  ListenerId _nextId = 1;
};

}  // namespace tavrello

/*
 * Stores call-ended listeners in a map under integer ids that start at 1 and only increase, so an
 * id is not handed out twice. Removing an unknown id does nothing.
 */
#include "core/services/call_handler_service.h"

namespace tavrello {

CallHandlerService& CallHandlerService::instance() {
  static CallHandlerService service;
  return service;
}

CallHandlerService::ListenerId CallHandlerService::addCallEndedListener(Listener listener) {
  const ListenerId id = _nextId++;
  _listeners.emplace(id, std::move(listener));
  return id;
}

void CallHandlerService::removeCallEndedListener(ListenerId id) { _listeners.erase(id); }

}  // namespace tavrello

#pragma once

#include "core/services/event_bus_service.h"

#include <QString>

namespace tavrello {

// Holder of the push-messaging service. No push service is set up on the desktop: the stream of
// device tokens exists so that a platform layer delivering push messages has somewhere to feed, but
// nothing feeds it here.
class FirebaseService {
 public:
  static FirebaseService& instance();
  FirebaseService();

  Broadcast<QString>& tokenStream() { return _tokenStream; }

 private:
  Broadcast<QString> _tokenStream;
};

}  // namespace tavrello

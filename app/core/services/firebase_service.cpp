/*
 * Provides the single instance of the push-messaging holder, which only logs when it is
 * constructed.
 */
#include "core/services/firebase_service.h"

#include "platform/log.h"

namespace tavrello {

FirebaseService& FirebaseService::instance() {
  static FirebaseService service;
  return service;
}

FirebaseService::FirebaseService() {
  TLOG(lcPush, QStringLiteral("FirebaseService initialized with dummy values for Windows"));
}

}  // namespace tavrello

/*
 * Completes an avatar reference from the server into an address; references starting with http
 * pass through unchanged.
 */
#include "core/util/avatar.h"

namespace tavrello {

QString resolveAvatarUrl(const QString& reference, const QString& webBaseUrl) {
  if (reference.startsWith(QLatin1String("http"))) return reference;
  return webBaseUrl + reference;
}

}  // namespace tavrello

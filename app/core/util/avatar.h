#pragma once

#include <QString>

namespace tavrello {

// An avatar reference from the server: used unchanged when it begins with "http", otherwise the
// web base address is put in front of it with nothing in between.
QString resolveAvatarUrl(const QString& reference, const QString& webBaseUrl);

}  // namespace tavrello

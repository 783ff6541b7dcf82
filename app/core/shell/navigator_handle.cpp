/*
 * Defines the single program-wide navigatorKey, empty until a navigator attaches.
 */
#include "core/shell/navigator_handle.h"

namespace tavrello {
NavigatorKey navigatorKey;
}

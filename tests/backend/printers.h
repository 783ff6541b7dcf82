#pragma once

#include "core/models/app_contact.h"
#include "core/models/call_history_entry.h"

#include "qt_printers.h"

#include <nlohmann/json.hpp>

#include <ostream>

// Readable failure messages for the records these tests compare.
namespace tavrello {
inline void PrintTo(const AppContact& contact, std::ostream* os) { *os << contact.toJson().dump(); }
inline void PrintTo(const CallHistoryEntry& entry, std::ostream* os) { *os << entry.toJson().dump(); }
}  // namespace tavrello

#pragma once

#include "core/models/app_contact.h"
#include "core/models/call_history_entry.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <ostream>

// Readable failure messages for the values these tests compare.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

namespace tavrello {
inline void PrintTo(const AppContact& contact, std::ostream* os) { *os << contact.toJson().dump(); }
inline void PrintTo(const CallHistoryEntry& entry, std::ostream* os) { *os << entry.toJson().dump(); }
}  // namespace tavrello

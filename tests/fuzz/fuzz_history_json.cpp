// The stored call history, read as the history service reads it: any text either fails with an
// exception or gives entries that survive their own JSON form unchanged. The server's
// "lastCallTime" text goes through the same date reader.
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>

#include "core/models/call_history_entry.h"
#include "core/util/iso_date_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Json = nlohmann::ordered_json;
  const auto* text = reinterpret_cast<const char*>(data);
  try {
    (void)tavrello::parseIsoDateTime(QString::fromUtf8(text, static_cast<qsizetype>(size)));
  } catch (const std::invalid_argument&) {
  }
  const Json array = Json::parse(text, text + size, nullptr, false);
  if (array.is_discarded() || !array.is_array()) return 0;
  for (const auto& item : array) {
    std::optional<tavrello::CallHistoryEntry> entry;
    try {
      entry = tavrello::CallHistoryEntry::fromJson(item);
    } catch (const std::exception&) {
      continue;
    }
    const auto back = tavrello::CallHistoryEntry::fromJson(entry->toJson());
    if (!(back == *entry)) std::abort();
  }
  return 0;
}

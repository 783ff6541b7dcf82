// The ".env" parser: any text gives keys that are non-empty, trimmed and free of line breaks.
#include <QString>

#include <cstdlib>

#include "core/util/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto values = tavrello::EnvFile::parse(text);
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    const QString& key = it.key();
    if (key.isEmpty() || key != key.trimmed() || key.contains(QLatin1Char('\n')) || key.contains(QLatin1Char('='))) {
      std::abort();
    }
    if (it.value().contains(QLatin1Char('\n'))) std::abort();
  }
  return 0;
}

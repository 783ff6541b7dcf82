/*
 * Splits a script file into type steps, one per non-blank line with its line break restored, and
 * pause steps for lines reading "<pause MS>". The first bad pause discards every step and reports
 * its 1-based line number.
 */
#include "cli/script.h"

#include <QStringList>

namespace tavrello::cli {

Script parseScript(const QString& text) {
  Script script;
  QString normalized = text;
  normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QStringList lines = normalized.split(u'\n');
  for (int index = 0; index < lines.size(); ++index) {
    const QString& line = lines.at(index);
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) continue;
    if (trimmed.startsWith(QLatin1String("<pause"))) {
      const auto fail = [&](const QString& why) {
        script.steps.clear();
        script.error = QStringLiteral("line %1: %2").arg(index + 1).arg(why);
        return script;
      };
      if (!trimmed.endsWith(u'>')) return fail(QStringLiteral("a pause reads <pause MS>"));
      // For "<pause 250>", mid(6, size-7) drops "<pause" and ">", leaving " 250"; the leading
      // space is then required, so "<pause>" and "<pausex>" fail.
      const QString inner = trimmed.mid(6, trimmed.size() - 7);
      if (!inner.startsWith(u' ')) return fail(QStringLiteral("a pause reads <pause MS>"));
      const QString number = inner.trimmed();
      bool ok = !number.isEmpty();
      // Digits only, so signs and decimals fail; toLongLong still rejects numbers too long for 64
      // bits.
      for (QChar c : number) ok = ok && c >= u'0' && c <= u'9';
      const qlonglong value = ok ? number.toLongLong(&ok) : -1;
      if (!ok) return fail(QStringLiteral("the pause \"%1\" is not a number of milliseconds").arg(number));
      if (value > kMaxPauseMs) return fail(QStringLiteral("a pause is at most %1 ms").arg(kMaxPauseMs));
      script.steps.push_back({ScriptStep::Kind::pause, QString(), static_cast<int>(value)});
      continue;
    }
    script.steps.push_back({ScriptStep::Kind::type, line + u'\n', 0});
  }
  return script;
}

}  // namespace tavrello::cli

/*
 * Derives a short code that two peers compare. Each DTLS fingerprint is checked and put in
 * canonical form, and the pair is sorted. The pair is then hashed with SHA-256, and the digest is
 * reduced to twelve digits shown in four groups.
 */
#include "core/util/verification_code.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>

namespace tavrello {
namespace {

constexpr char kDomain[] = "tavrello-verification-v1\n";
constexpr quint64 kCodeSpace = 1'000'000'000'000ULL;  // 12 decimal digits

}  // namespace

std::optional<QString> canonicalFingerprint(const DtlsFingerprint& fingerprint) {
  static const QRegularExpression algorithm(QStringLiteral("^[A-Za-z0-9-]+$"));
  static const QRegularExpression digest(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2})*$"));
  const QString name = fingerprint.algorithm.trimmed();
  const QString value = fingerprint.value.trimmed();
  if (!algorithm.match(name).hasMatch() || !digest.match(value).hasMatch()) return std::nullopt;
  // Example: " SHA-256 " with "ab:cd" becomes "sha-256 AB:CD"; malformed input gives none and
  // therefore no code.
  return name.toLower() + u' ' + value.toUpper();
}

std::optional<QString> verificationCode(const DtlsFingerprint& local, const DtlsFingerprint& remote) {
  auto first = canonicalFingerprint(local);
  auto second = canonicalFingerprint(remote);
  if (!first || !second) return std::nullopt;
  // Sorted, so that the caller and the callee hash the same input.
  if (*second < *first) std::swap(first, second);
  const QByteArray input = QByteArray(kDomain) + first->toLatin1() + '\n' + second->toLatin1() + '\n';
  const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha256);
  quint64 number = 0;
  // The first eight digest bytes are read big-endian into a 64-bit number.
  for (int i = 0; i < 8; ++i) number = (number << 8) | static_cast<quint8>(digest.at(i));
  // The number is reduced modulo 10^12 and zero-padded, so a small number still prints twelve
  // digits: 42 becomes "000 000 000 042".
  const QString digits = QStringLiteral("%1").arg(number % kCodeSpace, 12, 10, QLatin1Char('0'));
  return digits.mid(0, 3) + u' ' + digits.mid(3, 3) + u' ' + digits.mid(6, 3) + u' ' + digits.mid(9, 3);
}

QString compareCodeText(const QString& peer, const QString& code) {
  return QStringLiteral("Compare this code with ") + peer + QStringLiteral(": ") + code;
}

}  // namespace tavrello

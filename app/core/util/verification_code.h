#pragma once

#include "platform/peer_connection.h"

#include <QString>

#include <optional>

namespace tavrello {

// The short code both ends of a call compare out of band. It is derived from the two DTLS
// certificate fingerprints the call negotiated, so a relay that swapped them in signaling (and
// holds a connection to each end) leaves the two ends with different codes. Both ends get the
// same code because the two fingerprints are sorted first. The derivation, exactly (another
// implementation must get the same digits):
//   canonical form  lower-case algorithm, one space, upper-case hex pairs joined by ':'
//   input           "tavrello-verification-v1\n" + smaller form + "\n" + larger form + "\n"
//   code            first 8 bytes of SHA-256(input), big-endian, modulo 10^12, as 12 digits
//                   in groups of three: "123 456 789 012"
// None when a fingerprint is not of the form "<token> <hex pairs joined by ':'>".
std::optional<QString> verificationCode(const DtlsFingerprint& local, const DtlsFingerprint& remote);

// The fingerprint in its canonical form ("sha-256 4C:5E:..."); none when it is malformed.
std::optional<QString> canonicalFingerprint(const DtlsFingerprint& fingerprint);

// What the user is asked to do with the code, in the conversation and in the terminal.
QString compareCodeText(const QString& peer, const QString& code);

}  // namespace tavrello

// Incoming signaling frames, decoded as the signaling service decodes them: parse, type, then
// every reader the handlers use. Nothing may fail except by an exception the service catches,
// and a decoded message must come back unchanged from its wire text.
#include <QString>

#include <cstdlib>
#include <exception>

#include "core/services/signaling_messages.h"

namespace msg = tavrello::signaling;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString frame = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  msg::Message message;
  try {
    message = msg::Message::parse(frame.toStdString());
  } catch (const std::exception&) {
    return 0;
  }
  if (!message.is_object()) return 0;
  if (msg::Message::parse(msg::toText(message).toStdString()) != message) std::abort();

  (void)msg::typeOf(message);
  try {
    (void)msg::hangTime(message);
  } catch (const std::exception&) {
  }
  const QString web = QStringLiteral("https://tavrello.test");
  auto incoming = msg::readIncomingCall(message);
  (void)msg::avatarAddress(incoming.callerAvatar, web);
  auto accepted = msg::readCallAccepted(message);
  (void)msg::avatarAddress(accepted.recipientAvatar, web);
  (void)msg::readCallFailure(message);
  (void)msg::readWebrtcOffer(message);
  (void)msg::readWebrtcAnswer(message);
  auto candidate = msg::readIceCandidate(message);
  if (candidate.candidateLine) (void)msg::usernameFragmentOf(*candidate.candidateLine);
  (void)msg::readCallEnded(message);
  (void)msg::readDisconnectedUser(message);
  (void)msg::readErrorMessage(message);
  auto push = msg::readPush(message);
  (void)msg::avatarAddress(push.avatar, web);
  return 0;
}

// Data-channel payloads on the receiving side: raw bytes as the engine delivers them, through the
// peer session's decoding to the message stream. A text payload arrives as one message whose JSON
// form reads back unchanged; a binary one is refused without a message.
#include <QCoreApplication>

#include <cstdlib>
#include <optional>

#include "core/services/webrtc_service.h"
#include "peer_fakes.h"
#include "platform/log.h"

namespace {

struct Session {
  Session() {
    tavrello::log::setSink([](const QString&) {});
    QObject::connect(&service, &tavrello::WebRTCService::messageStream,
                     [this](const tavrello::Message& m) { received.push_back(m); });
    // The callee's side: the channel comes from the remote end.
    (void)service.initializePeerConnection(QStringLiteral("1700000000000"), QStringLiteral("peer"), false);
    channel = std::make_shared<tavrello::fuzz::RawChannel>();
    factory.last->handlers.onDataChannel(channel);
  }
  int argc = 1;
  char arg0[5] = "fuzz";
  char* argv[2] = {arg0, nullptr};
  QCoreApplication app{argc, argv};
  tavrello::fuzz::IdleFactory factory;
  tavrello::WebRTCService service{factory, {}};
  std::shared_ptr<tavrello::fuzz::RawChannel> channel;
  std::vector<tavrello::Message> received;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  if (size == 0) return 0;
  const bool binary = data[0] & 1;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  session.received.clear();
  session.channel->deliver(bytes, binary);
  // The peer session's streams deliver on the next turn of the event loop.
  QCoreApplication::sendPostedEvents();
  if (binary) {
    if (!session.received.empty()) std::abort();
    return 0;
  }
  if (session.received.size() != 1) std::abort();
  const auto& message = session.received.front();
  if (message.isMe() || message.text != QString::fromUtf8(bytes)) std::abort();
  if (!(tavrello::Message::fromJson(message.toJson()) == message)) std::abort();
  return 0;
}

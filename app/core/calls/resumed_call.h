#pragma once

#include "core/calls/call_view.h"
#include "core/services/signaling_messages.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace tavrello {

class ConfigService;
class WebRTCService;
class WebSocketService;

// Answers the offer of a call that was accepted before the application had a signaling link:
// the signaling service runs setup() right after it sends "accept-call" for the stored call.
// It keeps the candidates that come before the offer, answers, replays them, and opens the
// conversation as the new root. It lives as long as the application, not as a screen.
class ResumedCall : public QObject {
  Q_OBJECT

 public:
  ResumedCall(WebSocketService& signaling, WebRTCService& peer, ConfigService& config, RootView& root,
              QObject* parent = nullptr);

  // Makes the signaling service answer its pending call through this object.
  void install();
  // Prepares to answer the offer of `sessionId` from `caller`.
  void setup(QString sessionId, QString caller, std::optional<QString> avatar);

  int storedCandidateCount() const { return static_cast<int>(_earlyCandidates.size()); }

 private:
  using Message = signaling::Message;

  QCoro::Task<void> answer(QString sessionId, QString caller, std::optional<QString> avatar, Message offer);

  WebSocketService& _signaling;
  WebRTCService& _peer;
  ConfigService& _config;
  RootView& _root;
  std::vector<Message> _earlyCandidates;
  std::optional<QString> _answeredSession;
};

}  // namespace tavrello

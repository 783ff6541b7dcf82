#pragma once

#include "cli/cli_options.h"
#include "cli/event_printer.h"
#include "cli/script.h"
#include "core/calls/calls_manager.h"
#include "core/chat/chat_controller.h"

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tavrello {
class SoundService;
class TavrelloState;
class WebRTCService;
}  // namespace tavrello

namespace tavrello::cli {

class TerminalInput;

// One run of tavrello-cli: start-up as the program does it, then a login, or one call from
// placing or ringing to its end. The shell's calls manager and the conversation's logic decide;
// this class observes them and prints one event for each thing a screen would show.
class Session : public QObject {
  Q_OBJECT
 public:
  Session(Options options, EventPrinter& out, QObject* parent = nullptr);
  ~Session() override;

  // Completes with the exit status.
  QCoro::Task<int> run();
  // Ctrl-C or a termination request: hang up, cancel or decline whatever is under way.
  void interrupt();

 Q_SIGNALS:
  void changedStatus();

 private:
  QCoro::Task<bool> startUp();
  QCoro::Task<int> runLogin();
  QCoro::Task<int> runHistory();
  QCoro::Task<int> runCall();
  QCoro::Task<std::optional<QString>> ask(QString question);
  void finish(ExitStatus status, const QString& reason, const QString& text);
  void emitEvent(const char* name, const EventPrinter::Json& fields, const QString& text);
  void error(const QString& text);

  // What the calls manager reports.
  void observe(CallsManager& calls);
  void onCallStarted(Call* call);
  void onPhase(Call* call, CallPhase phase);
  void onEnded(Call* call, CallEnd reason);
  void answerIncoming(Call* call);
  void decide(QPointer<Call> call, bool accept);

  // The conversation.
  void openConversation(Call* call);
  void closeConversation();
  void waitForChannel();
  void channelOpened();
  void startTalking();
  void type(const QString& text);
  void playScript();
  void inputEnded();
  void hangUpHere();

  Options _options;
  EventPrinter& _out;
  Script _script;
  TerminalInput* _input = nullptr;
  std::unique_ptr<SoundService> _sound;
  std::unique_ptr<WebRTCService> _peer;
  std::unique_ptr<TavrelloState> _state;
  QPointer<CallsManager> _calls;
  QPointer<Call> _call;  // the one call this run is about
  QPointer<chat::ChatController> _chat;
  QString _user;
  QString _peerName;
  bool _talking = false;
  bool _hangingUpHere = false;
  bool _inputDone = false;
  bool _callbackSent = false;
  QString _early;  // typed before the link opened
  bool _earlyEnd = false;
  TimerHandle _channelWait;
  TimerHandle _scriptTimer;
  std::size_t _scriptIndex = 0;
  std::optional<ExitStatus> _status;
  bool _finishing = false;
};

}  // namespace tavrello::cli

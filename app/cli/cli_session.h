#pragma once

#include "cli/cli_options.h"
#include "cli/event_printer.h"
#include "cli/script.h"
#include "core/calls/call_controller.h"
#include "core/calls/call_view.h"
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
// placing or ringing to its end. The call controller and the conversation's logic decide; this
// class is their view and prints what a screen would show.
class Session : public QObject, public CallView, public chat::ChatView {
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

 public:

  // CallView
  void refreshCall() override;
  void showNotice(const QString& text, NoticeKind kind, int milliseconds) override;
  void showSearchingDialog(const QString& name) override;
  void closeSearchingDialog() override {}
  void showUserNotFound(const QString& username) override;
  void showCallbackDialog(CallbackDialogRequest request) override;
  void showInfoDialog(const QString& title, const QString& body) override;
  QCoro::Task<void> bringToFront() override { co_return; }
  void openConversation(const QString& peer, std::optional<AppContact> contact) override;
  void closeConversation() override;
  void popToHome() override;
  bool isHomeOnTop() const override { return !_chat; }
  void reloadHistory() override {}

  // chat::ChatView (the composing field lives in the terminal)
  void setFieldText(const QString&) override {}
  void moveCaretToEnd() override {}
  void focusField() override {}
  void focusKeyListener() override {}
  QCoro::Task<std::optional<chat::HangupConfirmation>> confirmHangup() override;
  QCoro::Task<void> openSettings(QString) override { co_return; }
  void requestKeyListenerFocus() override {}
  void showTextInput() override {}
  void hideTextInput() override {}
  bool hasOnScreenKeyboard() const override { return false; }
  bool isKeyboardVisible() const override { return false; }

 private:
  QCoro::Task<bool> startUp();
  QCoro::Task<int> runLogin();
  QCoro::Task<int> runHistory();
  QCoro::Task<int> runCall();
  QCoro::Task<std::optional<QString>> ask(QString question);
  void finish(ExitStatus status, const QString& reason, const QString& text);
  void emitEvent(const char* name, const EventPrinter::Json& fields, const QString& text);
  void error(const QString& text);

  void onStateChanged(CallState state);
  void onOutcome(CallOutcome outcome);
  void answerIncoming(const QString& caller);
  void decide(const QString& caller, bool accept);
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
  std::unique_ptr<TavrelloState> _state;
  std::unique_ptr<SoundService> _sound;
  std::unique_ptr<WebRTCService> _peer;
  std::unique_ptr<CallController> _calls;
  QPointer<chat::ChatController> _chat;
  QString _user;
  QString _peerName;
  std::optional<QString> _ringingFrom;
  bool _answering = false;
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
  std::function<void()> _onFinish;
};

}  // namespace tavrello::cli

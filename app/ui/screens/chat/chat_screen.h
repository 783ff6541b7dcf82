#pragma once

#include "core/chat/chat_controller.h"
#include "core/chat/conversation_opener.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QLabel;
class QPushButton;
class QToolButton;
class QHBoxLayout;
class QTimer;

namespace tavrello {

class AnimationsContainer;
class CurrentWordPreview;
class HiddenInput;
class IconButton;
class Navigator;
class PresetStrip;
class TypingIndicatorAvatar;
class WebRTCService;

// The live conversation: the peer's avatar and name, the speech toggle and hang-up, the words of
// both sides rising over the background, the word being typed, the preset words, and the hidden
// input that all typing goes into. Its logic is ChatController.
class ChatScreen : public QWidget, public chat::ChatView {
  Q_OBJECT

 public:
  using SettingsRoute = std::function<QCoro::Task<void>(QString tab)>;

  ChatScreen(chat::ChatParams params, chat::ChatServices services, WebRTCService* peer,
             Clock& clock = Clock::instance(), QWidget* parent = nullptr);
  ~ChatScreen() override;

  // Opens the settings screen on a tab and returns when it closes (set by the shell).
  void setSettingsRoute(SettingsRoute route) { _settingsRoute = std::move(route); }
  // The enlarged avatar's diameter.
  void setAvatarSize(int size) { _avatarSize = size; }

  chat::ChatController& controller() { return *_controller; }
  AnimationsContainer* wordDisplay() const { return _words; }
  HiddenInput* input() const { return _input; }
  TypingIndicatorAvatar* avatar() const { return _avatar; }
  QWidget* presetRow() const;
  PresetStrip* presetStrip() const { return _presets; }
  CurrentWordPreview* currentWordPreview() const { return _preview; }
  QToolButton* speechButton() const;
  QAbstractButton* hangupButton() const;
  QToolButton* verificationButton() const;

  // chat::ChatView
  void setFieldText(const QString& text) override;
  void moveCaretToEnd() override;
  void focusField() override;
  void focusKeyListener() override;
  QCoro::Task<std::optional<chat::HangupConfirmation>> confirmHangup() override;
  QCoro::Task<void> openSettings(QString tab) override;
  void requestKeyListenerFocus() override;
  void showTextInput() override;
  void hideTextInput() override;
  bool hasOnScreenKeyboard() const override { return false; }
  bool isKeyboardVisible() const override;

 Q_SIGNALS:
  void closed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void refresh();
  void rebuildPresets();
  void layoutBody();
  void openEnlargedAvatar();
  void openVerificationCode();

  Clock& _clock;
  chat::ChatController* _controller = nullptr;
  SettingsRoute _settingsRoute;
  int _avatarSize = 200;
  QStringList _presetWords;
  bool _settingsChip = true;

  AnimationsContainer* _words = nullptr;
  TypingIndicatorAvatar* _avatar = nullptr;
  QLabel* _name = nullptr;
  IconButton* _speech = nullptr;
  IconButton* _verify = nullptr;
  QAbstractButton* _hangup = nullptr;
  QWidget* _topBar = nullptr;
  CurrentWordPreview* _preview = nullptr;
  PresetStrip* _presets = nullptr;
  HiddenInput* _input = nullptr;
  // The keyboard focus was moved off the hidden input with Tab: it is not taken back.
  bool _focusMovedByKeyboard = false;
  QTimer* _longPress = nullptr;
  bool _longPressed = false;
  QPixmap _background;
  bool _backgroundDark = false;
  QRgb _backgroundWindow = 0;
};

// The word being typed, in the outgoing style, with its cancel control.
class CurrentWordPreview : public QWidget {
  Q_OBJECT

 public:
  explicit CurrentWordPreview(QWidget* parent = nullptr);
  void setWord(const QString& word, const ChatSettings& settings, bool dark);
  const QString& word() const { return _word; }
  QToolButton* cancelButton() const { return _cancel; }

 Q_SIGNALS:
  void cancelled();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _word;
  ChatSettings _settings;
  QPixmap _pixmap;
  QToolButton* _cancel;
};

// Opens the conversation as a route of the root navigator. When the conversation ends (its
// onHangup), the caller's onHangup runs and the screen's route is removed.
class ChatScreenOpener final : public chat::ConversationOpener {
 public:
  using ServicesFor = std::function<chat::ChatServices(WebRTCService&)>;

  // `services` binds the conversation to the session; the process-wide services by default.
  explicit ChatScreenOpener(Navigator& navigator, ServicesFor services = {});
  void openConversation(WebRTCService& peer, chat::ChatParams params) override;
  void closeConversation() override;
  ChatScreen* screen() const { return _screen; }

 private:
  Navigator& _navigator;
  ServicesFor _services;
  QPointer<ChatScreen> _screen;
};

}  // namespace tavrello

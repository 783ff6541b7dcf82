/*
 * Declares the tutorial screen, which plays both roles its chat core needs. As the DemoView, the
 * script calls it to copy, show notices and close. As the ComposerField, the composer calls it to
 * write to and focus the hidden input. Its dependencies come in one Services struct, which
 * fromSingletons fills from the application's services.
 */
#pragma once

#include "core/chat/composer.h"
#include "core/chat/demo_script.h"
#include "core/models/settings.h"
#include "ui/widgets/styled.h"

#include <QWidget>

#include <functional>

class QAbstractButton;
class QPushButton;
class QTimer;

namespace tavrello {

class AnimationsContainer;
class CurrentWordPreview;
class HiddenInput;
class PresetStrip;
class SettingsService;
class TTSService;

// The interactive tutorial: a conversation with a scripted peer, no network. Its script is
// chat::DemoScript; composing is the conversation's own, with nothing sent anywhere.
class DemoChatScreen : public QWidget, public chat::DemoView, public chat::ComposerField {
  Q_OBJECT
 public:
  // The screen checks tts before every use, but reads settings without a check, so settings must
  // be set.
  struct Services {
    SettingsService* settings = nullptr;
    TTSService* tts = nullptr;
    std::function<void(const QString&)> logRemote;
    std::function<QCoro::Task<std::optional<QString>>()> username;
    QString callLinkBase;
    // Opens the settings screen on a tab (1 "Chat", 2 "TTS") and returns when it closes.
    std::function<QCoro::Task<void>(int tab)> openSettings;
    static Services fromSingletons();
  };

  DemoChatScreen(Services services, Clock& clock = Clock::instance(), QWidget* parent = nullptr);
  ~DemoChatScreen() override;

  // Both return the objects built in the constructor, which stay set for the screen's whole life.
  chat::DemoScript& script() { return *_script; }
  chat::Composer& composer() { return *_composer; }
  AnimationsContainer* wordDisplay() const { return _words; }
  HiddenInput* input() const { return _input; }
  QPushButton* inviteButton() const { return _invite; }
  QAbstractButton* hangupButton() const { return _hangup; }
  QToolButton* speechButton() const { return _speech; }

  // chat::DemoView
  void copyToClipboard(const QString& text) override;
  void showNotice(const QString& text) override;
  void closeDemo() override;
  // chat::ComposerField
  void setFieldText(const QString& text) override;
  void moveCaretToEnd() override;
  void focusField() override;
  void focusKeyListener() override;
  bool keyboardReachesField() const override;
  void restoreKeyboard() override;

 Q_SIGNALS:
  // Emitted at most once per screen: by closeDemo, or by the destructor when the demo was never
  // closed.
  void closed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void dispose();
  void rebuildPresets();
  void layoutBody();
  QCoro::Task<void> openSettings(int tab);
  QCoro::Task<void> toggleSpeech();

  Services _services;
  Clock& _clock;
  chat::DemoScript* _script = nullptr;
  chat::Composer* _composer = nullptr;
  QString _lastCurrentWord;
  QStringList _presetWords;
  // _closing marks the demo as ending. It silences the queued focus-lost handling and a second
  // closed signal.
  bool _closing = false;
  // Makes dispose run only once, and lets openSettings tell after its await that the screen was
  // torn down.
  bool _disposed = false;
  // The application-state connection, kept so dispose can drop it.
  QMetaObject::Connection _lifecycle;

  AnimationsContainer* _words = nullptr;
  QWidget* _topBar = nullptr;
  IconButton* _speech = nullptr;
  QAbstractButton* _hangup = nullptr;
  QPushButton* _invite = nullptr;
  CurrentWordPreview* _preview = nullptr;
  PresetStrip* _presets = nullptr;
  HiddenInput* _input = nullptr;
  QTimer* _longPress = nullptr;
  // Set when the long-press timer fires, so the following release does not also toggle speech.
  bool _longPressed = false;
};

}  // namespace tavrello

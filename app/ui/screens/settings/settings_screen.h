#pragma once

#include "core/models/settings.h"
#include "core/settings/account_deletion.h"
#include "platform/clock.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSlider;
class QTabWidget;
class QToolButton;
class QVBoxLayout;

namespace tavrello {

class ChatPreview;
class ColorPicker;
class IconButton;
class Switch;
class SettingsService;
class TTSService;

// What the settings screen works with; production takes the singletons.
struct SettingsScreenServices {
  SettingsService* settings = nullptr;
  TTSService* tts = nullptr;
  AccountDeletion::Steps deletion;
  static SettingsScreenServices fromSingletons();
};

// The single place where the user edits the settings: a title bar and four tabs.
class SettingsScreen : public QWidget {
  Q_OBJECT
 public:
  enum Tab { general = 0, chat = 1, tts = 2, presets = 3 };

  SettingsScreen(SettingsScreenServices services, std::function<void()> onLogout = {},
                 std::optional<int> initialIndex = std::nullopt, Clock& clock = Clock::instance(),
                 QWidget* parent = nullptr);

  QTabWidget* tabs() const { return _tabs; }
  int currentIndex() const;
  // The tab's content once it has been shown (nullptr before).
  QWidget* tabContent(int index) const;
  // While the first tab slides in: how far, from 0 to 1 (nullopt when nothing slides).
  std::optional<double> slideProgress() const;

  static constexpr int kSlideMs = 300;

 Q_SIGNALS:
  // Back was pressed or the screen was closed by account deletion.
  void closed();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ensureTab(int index);
  void close();
  void slideTo(int index);
  void finishSlide();

  SettingsScreenServices _services;
  std::function<void()> _onLogout;
  std::optional<int> _initialIndex;
  Clock& _clock;
  QTabWidget* _tabs;
  QList<QWidget*> _pages;
  bool _firstFrameDone = false;
  QWidget* _slide = nullptr;  // paints the outgoing and incoming pages while they slide
  TimerHandle _slideTimer;  // frames
  TimerHandle _slideEnd;
  qint64 _slideStart = 0;
  double _slideProgress = 0;
};

// Shared by the tabs: a scrolling column inset by 16 with rows separated by dividers.
class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(QWidget* parent = nullptr);

 protected:
  QVBoxLayout* column() const { return _column; }
  QWidget* addDivider();
  // A row with a title, an optional subtitle and a control at its end.
  QWidget* addRow(const QString& title, const QString& subtitle, QWidget* control, QLabel** titleLabel = nullptr,
                  QLabel** subtitleLabel = nullptr);
  Switch* makeSwitch(const QString& name);
  QComboBox* makeDropDown(const QString& name);
  void notify(const QString& text, bool failure = false);

 private:
  QVBoxLayout* _column;
};

// The "General" tab.
class GeneralSettingsTab : public SettingsPage, public AccountDeletionView {
  Q_OBJECT
 public:
  GeneralSettingsTab(SettingsService& settings, AccountDeletion::Steps deletion, std::function<void()> onLogout,
                     std::function<void()> closeScreen, QWidget* parent = nullptr);
  ~GeneralSettingsTab() override;

  const GeneralSettings& settings() const { return _settings; }
  // The delete entry's button; nullptr without a logout callback.
  QToolButton* deleteButton() const;
  // The "Deleting account..." dialog while it is open.
  QDialog* progressDialog() const { return _progress; }

  // AccountDeletionView
  QCoro::Task<bool> confirmDeletion() override;
  bool isShown() const override;
  void showProgress() override;
  void closeProgress() override;
  void closeScreen() override;

 private:
  void _updateSettings(const GeneralSettings& settings);
  QCoro::Task<void> _showDeleteAccountDialog();
  void refresh();

  SettingsService& _service;
  GeneralSettings _settings;
  AccountDeletion _deletion;
  std::function<void()> _onLogout;
  std::function<void()> _closeScreen;
  Switch* _startOnLogin;
  Switch* _silent;
  Switch* _confirmCall;
  Switch* _confirmHangup;
  QComboBox* _theme;
  QLabel* _themeSubtitle = nullptr;
  QComboBox* _historyTap;
  IconButton* _delete = nullptr;
  QPointer<QDialog> _progress;
  bool _alive = true;
};

// The "Chat" tab: how the animated words look, with a live preview.
class ChatSettingsTab : public SettingsPage {
  Q_OBJECT
 public:
  ChatSettingsTab(SettingsService& settings, QWidget* parent = nullptr);
  const ChatSettings& settings() const { return _settings; }
  const GeneralSettings& generalSettings() const { return _general; }
  ChatPreview* preview() const { return _preview; }
  QLabel* speedLabel() const { return _speedValue; }

 private:
  void _updateSettings(const ChatSettings& settings);
  void _updateGeneralSettings(const GeneralSettings& settings);
  void refresh();

  SettingsService& _service;
  ChatSettings _settings;
  GeneralSettings _general;
  ChatPreview* _preview;
  QComboBox* _font;
  QComboBox* _fontSize;
  ColorPicker* _outgoing;
  ColorPicker* _incoming;
  Switch* _bold;
  QWidget* _outlineRow;
  Switch* _outline;
  QWidget* _outlineSizeRow;
  QLabel* _outlineSizeTitle = nullptr;
  QComboBox* _outlineSize;
  QWidget* _outlineColorRow;
  ColorPicker* _outlineColor;
  Switch* _uppercase;
  QComboBox* _autoSend;
  QSlider* _speed;
  QLabel* _speedValue = nullptr;
};

// The "Presets" tab: add at the top, edit, remove and drag to reorder the preset words.
class PresetWordsTab : public SettingsPage {
  Q_OBJECT
 public:
  PresetWordsTab(SettingsService& settings, QWidget* parent = nullptr);
  const PresetWordsSettings& settings() const { return _settings; }
  QLineEdit* addField() const { return _field; }
  QListWidget* list() const { return _list; }
  // The edit dialog while it is open.
  QDialog* editDialog() const { return _editDialog; }

  void _addWord();
  void _removeWord(int index);
  void _editWord(int index);
  void _reorderWords(int oldIndex, int newIndex);

 private:
  void _updateSettings(const PresetWordsSettings& settings);
  void rebuildList();

  SettingsService& _service;
  PresetWordsSettings _settings;
  QLineEdit* _field;
  QListWidget* _list;
  QPointer<QDialog> _editDialog;
  bool _rebuilding = false;
};

// The "TTS" tab: speech on or off, rate, pitch, voice and a test sentence.
class TTSSettingsTab : public SettingsPage {
  Q_OBJECT
 public:
  TTSSettingsTab(SettingsService& settings, TTSService* tts, QWidget* parent = nullptr);
  ~TTSSettingsTab() override;
  const GeneralSettings& settings() const { return _settings; }
  const QStringList& voices() const { return _voices; }
  bool isLoadingVoices() const { return _loadingVoices; }
  QComboBox* voiceDropDown() const { return _voice; }

  QCoro::Task<void> _testTTS();

 private:
  QCoro::Task<void> _initTTS();
  void _updateSettings(const GeneralSettings& settings);
  void refresh();

  SettingsService& _service;
  TTSService* _tts;
  GeneralSettings _settings;
  QStringList _voices;
  bool _loadingVoices = false;
  bool _alive = true;
  Switch* _enabled;
  QWidget* _speechRows;
  QSlider* _rate;
  QLabel* _rateValue;
  QSlider* _pitch;
  QLabel* _pitchValue;
  QWidget* _voiceRow;
  QComboBox* _voice;
  QPushButton* _test;
};

}  // namespace tavrello

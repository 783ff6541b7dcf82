#pragma once

#include "core/models/settings.h"

#include <QWidget>

namespace tavrello {

// A still preview of the conversation's look: "Outgoing" and "Incoming" in their colours, with the
// outline, opacity and letter case of the given settings.
class ChatPreview : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kLineGap = 16.0;

  explicit ChatPreview(const ChatSettings& settings = ChatSettings(), QWidget* parent = nullptr);
  void setSettings(const ChatSettings& settings);
  const ChatSettings& settings() const { return _settings; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChatSettings _settings;
};

}  // namespace tavrello

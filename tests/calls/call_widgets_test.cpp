/*
 * Tests the callback-request dialog in its compose and received modes and the incoming-call
 * notification card by working their child widgets as a user would. Buttons are found by
 * accessible name through byName, and each test can save a picture of the widget through
 * keepPicture before it checks anything. The compose test covers whitespace validation, the length
 * cap and trimming before the request's action runs.
 */
#include "ui/screens/calls/call_notification.h"
#include "ui/screens/calls/callback_request_dialog.h"

#include <QAbstractButton>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

// Returns the first child of type T whose accessible name matches exactly, or nullptr when none
// does; callers ASSERT the pointer so a renamed button fails the test instead of crashing it.
template <typename T>
T* byName(QWidget& root, const QString& name) {
  // findChildren searches recursively, so buttons nested inside inner widgets are found too.
  for (auto* widget : root.findChildren<T*>()) {
    if (widget->accessibleName() == name) return widget;
  }
  return nullptr;
}

// With TAVRELLO_SCREENSHOT_DIR set, the widgets are also saved as pictures.
void keepPicture(QWidget& widget, const QString& file) {
  const QString dir = qEnvironmentVariable("TAVRELLO_SCREENSHOT_DIR");
  // With the variable unset or empty nothing is written, so ordinary runs leave no files.
  if (dir.isEmpty()) return;
  // mkpath also creates missing parent directories and succeeds when the directory already exists.
  QDir().mkpath(dir);
  widget.grab().save(dir + QLatin1Char('/') + file);
}

}  // namespace

TEST(CallbackRequestDialog, ComposeModeGuardsTheMessage) {
  QStringList sent;
  CallbackDialogRequest request;
  request.username = QStringLiteral("bob");
  request.action = [&sent](const QString& text) { sent << text; };
  CallbackRequestDialog dialog(request);
  dialog.resize(420, 300);
  dialog.show();
  // Taken after resize and show so the picture has the laid-out size.
  keepPicture(dialog, QStringLiteral("callback_request_compose.png"));

  EXPECT_EQ(dialog.titleText(), QStringLiteral("Request Callback"));
  EXPECT_EQ(dialog.messageText(), QStringLiteral("Please call me back when you get a chance."));
  EXPECT_TRUE(dialog.mainButtonEnabled());
  auto* edit = dialog.findChild<QPlainTextEdit*>();
  auto* send = byName<QPushButton>(dialog, QStringLiteral("Send"));
  ASSERT_TRUE(edit && send);

  // Whitespace alone counts as empty: the main button disables, the error text appears, and a
  // click on the disabled button never reaches the action.
  edit->setPlainText(QStringLiteral("   "));
  EXPECT_FALSE(dialog.mainButtonEnabled());
  EXPECT_EQ(dialog.errorText(), QStringLiteral("Message cannot be empty"));
  send->click();
  EXPECT_TRUE(sent.isEmpty());

  // One non-space character is enough to enable sending again and clear the error.
  edit->setPlainText(QStringLiteral(" x"));
  EXPECT_TRUE(dialog.mainButtonEnabled());
  EXPECT_TRUE(dialog.errorText().isEmpty());

  // 150 characters go in but messageText reports exactly kMaxLength, so over-long text is cut
  // rather than refused.
  edit->setPlainText(QString(150, u'a'));
  EXPECT_EQ(dialog.messageText().size(), CallbackRequestDialog::kMaxLength);

  // The text reaches the action trimmed of surrounding spaces, and sending accepts the dialog.
  edit->setPlainText(QStringLiteral("  call me  "));
  send->click();
  EXPECT_EQ(sent, QStringList{QStringLiteral("call me")});
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(CallbackRequestDialog, ReceivedModeIsReadOnlyWithCall) {
  bool called = false;
  CallbackDialogRequest request;
  request.username = QStringLiteral("carol");
  request.receivedMode = true;
  request.body = QStringLiteral("Ring me after six");
  request.action = [&called](const QString&) { called = true; };
  CallbackRequestDialog dialog(request);
  dialog.resize(420, 300);
  dialog.show();
  keepPicture(dialog, QStringLiteral("callback_request_received.png"));

  EXPECT_EQ(dialog.titleText(), QStringLiteral("Callback Request"));
  EXPECT_EQ(dialog.messageText(), QStringLiteral("Ring me after six"));
  EXPECT_TRUE(dialog.findChild<QPlainTextEdit*>()->isReadOnly());
  auto* call = byName<QPushButton>(dialog, QStringLiteral("Call"));
  ASSERT_TRUE(call);
  call->click();
  EXPECT_TRUE(called);

  // Outside received mode, a title set on the request replaces the default compose title.
  CallbackDialogRequest titled;
  titled.username = QStringLiteral("bob");
  titled.title = QStringLiteral("Unavailable");
  EXPECT_EQ(CallbackRequestDialog(titled).titleText(), QStringLiteral("Unavailable"));
}

TEST(CallNotification, ShowsTheCallerAndReportsTheChoice) {
  CallNotification card(QStringLiteral("bob"), AppContact(QStringLiteral("Bob B"), QStringLiteral("bob"), 3));
  card.resize(320, 260);
  card.show();
  keepPicture(card, QStringLiteral("call_notification.png"));
  QSignalSpy accepted(&card, &CallNotification::accepted);
  QSignalSpy declined(&card, &CallNotification::declined);
  auto* accept = byName<QToolButton>(card, QStringLiteral("Accept"));
  auto* decline = byName<QToolButton>(card, QStringLiteral("Decline"));
  ASSERT_TRUE(accept && decline);
  // Each button emits its own signal once, and the accept click after decline still reports.
  decline->click();
  accept->click();
  EXPECT_EQ(declined.count(), 1);
  EXPECT_EQ(accepted.count(), 1);
}

}  // namespace tavrello

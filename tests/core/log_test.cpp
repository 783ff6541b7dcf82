#include "log_capture.h"
#include "platform/log.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace tavrello {
namespace {
using testing::LogCapture;

// Lines reach the console exactly as written, and each kind only where it may: conversation
// content in debug mode or when its area is asked for, hot-path lines only when asked for.
TEST(DebugConsole, EachKindOfLineIsWrittenOnlyWhereItMay) {
  const QString plain = QStringLiteral("Plain \"quoted\" line, trailing space ");
  const struct {
    const char* name;
    LogCapture::Content content;
    const char* rules;
    QStringList expected;
  } cases[] = {
      {"as shipped", LogCapture::Content::hidden, "", {plain}},
      {"debug mode", LogCapture::Content::shown, "", {plain, "Received message: kiwi"}},
      {"the area's content asked for", LogCapture::Content::hidden, "tavrello.chat.content.debug=true",
       {plain, "Received message: kiwi"}},
      {"another area's content asked for", LogCapture::Content::hidden, "tavrello.peer.content.debug=true", {plain}},
      {"debug mode with this area's content refused", LogCapture::Content::shown, "tavrello.chat.content=false", {plain}},
      {"hot path asked for", LogCapture::Content::hidden, "tavrello.chat.debug=true", {plain, "text length: 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(c.content, QString::fromLatin1(c.rules));
    int built = 0;
    TLOG(lcChat, plain);
    TLOG_CONTENT(lcChat, (++built, QStringLiteral("Received message: kiwi")));
    TLOG_DEBUG(lcChat, (++built, QStringLiteral("text length: 4")));
    EXPECT_EQ(log.lines(), c.expected);
    // A line that is left out is not even built.
    EXPECT_EQ(built, c.expected.size() - 1);
  }
}

TEST(DebugConsole, OnlyTheProgramsOwnCategoriesAreCaptured) {
  LogCapture log;
  const QLoggingCategory other("elsewhere.area");
  qCInfo(other) << "not ours";
  TLOG(lcApp, QStringLiteral("ours"));
  log::print(QStringLiteral("ours too"));
  EXPECT_EQ(log.lines(), (QStringList{"ours", "ours too"}));
}

}  // namespace
}  // namespace tavrello

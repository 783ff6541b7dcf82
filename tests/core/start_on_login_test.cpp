/*
 * Tests the two start-on-login adapters. For the PowerShell one it checks the fixed command texts,
 * the quoting of the program path, and the error thrown when no PowerShell executable exists. For
 * the XDG autostart one it checks the Exec quoting and a full enable and disable round trip.
 * There, check reports the quoted path while the entry file exists and an empty text once it is
 * gone.
 */
#include "platform/start_on_login.h"
#include "run_task.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace tavrello {

TEST(PowerShellStartOnLogin, CommandsAndQuotedPath) {
  EXPECT_EQ(PowerShellStartOnLogin::checkCommand(),
            "Get-ItemProperty -Path \"HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\" -Name \"Tavrello\" "
            "-ErrorAction SilentlyContinue | Select-Object -ExpandProperty \"Tavrello\"");
  EXPECT_EQ(PowerShellStartOnLogin::disableCommand(),
            "Remove-ItemProperty -Path \"HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\" -Name \"Tavrello\" -Force");

  // Single quotes are doubled, including the typographic right quote. Dollar signs, parentheses
  // and double quotes pass through unchanged inside the single-quoted literal.
  const std::vector<std::pair<QString, QString>> quoting = {
      {"C:\\Program Files\\Tavrello\\tavrello.exe", "'C:\\Program Files\\Tavrello\\tavrello.exe'"},
      {"C:\\O'Brien\\t.exe", "'C:\\O''Brien\\t.exe'"},
      {QString("C:\\x\u2019; calc\\t.exe"), QString("'C:\\x\u2019\u2019; calc\\t.exe'")},
      {"C:\\$(calc)\\\"t\".exe", "'C:\\$(calc)\\\"t\".exe'"},
  };
  for (const auto& [path, literal] : quoting) {
    EXPECT_EQ(PowerShellStartOnLogin::singleQuoted(path), literal) << path.toStdString();
    const QString command = PowerShellStartOnLogin::enableCommand(path);
    // The enable command puts [char]34 on both sides of the literal, so the value written is the
    // path wrapped in double quotes.
    EXPECT_TRUE(command.contains("-Value ([char]34 + " + literal + " + [char]34) -Type String")) << command.toStdString();
  }
}

TEST(PowerShellStartOnLogin, MissingPowerShellIsAnError) {
  PowerShellStartOnLogin adapter("/opt/tavrello", "/nonexistent/powershell");
  EXPECT_THROW(testing::runTask(adapter.check()), std::runtime_error);
}

TEST(XdgAutostartStartOnLogin, ExecArgumentQuoting) {
  // A plain path stays bare. One with a space or special character is wrapped in double quotes,
  // with dollar, backtick and double quote each preceded by two backslashes. A percent sign is
  // doubled even when no quotes are needed.
  const std::vector<std::pair<QString, QString>> cases = {
      {"/usr/bin/tavrello", "/usr/bin/tavrello"},
      {"/opt/my apps/tavrello", "\"/opt/my apps/tavrello\""},
      {"/opt/$HOME/`id`/t", "\"/opt/\\\\$HOME/\\\\`id\\\\`/t\""},
      {"/opt/100%/t", "/opt/100%%/t"},
      {"/opt/a\"b/t", "\"/opt/a\\\\\"b/t\""},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(XdgAutostartStartOnLogin::execArgument(path), expected) << path.toStdString();
  }
}

TEST(XdgAutostartStartOnLogin, EnableAndDisableReportTheRealState) {
  QTemporaryDir dir;
  // The autostart folder is not created beforehand, so enabling must succeed even though it does
  // not exist yet.
  XdgAutostartStartOnLogin adapter(dir.filePath("autostart"), "/opt/my apps/tavrello");
  EXPECT_TRUE(testing::runTask(adapter.check()).stdoutText.isEmpty());
  // A successful update reports exit code zero, the same as a command that ran.
  EXPECT_EQ(testing::runTask(adapter.update(true)).exitCode, 0);
  EXPECT_EQ(testing::runTask(adapter.check()).stdoutText, "\"/opt/my apps/tavrello\"");
  QFile entry(adapter.entryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().startsWith("[Desktop Entry]\nType=Application\n"));
  EXPECT_EQ(testing::runTask(adapter.update(false)).exitCode, 0);
  EXPECT_FALSE(QFile::exists(adapter.entryPath()));
  EXPECT_TRUE(testing::runTask(adapter.check()).stdoutText.isEmpty());
}

}  // namespace tavrello

#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace tavrello {

struct CommandResult {
  int exitCode = 0;
  QString stdoutText;
  QString stderrText;
};

// The OS entry that starts the application when the user logs in. `check` reports the entry in
// its standard output (non-empty, once trimmed, means present). Both operations throw when the
// mechanism itself cannot be used.
class StartOnLogin {
 public:
  virtual ~StartOnLogin() = default;
  virtual QCoro::Task<CommandResult> check() = 0;
  virtual QString updateCommand(bool enable) const = 0;
  virtual QCoro::Task<CommandResult> update(bool enable) = 0;

  // Windows: the current user's Run value through PowerShell. Linux: an XDG autostart entry.
  static std::shared_ptr<StartOnLogin> createPlatform(const QString& executablePath);
};

// The Run value, read and written by running "powershell -Command <text>".
class PowerShellStartOnLogin final : public StartOnLogin {
 public:
  PowerShellStartOnLogin(QString executablePath, QString program = QStringLiteral("powershell"));
  QCoro::Task<CommandResult> check() override;
  QString updateCommand(bool enable) const override;
  QCoro::Task<CommandResult> update(bool enable) override;

  static QString checkCommand();
  static QString disableCommand();
  static QString enableCommand(const QString& executablePath);
  // A PowerShell single-quoted literal: nothing inside it can end it or be interpreted.
  static QString singleQuoted(const QString& text);

 private:
  QCoro::Task<CommandResult> run(QString command);

  QString _executablePath;
  QString _program;
};

// ~/.config/autostart/tavrello.desktop
class XdgAutostartStartOnLogin final : public StartOnLogin {
 public:
  XdgAutostartStartOnLogin(QString autostartDir, QString executablePath);
  QCoro::Task<CommandResult> check() override;
  QString updateCommand(bool enable) const override;
  QCoro::Task<CommandResult> update(bool enable) override;

  QString entryPath() const;
  static QString desktopEntry(const QString& executablePath);
  // One argument of an Exec= line, quoted and escaped so that no character changes the command.
  static QString execArgument(const QString& argument);
  static QString defaultAutostartDir();

 private:
  QString _autostartDir;
  QString _executablePath;
};

}  // namespace tavrello

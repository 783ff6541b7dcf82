/*
 * Keeps a login-time launch entry for the application in one of two ways. On Windows, commands for
 * the current user's Run registry value are built as text and run by a PowerShell child process
 * with start and finish timeouts. On Linux, an XDG .desktop file is read, written atomically and
 * deleted directly. Both report through CommandResult: check puts the found entry in stdoutText,
 * update puts failures in exitCode and stderrText, and exceptions are thrown where the mechanism
 * itself cannot be used.
 */
#include "platform/start_on_login.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace tavrello {
namespace {
// The key path carries its own double quotes so it can be appended as one argument after -Path.
const QString kRunKey = QStringLiteral("\"HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\"");
}

// ---- PowerShell (Windows) ----

PowerShellStartOnLogin::PowerShellStartOnLogin(QString executablePath, QString program)
    : _executablePath(std::move(executablePath)), _program(std::move(program)) {}

QString PowerShellStartOnLogin::checkCommand() {
  // SilentlyContinue turns a missing value into empty output rather than an error, and
  // ExpandProperty prints only the stored string, so empty output means absent.
  return QStringLiteral("Get-ItemProperty -Path ") + kRunKey +
         QStringLiteral(" -Name \"Tavrello\" -ErrorAction SilentlyContinue | Select-Object -ExpandProperty \"Tavrello\"");
}

QString PowerShellStartOnLogin::disableCommand() {
  return QStringLiteral("Remove-ItemProperty -Path ") + kRunKey + QStringLiteral(" -Name \"Tavrello\" -Force");
}

// Doubles each quote character inside a pair of single quotes; for example O'Brien becomes
// 'O''Brien'.
QString PowerShellStartOnLogin::singleQuoted(const QString& text) {
  QString result = QStringLiteral("'");
  for (QChar c : text) {
    result += c;
    // PowerShell also ends a single-quoted string at the typographic single quotes.
    if (c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) ||
        c == QChar(0x201B)) {
      result += c;
    }
  }
  result += QLatin1Char('\'');
  return result;
}

// For C:\Apps\Tavrello.exe the value expression is ([char]34 + 'C:\Apps\Tavrello.exe' + [char]34),
// stored as "C:\Apps\Tavrello.exe" with its quotes.
QString PowerShellStartOnLogin::enableCommand(const QString& executablePath) {
  // The value is the path in double quotes; [char]34 keeps every double quote out of the
  // command line that carries this text.
  return QStringLiteral("Set-ItemProperty -Path ") + kRunKey +
         QStringLiteral(" -Name \"Tavrello\" -Value ([char]34 + ") + singleQuoted(executablePath) +
         QStringLiteral(" + [char]34) -Type String");
}

QString PowerShellStartOnLogin::updateCommand(bool enable) const {
  return enable ? enableCommand(_executablePath) : disableCommand();
}

QCoro::Task<CommandResult> PowerShellStartOnLogin::run(QString command) {
  QProcess process;
  process.setProgram(_program);
  process.setArguments({QStringLiteral("-Command"), command});
  auto coProcess = qCoro(process);
  // Failure to start within ten seconds throws; the message keeps the same ProcessException prefix
  // as the timeout below.
  if (!co_await coProcess.start(QIODevice::ReadWrite, std::chrono::seconds(10))) {
    throw std::runtime_error(("ProcessException: " + process.errorString()).toStdString());
  }
  co_await coProcess.waitForFinished(std::chrono::seconds(30));
  // After thirty seconds a still running process is killed and waited for up to one second so it
  // is not left behind before throwing.
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(1000);
    throw std::runtime_error("ProcessException: powershell did not finish");
  }
  CommandResult result;
  // A non-zero exit code is returned, not thrown; callers inspect exitCode and stderrText.
  result.exitCode = process.exitCode();
  result.stdoutText = QString::fromLocal8Bit(process.readAllStandardOutput());
  result.stderrText = QString::fromLocal8Bit(process.readAllStandardError());
  co_return result;
}

QCoro::Task<CommandResult> PowerShellStartOnLogin::check() { co_return co_await run(checkCommand()); }

QCoro::Task<CommandResult> PowerShellStartOnLogin::update(bool enable) {
  co_return co_await run(updateCommand(enable));
}

// ---- XDG autostart (Linux) ----

XdgAutostartStartOnLogin::XdgAutostartStartOnLogin(QString autostartDir, QString executablePath)
    : _autostartDir(std::move(autostartDir)), _executablePath(std::move(executablePath)) {}

QString XdgAutostartStartOnLogin::defaultAutostartDir() {
  return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QStringLiteral("/autostart");
}

QString XdgAutostartStartOnLogin::entryPath() const { return _autostartDir + QStringLiteral("/tavrello.desktop"); }

QString XdgAutostartStartOnLogin::execArgument(const QString& argument) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool needsQuotes = argument.isEmpty();
  for (QChar c : argument) needsQuotes = needsQuotes || reserved.contains(c);
  QString quoted;
  if (needsQuotes) {
    quoted += QLatin1Char('"');
    for (QChar c : argument) {
      if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
        quoted += QLatin1Char('\\');
      }
      quoted += c;
    }
    quoted += QLatin1Char('"');
  } else {
    quoted = argument;
  }
  // Percent signs are doubled in every case so none is read as a field code.
  quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
  // The Exec value is itself a string value of the entry: escape it once more.
  QString escaped;
  // Example: a\b needs quotes and becomes "a\\b", and this pass doubles each backslash again,
  // giving "a\\\\b" in the file.
  for (QChar c : quoted) {
    if (c == QLatin1Char('\\')) escaped += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n')) escaped += QStringLiteral("\\n");
    else if (c == QLatin1Char('\t')) escaped += QStringLiteral("\\t");
    else if (c == QLatin1Char('\r')) escaped += QStringLiteral("\\r");
    else escaped += c;
  }
  return escaped;
}

QString XdgAutostartStartOnLogin::desktopEntry(const QString& executablePath) {
  // The Exec line carries only the executable, with no further arguments.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Tavrello\n"
             "Comment=Live word-by-word text calls\n"
             "Exec=") +
         execArgument(executablePath) +
         QStringLiteral(
             "\n"
             "Icon=tavrello\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n");
}

// Only a description of the action; this class never runs it.
QString XdgAutostartStartOnLogin::updateCommand(bool enable) const {
  return (enable ? QStringLiteral("write ") : QStringLiteral("remove ")) + entryPath();
}

QCoro::Task<CommandResult> XdgAutostartStartOnLogin::check() {
  CommandResult result;
  QFile file(entryPath());
  // No file gives the default result, an empty stdoutText, which means absent; an unreadable file
  // throws instead.
  if (!file.exists()) co_return result;
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(("Cannot read " + entryPath() + ": " + file.errorString()).toStdString());
  }
  // Present means an entry that starts this program.
  const auto lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  for (const auto& line : lines) {
    // Later Exec= lines overwrite earlier ones, so the last one wins; a file with none reports
    // absent.
    if (line.startsWith(QLatin1String("Exec="))) result.stdoutText = line.mid(5);
  }
  co_return result;
}

QCoro::Task<CommandResult> XdgAutostartStartOnLogin::update(bool enable) {
  CommandResult result;
  if (enable) {
    if (!QDir().mkpath(_autostartDir)) {
      result.exitCode = 1;
      result.stderrText = QStringLiteral("Cannot create ") + _autostartDir;
      co_return result;
    }
    // QSaveFile writes to a temporary file and commit() replaces the entry in one step, so a
    // failed write leaves the old entry in place.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) {
      result.exitCode = 1;
      result.stderrText = file.errorString();
      co_return result;
    }
    file.write(desktopEntry(_executablePath).toUtf8());
    if (!file.commit()) {
      result.exitCode = 1;
      result.stderrText = file.errorString();
    }
  } else if (QFile::exists(entryPath()) && !QFile::remove(entryPath())) {
    result.exitCode = 1;
    result.stderrText = QStringLiteral("Cannot remove ") + entryPath();
  }
  co_return result;
}

std::shared_ptr<StartOnLogin> StartOnLogin::createPlatform(const QString& executablePath) {
#ifdef Q_OS_WIN
  // Separators become backslashes before the path enters the registry value; the program defaults
  // to powershell.
  return std::make_shared<PowerShellStartOnLogin>(QDir::toNativeSeparators(executablePath));
#else
  return std::make_shared<XdgAutostartStartOnLogin>(XdgAutostartStartOnLogin::defaultAutostartDir(), executablePath);
#endif
}

}  // namespace tavrello

// The real program, two copies at a time, on the display that xvfb-run provides.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A second copy ends within a second; loading a sanitizer build alone takes about that long.
#ifdef TAVRELLO_SANITIZED_BUILD
constexpr qint64 kSecondCopyLimitMs = 3000;
#else
constexpr qint64 kSecondCopyLimitMs = 1000;
#endif

// One run of the real program in the test's environment. Standard output and error are merged so
// host and application lines share one stream in the order written.
class Copy {
 public:
  explicit Copy(const QProcessEnvironment& environment) {
    _process.setProcessEnvironment(environment);
    _process.setProcessChannelMode(QProcess::MergedChannels);
  }
  // A copy still running when its test ends is killed, so no copy is left behind for the next test
  // to find.
  ~Copy() {
    if (_process.state() != QProcess::NotRunning) {
      _process.kill();
      _process.waitForFinished(5000);
    }
  }

  void start(const QStringList& arguments) { _process.start(QStringLiteral(TAVRELLO_PROGRAM), arguments); }

  // Everything the copy printed so far (host and application lines).
  QString output() {
    // readAll drains what is buffered, so the text is kept in _output; callers must read through
    // output() to see everything.
    _output += QString::fromUtf8(_process.readAll());
    return _output;
  }
  bool waitFor(const QString& line, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!output().contains(line)) {
      // One last read after the deadline or the exit catches lines that arrived since the previous
      // check.
      if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) return output().contains(line);
      // Waits at most 50 ms at a time, so the deadline and the process state are checked regularly
      // even while the copy prints nothing.
      _process.waitForReadyRead(50);
    }
    return true;
  }
  // Counts the text only where a line feed follows it, so a longer line that merely begins with it
  // is not counted.
  int lines(const QString& line) { return static_cast<int>(output().count(line + QLatin1Char('\n'))); }
  // Waits (bounded) until `line` has been printed `count` times; gives how often it was.
  int waitForLines(const QString& line, int count, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    // Stops as soon as the copy has exited, because no further output can arrive.
    while (lines(line) < count && !deadline.hasExpired() && _process.state() != QProcess::NotRunning) {
      _process.waitForReadyRead(50);
    }
    return lines(line);
  }
  QProcess& process() { return _process; }

 private:
  QProcess _process;
  QString _output;
};

class LinuxInstanceTest : public ::testing::Test {
 protected:
  // Each test gets a private HOME and XDG directories under a temporary folder, so the copies find
  // only each other and none of the user's own files or sockets.
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(_home.isValid());
    const QString home = _home.path();
    QDir(home).mkpath(QStringLiteral("runtime"));
    // Owner-only access, as the XDG rules require of a runtime directory.
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _environment = QProcessEnvironment::systemEnvironment();
    _environment.insert(QStringLiteral("HOME"), home);
    _environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    _environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    _environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    _environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    _environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Removed so a value in the caller's environment does not reach the copies.
    _environment.remove(QStringLiteral("TAVRELLO_PROFILE"));
  }

  std::unique_ptr<Copy> startFirst(const QStringList& arguments = {}) {
    auto copy = std::make_unique<Copy>(_environment);
    copy->start(arguments);
    // EXPECT rather than ASSERT, so the copy is still returned and killed by its destructor even
    // when it never started.
    EXPECT_TRUE(copy->waitFor(QStringLiteral("Application started\n"))) << copy->output().toStdString();
    return copy;
  }

  // A second copy: its exit code, or -1 when it did not end within five seconds.
  int runSecond(const QStringList& arguments, qint64* elapsedMs = nullptr, QString* output = nullptr) {
    Copy copy(_environment);
    QElapsedTimer timer;
    timer.start();
    copy.start(arguments);
    // The local Copy is destroyed on return, which kills the process when it is still running
    // after these five seconds.
    const bool ended = copy.process().waitForFinished(5000);
    if (elapsedMs) *elapsedMs = timer.elapsed();
    if (output) *output = copy.output();
    // A timeout or a crash gives -1, which no test mistakes for the expected 0.
    if (!ended || copy.process().exitStatus() != QProcess::NormalExit) return -1;
    return copy.process().exitCode();
  }

  QTemporaryDir _home;
  QProcessEnvironment _environment;
};

TEST_F(LinuxInstanceTest, ASecondCopyHandsItsLinkToTheFirstAndEnds) {
  auto first = startFirst();
  qint64 elapsed = 0;
  QString said;
  EXPECT_EQ(runSecond({QStringLiteral("tavrello://ann")}, &elapsed, &said), 0) << said.toStdString();
  EXPECT_LT(elapsed, kSecondCopyLimitMs) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("[Tavrello] Another instance is running\n"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("[Tavrello] Deep link sent: tavrello://ann\n"))) << said.toStdString();
  // The forwarding copy never started the application itself.
  EXPECT_FALSE(said.contains(QStringLiteral("Application started")));

  // The first copy passes it to the application's deep-link service, once.
  EXPECT_TRUE(first->waitFor(QStringLiteral("Received Windows final link: tavrello://ann\n"), 5000))
      << first->output().toStdString();
  // Exactly one, so the link was not handled twice by the host and the application.
  EXPECT_EQ(first->lines(QStringLiteral("[Tavrello] Processing deep link from another instance: tavrello://ann")), 1);
  EXPECT_EQ(first->lines(QStringLiteral("[Tavrello] onDeepLink method invoked")), 1);
  EXPECT_EQ(first->process().state(), QProcess::Running);
}

TEST_F(LinuxInstanceTest, ASecondCopyWithoutLinkOnlyRaisesTheFirst) {
  auto first = startFirst();
  // Waiting for the first frame puts the raise after it. The later check that the frame was
  // reported only once then shows that being raised did not report it again.
  EXPECT_TRUE(first->waitFor(QStringLiteral("[Tavrello] First frame painted\n"), 10000)) << first->output().toStdString();
  QString said;
  EXPECT_EQ(runSecond({}, nullptr, &said), 0) << said.toStdString();
  EXPECT_FALSE(said.contains(QStringLiteral("Sending deep link")));
  EXPECT_TRUE(first->waitFor(QStringLiteral("[Tavrello] Bringing the window to the front\n"), 5000))
      << first->output().toStdString();
  EXPECT_EQ(first->lines(QStringLiteral("[Tavrello] HandleDeepLink called with: ")), 0);

  // A link far longer than any user name is dropped by the copy that was given it.
  const QString huge = QStringLiteral("tavrello://") + QString(3000, QLatin1Char('a'));
  // The link is 11 + 3000 = 3011 characters long, and the second copy must refuse it itself and
  // still end with 0.
  EXPECT_EQ(runSecond({huge}, nullptr, &said), 0) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("[Tavrello] Deep link too long, ignored\n")));
  EXPECT_FALSE(said.contains(QStringLiteral("Sending deep link")));
  // Both later copies, the one without a link and the one with the dropped link, reach the first
  // copy. Each counts as one start.
  EXPECT_EQ(first->waitForLines(QStringLiteral("[Tavrello] Another instance was started"), 2), 2);
  EXPECT_FALSE(first->output().contains(QStringLiteral("onDeepLink")));
  // Being raised exposes the window again; the first frame is reported only once.
  EXPECT_EQ(first->lines(QStringLiteral("[Tavrello] First frame painted")), 1);
}

TEST_F(LinuxInstanceTest, AfterTheFirstCopyIsKilledANewStartTakesOver) {
  {
    auto first = startFirst();
    first->process().kill();  // SIGKILL: no clean-up at all
    ASSERT_TRUE(first->process().waitForFinished(5000));
  }
  auto next = startFirst({QStringLiteral("tavrello://bob")});
  // Already complete up to startup, since startFirst waited for "Application started".
  const QString said = next->output();
  EXPECT_FALSE(said.contains(QStringLiteral("Another instance is running"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("[Tavrello] Removing a stale instance socket\n"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("[Tavrello] Returning initial link: tavrello://bob\n"))) << said.toStdString();

  // It is the copy later starts reach.
  QString second;
  // A copy started afterwards must find the new copy, showing that the new copy now listens in
  // place of the killed one.
  EXPECT_EQ(runSecond({QStringLiteral("tavrello://carol")}, nullptr, &second), 0) << second.toStdString();
  EXPECT_TRUE(next->waitFor(QStringLiteral("Received Windows final link: tavrello://carol\n"), 5000))
      << next->output().toStdString();
}

TEST_F(LinuxInstanceTest, ProfilesRunSideBySide) {
  auto first = startFirst();
  // Another profile must start as a first copy alongside the running one.
  auto other = startFirst({QStringLiteral("--profile"), QStringLiteral("other")});
  EXPECT_FALSE(other->output().contains(QStringLiteral("Another instance is running")));
  EXPECT_EQ(other->process().state(), QProcess::Running);
}

}  // namespace

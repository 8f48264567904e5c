// The real program started without arguments on an X server: it prints its three start lines,
// opens the window, and in enterprise mode asks for no key.

#include "core/config_manager.h"
#include "fakes/support.h"
#include "gui/window_config.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

// The program runs as a child process, so the test sees only its output, its running state and the
// log file in its home. No window is inspected directly.
class WindowProcessXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void start_lines_and_window() {
        auto home = temporary_home();
        QVERIFY(home);
        {
            ConfigManager manager;
            AppConfig config = manager.read();
            config_set(config, {"llm", "processing_mode"}, AppConfig(std::string("enterprise")));
            manager.write(config);
        }
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An inherited platform choice such as offscreen would keep the child off the X server.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("HOME"), home->path());
        program.setProcessEnvironment(env);
        program.start(qEnvironmentVariable("SCRIVARA_BIN_DIR") + QStringLiteral("/scrivara"), {});
        QVERIFY(program.waitForStarted(10000));
        QByteArray out;
        // The macro evaluates its condition repeatedly and each read drains the pipe, so the
        // output has to be accumulated with += or earlier lines would be lost.
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += program.readAllStandardOutput()).contains("Window show called"), 20000);
        // The repeated group lets other whole lines stand between the three, but their order is
        // fixed.
        const QRegularExpression lines(
            QStringLiteral("Creating window \\d+\\.\\d+\\n(.*\\n)*Window created "
                           "\\d+\\.\\d+\\n(.*\\n)*Window show called \\d+\\.\\d+"));
        QVERIFY2(lines.match(QString::fromUtf8(out)).hasMatch(), out.constData());
        // A child that dies just after showing its window is caught by the state check that
        // follows.
        QTest::qWait(500);
        QCOMPARE(program.state(), QProcess::Running);
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
        const QByteArray log = read_file(home->path() + QStringLiteral("/.scrivara/logs.log"));
        QVERIFY(!log.contains("GUI initialization failed"));
    }
};

QTEST_GUILESS_MAIN(WindowProcessXvfbTest)
#include "test_window_process_xvfb.moc"

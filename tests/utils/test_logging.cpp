/*
 * Runs the real logging set-up against a temporary home folder and reads back what reached the log
 * file and the console. For each test, init() prepares the home and diverts standard output, and
 * cleanup() stops logging before it undoes both. Tests call setup_logging() themselves, send
 * messages through Qt's logging macros and split the file into records with the LINE pattern. The
 * later tests cover an unusable log path, rotation by size, a second set-up and writing from
 * several threads.
 */
#include "fakes/support.h"
#include "utils/logging_config.h"
#include "utils/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace scrivara;

namespace {

// The second argument is the logger name expected in the records.
Q_LOGGING_CATEGORY(test_lc, "scrivara.tests.logging")

const QRegularExpression LINE(QStringLiteral(
    "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}) - ([^ ]+) - ([A-Z]+) - (.*)$"));

// Generation 0 is the live file and higher numbers are older backups. The folder is asked for on
// each call, so the result can follow a changed HOME.
QString log_path(int generation = 0) {
    QString path = app_data_dir() + QStringLiteral("/logs.log");
    if (generation > 0)
        path += QLatin1Char('.') + QString::number(generation);
    return path;
}

QStringList read_lines(const QString& path) {
    // Skipping empty parts drops the piece behind the final line break, but blank lines as well.
    return QString::fromUtf8(test_support::read_file(path))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

struct Record {
    QString logger;
    QString level;
    QString message;
};

// A line that does not match the format is kept as a record with question marks, so tests can see
// torn or continued lines instead of losing them.
QList<Record> read_records(const QString& path) {
    QList<Record> records;
    for (const QString& line : read_lines(path)) {
        const QRegularExpressionMatch m = LINE.match(line);
        if (!m.hasMatch()) {
            records.append({QStringLiteral("?"), QStringLiteral("?"), line});
            continue;
        }
        records.append({m.captured(2), m.captured(3), m.captured(4)});
    }
    return records;
}

QStringList levels_of(const QList<Record>& records, const QString& logger) {
    QStringList levels;
    for (const Record& r : records) {
        if (r.logger == logger)
            levels.append(r.level);
    }
    return levels;
}

// Sends file descriptor 1 to a temporary file while alive.
class StdoutCapture final {
public:
    StdoutCapture() {
        file_.open();
        // Text still in the buffer belongs to the old output and must leave before the descriptor
        // is switched.
        std::fflush(stdout);
        // The duplicate keeps the old output open while descriptor 1 points to the file. Captures
        // can be nested, as long as the inner one ends first.
        saved_ = ::dup(1);
        ::dup2(file_.handle(), 1);
    }
    ~StdoutCapture() { restore(); }

    // Ends the capture and returns its text. The destructor may restore again later, which then
    // does nothing.
    QByteArray finish() {
        restore();
        // The duplicated descriptor shares its position with the file, which therefore stands
        // behind the last byte written.
        file_.seek(0);
        return file_.readAll();
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        // Pushes buffered text into the file before descriptor 1 goes back; otherwise it would
        // appear in the real output.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        // A negative value marks the capture as ended, so a second call does not close a
        // descriptor that may be in use elsewhere.
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace

class TestLogging final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void file_format();
    void levels_data();
    void levels();
    void logger_names_and_text();
    void filtered_messages_are_not_formatted();
    void console_format();
    void unknown_level_falls_back();
    void unwritable_log_keeps_console();
    void rotation();
    void setup_again_replaces_file();
    void concurrent_lines_stay_whole();

private:
    std::unique_ptr<QTemporaryDir> home_;
    QByteArray saved_home_;
    std::unique_ptr<StdoutCapture> console_; // keeps the handler's echo out of the test report
};

void TestLogging::init() {
    // HOME is read before the temporary home is made, so cleanup() can put the original value
    // back.
    saved_home_ = qgetenv("HOME");
    home_ = test_support::temporary_home();
    QVERIFY(home_);
    console_ = std::make_unique<StdoutCapture>();
}

// Runs after each row, also after a failed one. Logging stops first, while the captured output and
// the home folder still exist.
void TestLogging::cleanup() {
    shutdown_logging();
    const QByteArray console = console_->finish();
    console_.reset();
    // The captured console text is printed only for a failed test, once the real output is back.
    if (QTest::currentTestFailed())
        std::fwrite(console.constData(), 1, static_cast<size_t>(console.size()), stdout);
    qputenv("HOME", saved_home_);
    home_.reset();
}

void TestLogging::file_format() {
    // A second of margin on each side allows for small differences between the two time readings.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    setup_logging();
    QVERIFY(QFileInfo(app_data_dir()).isDir());
    const QStringList lines = read_lines(log_path());
    // The set-up writes one line about itself; other tests have to allow for it.
    QCOMPARE(lines.size(), 1);
    const QRegularExpressionMatch m = LINE.match(lines.front());
    QVERIFY2(m.hasMatch(), qPrintable(lines.front()));
    QCOMPARE(m.captured(2), QStringLiteral("scrivara.utils.logging_config"));
    QCOMPARE(m.captured(3), QStringLiteral("INFO"));
    QCOMPARE(m.captured(4), QStringLiteral("Logging configured to level INFO"));
    // Local time, to the millisecond.
    const QDateTime stamp =
        QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    QVERIFY(stamp.isValid());
    QVERIFY(stamp >= before && stamp <= QDateTime::currentDateTime().addSecs(1));
}

void TestLogging::levels_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<QStringList>("written");
    const QString all = QStringLiteral("DEBUG,INFO,WARNING,ERROR,CRITICAL");
    QTest::newRow("debug") << "DEBUG" << all.split(QLatin1Char(','));
    // Dropping the first entries of the ordered list leaves the given level and those above it.
    QTest::newRow("info, lower case") << "info" << all.split(QLatin1Char(',')).mid(1);
    QTest::newRow("warning") << "WARNING" << all.split(QLatin1Char(',')).mid(2);
    QTest::newRow("error") << "Error" << all.split(QLatin1Char(',')).mid(3);
    // Here even qCCritical output is dropped, as it counts as ERROR; CRITICAL is reached through
    // log_critical().
    QTest::newRow("critical drops errors") << "CRITICAL" << all.split(QLatin1Char(',')).mid(4);
}

void TestLogging::levels() {
    QFETCH(QString, level);
    QFETCH(QStringList, written);
    setup_logging(level);
    // One message per level, in the order of the expected list, so the comparison checks order as
    // well.
    qCDebug(test_lc) << "d";
    qCInfo(test_lc) << "i";
    qCWarning(test_lc) << "w";
    qCCritical(test_lc) << "e";
    log_critical(test_lc(), QStringLiteral("c"));
    const QList<Record> records = read_records(log_path());
    QCOMPARE(levels_of(records, QStringLiteral("scrivara.tests.logging")), written);
    // The set-up's own line is an INFO record, so the log has it only in the debug and info rows.
    const bool configured_line = written.contains(QStringLiteral("INFO"));
    QCOMPARE(levels_of(records, QStringLiteral("scrivara.utils.logging_config")).size(),
             configured_line ? 1 : 0);
}

void TestLogging::logger_names_and_text() {
    setup_logging(QStringLiteral("DEBUG"));
    // A message without a category is filed under root, the same name that root_logger gives.
    qInfo("plain");
    qCInfo(root_logger) << "entry";
    qCWarning(test_lc).noquote() << QString::fromUtf8("Zahlung ✓ 📄 ₹1,200");
    // The marker at the start lifts the message to CRITICAL and is removed from the text. Further
    // inside, as in the last message, it is ordinary text and the level stays ERROR.
    qCCritical(test_lc).noquote() << CRITICAL_MARKER << "marked";
    log_critical(test_lc(), QStringLiteral("two\nlines"));
    qCCritical(test_lc).noquote() << "not [CRITICAL] at the start";

    // Leaves out the set-up line. Six messages give seven records, because the one with a line
    // break takes two lines.
    const QList<Record> records = read_records(log_path()).mid(1);
    QCOMPARE(records.size(), 7);
    const auto check = [&](int i, const char* logger, const char* level, const QString& message) {
        QCOMPARE(records.at(i).logger, QString::fromLatin1(logger));
        QCOMPARE(records.at(i).level, QString::fromLatin1(level));
        QCOMPARE(records.at(i).message, message);
    };
    check(0, "root", "INFO", QStringLiteral("plain"));
    check(1, "root", "INFO", QStringLiteral("entry"));
    check(2, "scrivara.tests.logging", "WARNING", QString::fromUtf8("Zahlung ✓ 📄 ₹1,200"));
    check(3, "scrivara.tests.logging", "CRITICAL", QStringLiteral("marked"));
    check(4, "scrivara.tests.logging", "CRITICAL", QStringLiteral("two"));
    check(5, "?", "?", QStringLiteral("lines")); // a message's own line break stays in the file
    check(6, "scrivara.tests.logging", "ERROR", QStringLiteral("not [CRITICAL] at the start"));
    // Looks at the raw bytes, so the file must hold UTF-8 whatever the reading helper does.
    QVERIFY(test_support::read_file(log_path()).contains("Zahlung \xe2\x9c\x93 \xf0\x9f\x93\x84"));
}

void TestLogging::filtered_messages_are_not_formatted() {
    int formatted = 0;
    // Counts its own calls. The macros evaluate their arguments only if the category lets the
    // level through, so the count shows whether a message was built.
    const auto expensive = [&] { return ++formatted; };
    setup_logging(QStringLiteral("INFO"));
    qCDebug(test_lc) << expensive();
    QCOMPARE(formatted, 0);
    qCInfo(test_lc) << expensive();
    QCOMPARE(formatted, 1);

    // A new set-up re-applies the level to categories already in use.
    setup_logging(QStringLiteral("DEBUG"));
    qCDebug(test_lc) << expensive();
    QCOMPARE(formatted, 2);
    setup_logging(QStringLiteral("ERROR"));
    qCWarning(test_lc) << expensive();
    QCOMPARE(formatted, 2);
}

void TestLogging::console_format() {
    // This capture sits inside the one from init() and must begin before the set-up line is
    // written.
    StdoutCapture capture;
    setup_logging();
    qCWarning(test_lc).noquote() << QString::fromUtf8("Überweisung ✓");
    log_critical(test_lc(), QStringLiteral("stop"));
    qCDebug(test_lc) << "hidden";
    // The console shows just level and text, without time or logger name.
    QCOMPARE(QString::fromUtf8(capture.finish()),
             QString::fromUtf8("INFO: Logging configured to level INFO\n"
                               "WARNING: Überweisung ✓\n"
                               "CRITICAL: stop\n"));
}

void TestLogging::unknown_level_falls_back() {
    setup_logging(QStringLiteral("verbose"));
    qCDebug(test_lc) << "d";
    // Messages without a category obey the level too, so this one must be missing from the three
    // records.
    qDebug("plain debug");
    qCInfo(test_lc) << "i";
    const QList<Record> records = read_records(log_path());
    QCOMPARE(records.size(), 3);
    QCOMPARE(records.at(0).level, QStringLiteral("WARNING"));
    QCOMPARE(records.at(0).message, QStringLiteral("Unknown log level 'verbose', using INFO"));
    QCOMPARE(records.at(1).message, QStringLiteral("Logging configured to level INFO"));
    QCOMPARE(records.at(2).message, QStringLiteral("i"));
    // Short forms are not accepted, while letter case does not matter.
    QVERIFY(!parse_log_level(QStringLiteral("WARN")));
    QCOMPARE(parse_log_level(QStringLiteral("critical")), LogLevel::Critical);
}

void TestLogging::unwritable_log_keeps_console() {
    // A plain file where the data folder should be: no log file, but the start goes on.
    QFile blocker(app_data_dir());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StdoutCapture capture;
    setup_logging();
    qCInfo(test_lc) << "still here";
    // Empty parts are kept here, so the list ends with an empty string behind the last line break.
    const QStringList lines = QString::fromUtf8(capture.finish()).split(QLatin1Char('\n'));
    // The text after the colon is the system's reason and may vary, so only the beginning is
    // compared.
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("WARNING: Cannot open log file ") + log_path() +
                                    QStringLiteral(": ")),
             qPrintable(lines.at(0)));
    QCOMPARE(lines.mid(1), (QStringList{QStringLiteral("INFO: Logging configured to level INFO"),
                                        QStringLiteral("INFO: still here"), QString()}));
}

void TestLogging::rotation() {
    constexpr qint64 limit = 400;
    setup_logging(QStringLiteral("INFO"), limit);
    // A record line takes 69 bytes with its line break. Five fill 345 bytes and a sixth would make
    // 414, above the limit of 400, so a backup holds five records.
    for (int i = 0; i < 60; ++i)
        qCInfo(test_lc, "record %03d", i);

    QVERIFY(!QFile::exists(log_path(6)));
    // Generations from oldest (.5) to the live file hold consecutive records.
    QList<int> numbers;
    // The negative value means that no older file has been read yet.
    qint64 previous_size = -1;
    for (int generation = LOG_BACKUP_COUNT; generation >= 0; --generation) {
        const QString path = log_path(generation);
        QVERIFY2(QFile::exists(path), qPrintable(path));
        const QByteArray bytes = test_support::read_file(path);
        QVERIFY2(bytes.size() < limit, qPrintable(path));
        const QList<QByteArray> lines = bytes.split('\n');
        // The file before this one was rotated because this one's first record would have
        // brought it to the limit.
        if (previous_size >= 0)
            QVERIFY(previous_size + lines.front().size() + 1 >= limit);
        previous_size = bytes.size();
        for (const QByteArray& line : lines) {
            // The set-up line and the empty piece at the end lack this word and are passed over.
            const qsizetype at = line.indexOf("record ");
            if (at >= 0)
                numbers.append(line.mid(at + 7).toInt());
        }
    }
    QVERIFY(!numbers.isEmpty());
    QCOMPARE(numbers.back(), 59);
    // The first file held the set-up line of 98 bytes and four records, the following ones five
    // each. The six files left therefore hold 34 to 59.
    QVERIFY(numbers.front() > 0); // the oldest records are gone
    // A gap or a repeat would mean that a rotation lost or doubled a record.
    for (qsizetype i = 1; i < numbers.size(); ++i)
        QCOMPARE(numbers.at(i), numbers.at(i - 1) + 1);
}

void TestLogging::setup_again_replaces_file() {
    setup_logging();
    // The old path is kept as text, because log_path() follows HOME, which changes below.
    const QString first = log_path();
    QTemporaryDir other_home;
    QVERIFY(other_home.isValid());
    qputenv("HOME", other_home.path().toUtf8());
    // At WARNING the set-up line is filtered out, so the new file holds the one test message.
    setup_logging(QStringLiteral("WARNING"));
    qCWarning(test_lc) << "second";
    QCOMPARE(read_lines(first).size(), 1);
    const QList<Record> records = read_records(log_path());
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.front().message, QStringLiteral("second"));
    // Logging must stop here: other_home is deleted at the end of this function, before cleanup()
    // runs.
    shutdown_logging();
}

void TestLogging::concurrent_lines_stay_whole() {
    // The 2000 lines of about 100 bytes make some 200,000 bytes, so the log rotates about three
    // times while threads are writing. The live file and five backups have room for 393,216 bytes,
    // so no record is pushed out.
    setup_logging(QStringLiteral("INFO"), 64 * 1024);
    constexpr int threads = 8;
    constexpr int per_thread = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                qCInfo(test_lc, "thread %d message %d with some padding text", t, i);
        });
    }
    for (std::thread& w : workers)
        w.join();

    int total = 0;
    for (int generation = 0; generation <= LOG_BACKUP_COUNT; ++generation) {
        for (const Record& r : read_records(log_path(generation))) {
            // Two lines written into each other would not match the format and would turn up as a
            // question mark.
            QVERIFY2(r.logger != QStringLiteral("?"), qPrintable(r.message));
            if (r.logger == QStringLiteral("scrivara.tests.logging"))
                ++total;
        }
    }
    // With no line dropped or doubled, 8 threads of 250 messages give 2000 records over all
    // generations.
    QCOMPARE(total, threads * per_thread);
}

QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"

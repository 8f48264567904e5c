#include "api/tally/cache.h"
#include "api/tally/duckdb_library.h"
#include "fakes/support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using scrivara::TallyCache;
using scrivara::TallyCacheError;
using namespace Qt::Literals::StringLiterals;

namespace {

// The DuckDB files mapped into this process; nullopt where the system does not tell.
std::optional<QSet<QString>> mapped_duckdb_files() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return std::nullopt;
    QSet<QString> files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // The path is the last column and holds the first slash of the line; anonymous mappings
        // have none. A library has a line for each mapped segment, which the set folds into one
        // entry.
        const qsizetype path = line.indexOf('/');
        if (path >= 0 && line.contains("libduckdb"))
            files.insert(QFile::decodeName(line.mid(path)));
    }
    return files;
}

} // namespace

// The slots run in order: the failed loads come before the first load of the process.
class TestDuckDbLibrary final : public QObject {
    Q_OBJECT

private slots:
    // Fails if the program is linked against libduckdb directly or loads it during start-up.
    void nothing_is_loaded_before_the_first_use() {
        const auto mapped = mapped_duckdb_files();
        if (!mapped)
            QSKIP("no /proc/self/maps here");
        QVERIFY2(mapped->isEmpty(), qPrintable(QStringList(mapped->values()).join(u' ')));
    }

    void a_library_that_cannot_load_is_a_cache_error_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("in_temp_dir");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        // The rows fail at different stages: the file is absent, it exists but cannot be loaded,
        // or it loads but lacks the duckdb_ functions.
        QTest::newRow("missing file")
            << u"libduckdb.so"_s << true << QByteArray() << u"no such file"_s;
        QTest::newRow("not a library")
            << u"libduckdb.so"_s << true << QByteArray("not a shared object") << u"Cannot load"_s;
        // A bare name is searched the usual way.
        QTest::newRow("library without DuckDB")
            << u"libm.so.6"_s << false << QByteArray() << u"has no function duckdb_"_s;
    }
    void a_library_that_cannot_load_is_a_cache_error() {
        QFETCH(QString, name);
        QFETCH(bool, in_temp_dir);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto home = scrivara::test_support::temporary_home();
        QVERIFY(home);
        const QString file = in_temp_dir ? dir.filePath(name) : name;
        // QByteArray() is null, which marks the rows that need no file written.
        if (!content.isNull())
            QVERIFY(scrivara::test_support::write_file(file, content));
        // duckdb_library() takes no path, so the override has to be in place before the call.
        scrivara::set_duckdb_library_path_for_tests(file);

        try {
            static_cast<void>(scrivara::duckdb_library());
            QFAIL("the library loaded");
        } catch (const TallyCacheError& error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.startsWith(u"Tally cache: "), qPrintable(message));
            // The message must name the file that was tried, so that a user can tell which path is
            // wrong.
            QVERIFY2(message.contains(file), qPrintable(message));
            QVERIFY2(message.contains(reason), qPrintable(message));
        }
        // What the cache's callers meet, on every try.
        const QString db = dir.filePath(u"tally.duckdb"_s);
        // The second construction shows that a failed first attempt does not leave a half-loaded
        // library that later callers would take as usable.
        QVERIFY_THROWS_EXCEPTION(TallyCacheError, TallyCache{db});
        QVERIFY_THROWS_EXCEPTION(TallyCacheError, TallyCache{db});
        QVERIFY_THROWS_EXCEPTION(TallyCacheError,
                                 static_cast<void>(scrivara::shared_tally_cache()));
        // The library error has to come before the database is created, or a stray file would be
        // left behind.
        QVERIFY(!QFile::exists(db));
    }

    void the_cache_works_once_the_library_loads() {
        scrivara::set_duckdb_library_path_for_tests({});
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto home = scrivara::test_support::temporary_home();
        QVERIFY(home);
        TallyCache cache(dir.filePath(u"tally.duckdb"_s));
        const std::vector<scrivara::CachedLedger> ledgers = {
            {u"Bank"_s, u"Bank Accounts"_s, 12.5}, {u"Cash"_s, std::nullopt, std::nullopt}};
        QCOMPARE(cache.replace_ledgers(u"Acme"_s, ledgers), 2);
        QCOMPARE(cache.get_ledgers(u"Acme"_s), ledgers);
        // The shared cache failed above; it is made now, and closes at exit before DuckDB goes.
        scrivara::shared_tally_cache().set_active_company(u"127.0.0.1"_s, 9000, u"Acme"_s);
        QCOMPARE(scrivara::shared_tally_cache().get_active_company(u"127.0.0.1"_s, 9000),
                 u"Acme"_s);
        QCOMPARE(&scrivara::duckdb_library(), &scrivara::duckdb_library());
        if (const auto mapped = mapped_duckdb_files()) {
            QCOMPARE(mapped->size(), 1);
            // Run as a copy by the test below: the file it must have loaded.
            const QString expected = qEnvironmentVariable("SCRIVARA_TEST_EXPECTED_DUCKDB");
            if (!expected.isEmpty())
                QCOMPARE(*mapped->begin(), QFileInfo(expected).canonicalFilePath());
        }
    }

    // A copy of this program elsewhere, as an installed one is: it loads the library beside
    // it when there is one, else the file the build found, never needing the build folder's
    // copy beside the original.
    void a_copied_program_finds_the_library_data() {
        QTest::addColumn<bool>("beside");
        QTest::newRow("library beside the copy") << true;
        QTest::newRow("nothing beside the copy") << false;
    }
    void a_copied_program_finds_the_library() {
        QFETCH(bool, beside);
        if (!mapped_duckdb_files())
            QSKIP("no /proc/self/maps here");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString recorded = QFile::decodeName(SCRIVARA_DUCKDB_LIBRARY);
        const QString program =
            dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
        QVERIFY(
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QString expected = recorded;
        if (beside) {
            expected = dir.filePath(QFileInfo(recorded).fileName());
            QVERIFY(QFile::copy(recorded, expected));
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(u"SCRIVARA_TEST_EXPECTED_DUCKDB"_s, expected);
        child.setProcessEnvironment(env);
        child.start(program, {u"the_cache_works_once_the_library_loads"_s});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
    }
};

QTEST_GUILESS_MAIN(TestDuckDbLibrary)
#include "test_duckdb_library.moc"

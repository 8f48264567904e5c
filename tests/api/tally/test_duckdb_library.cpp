/*
 * Checks that the DuckDB library is loaded on first use, that a failed load surfaces as
 * TallyCacheError, and that a later load still succeeds. The tests share one process and therefore
 * its library state, so each depends on what ran before it. A path override steers the load, and
 * the process's own memory map shows independently which library files are really mapped.
 */
#include "api/tally/cache.h"
#include "api/tally/duckdb_library.h"
#include "fakes/support.h"

#include <QFile>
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
        // The second ledger has neither optional value, so the comparison below also checks that
        // absent values come back absent and not as empty text or zero.
        const std::vector<scrivara::CachedLedger> ledgers = {
            {u"Bank"_s, u"Bank Accounts"_s, 12.5}, {u"Cash"_s, std::nullopt, std::nullopt}};
        QCOMPARE(cache.replace_ledgers(u"Acme"_s, ledgers), 2);
        QCOMPARE(cache.get_ledgers(u"Acme"_s), ledgers);
        // The shared cache failed above; it is made now, and closes at exit before DuckDB goes.
        scrivara::shared_tally_cache().set_active_company(u"127.0.0.1"_s, 9000, u"Acme"_s);
        QCOMPARE(scrivara::shared_tally_cache().get_active_company(u"127.0.0.1"_s, 9000),
                 u"Acme"_s);
        // Compares addresses: both calls must return the same object.
        QCOMPARE(&scrivara::duckdb_library(), &scrivara::duckdb_library());
        // One distinct file means that the failed attempts and the later load did not leave two
        // DuckDB copies mapped. Where the map cannot be read, this check is left out.
        if (const auto mapped = mapped_duckdb_files())
            QCOMPARE(mapped->size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDuckDbLibrary)
#include "test_duckdb_library.moc"

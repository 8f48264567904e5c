/*
 * Checks that the encryption detectors give the right answer for Office and PDF fixtures, stay
 * quick on damaged files and agree across threads. Table-driven tests pair a data slot, which
 * lists files and expected answers, with a slot that runs once per row. Fixtures are read in place
 * or copied into a temporary directory under a chosen name, because the suffix takes part in the
 * answer. Failure tests expect a false result plus a debug message with the reason, so the logging
 * rules are shared state: the two bulk tests silence that category and restore it at the end.
 */
#include "fakes/support.h"
#include "utils/encryption.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace scrivara;
using test_support::read_file;
using test_support::write_file;

// Lets the enum be a column of a test table; the macro has to stay at global scope, outside any
// namespace.
Q_DECLARE_METATYPE(scrivara::OfficeEncryption)

namespace {

QString fixtures_dir() {
    // An unset variable and one set to nothing both fall back to the source tree path fixed at
    // build time.
    const QString env = qEnvironmentVariable("SCRIVARA_FIXTURES_DIR");
    return env.isEmpty() ? QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures") : env;
}

QString fixture(const QString& relative) {
    return fixtures_dir() + u'/' + relative;
}

// Overwrites four bytes in place without a bounds check, so the caller must ensure that offset + 4
// does not exceed the size. The non-const data() detaches a shared array first, which keeps the
// original intact when a copy of it is patched.
void put_u32(QByteArray& data, qsizetype offset, quint32 value) {
    qToLittleEndian<quint32>(value, data.data() + offset);
}

// Office files come first, then PDFs, each folder sorted by name. The fixed order matters to the
// seeded mutations, which draw from one random sequence across the whole list.
QStringList all_fixtures() {
    QStringList files;
    for (const QString& folder : {QStringLiteral("office"), QStringLiteral("pdf")}) {
        const QDir dir(fixture(folder));
        const QStringList names = dir.entryList({QStringLiteral("*.pdf"), QStringLiteral("*.doc"),
                                                 QStringLiteral("*.xls"), QStringLiteral("*.docx"),
                                                 QStringLiteral("*.xlsx")},
                                                QDir::Files, QDir::Name);
        for (const QString& name : names)
            files << dir.filePath(name);
    }
    return files;
}

// One file rewritten in place for each probe: truncating a file to nothing and writing it
// afresh costs a journal commit on ext4, a hundred times the cost of the check itself.
class ScratchFile final {
public:
    explicit ScratchFile(const QString& path) : file_(path) {
        // Truncation happens once, here. If the open fails, ok_ stays false and each later put()
        // reports failure.
        ok_ = file_.open(QIODevice::ReadWrite | QIODevice::Truncate);
    }

    // Overwrites from the start, then resizes to drop the tail of a longer predecessor: 100 bytes
    // written over 5000 would otherwise leave 4900 stale ones. The flush is needed because the
    // check opens the path by itself and would not see bytes still in this object's buffer.
    bool put(const QByteArray& data) {
        return ok_ && file_.seek(0) && file_.write(data) == data.size() &&
               file_.resize(data.size()) && file_.flush();
    }

private:
    QFile file_;
    bool ok_ = false;
};

// Slow enough to mean a loop or a runaway scan, fast enough for a loaded CI machine.
constexpr qint64 kCallBoundMs = 2000;

} // namespace

// Qt Test runs the private slots in order of declaration; a slot ending in _data fills the table
// for its namesake and is not run as a test itself.
class TestEncryption final : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test row. A failed QVERIFY returns at once and can skip the line that
    // restores logging, which would leave later tests waiting for debug messages that never come.
    void init() { QLoggingCategory::setFilterRules(QString()); }

    void office_data();
    void office();
    void pdf_data();
    void pdf();
    void by_suffix_data();
    void by_suffix();
    void failures_data();
    void failures();
    void difat_loop_in_a_large_file();
    void damaged_input_stays_bounded();
    void concurrent_calls_agree();

private:
    // Shared by the tests and removed with its contents when the test object goes, so a test must
    // clear a name before reusing it.
    QTemporaryDir tmp_;
};

void TestEncryption::office_data() {
    // The values streamed into a row must follow the order and types of these columns.
    QTest::addColumn<QString>("file");
    QTest::addColumn<OfficeEncryption>("scheme");

    using E = OfficeEncryption;
    QTest::newRow("plain docx is a ZIP") << "plain.docx" << E::None;
    QTest::newRow("plain xlsx is a ZIP") << "plain.xlsx" << E::None;
    QTest::newRow("agile docx") << "agile.docx" << E::Agile;
    QTest::newRow("agile xlsx") << "agile.xlsx" << E::Agile;
    QTest::newRow("standard xlsx") << "standard.xlsx" << E::Standard;
    QTest::newRow("standard docx") << "standard.docx" << E::Standard;
    QTest::newRow("plain doc, 1Table") << "plain.doc" << E::None;
    QTest::newRow("doc RC4 CryptoAPI in 1Table") << "rc4_cryptoapi.doc" << E::Rc4CryptoApi;
    QTest::newRow("doc RC4 CryptoAPI, 40-bit key") << "rc4_cryptoapi_40.doc" << E::Rc4CryptoApi;
    QTest::newRow("doc RC4 in 0Table") << "rc4.doc" << E::Rc4;
    QTest::newRow("doc XOR obfuscated") << "xor.doc" << E::XorObfuscation;
    QTest::newRow("plain xls") << "plain.xls" << E::None;
    // Expects None: a FILEPASS record type turning up in a sheet substream must not count as
    // protection.
    QTest::newRow("FILEPASS type in a sheet substream") << "plain_filepass_in_sheet.xls" << E::None;
    QTest::newRow("xls XOR") << "xor.xls" << E::XorObfuscation;
    QTest::newRow("xls RC4 CryptoAPI") << "rc4_cryptoapi.xls" << E::Rc4CryptoApi;
    QTest::newRow("xls RC4, 4096-byte sectors") << "rc4_v4.xls" << E::Rc4;
    QTest::newRow("Excel 5 Book stream") << "xor_biff5.xls" << E::XorObfuscation;
}

void TestEncryption::office() {
    QFETCH(QString, file);
    QFETCH(OfficeEncryption, scheme);
    const QString path = fixture(QStringLiteral("office/") + file);
    // is_file_encrypted() answers false for a file it cannot open, so without this a missing plain
    // fixture could satisfy the last check.
    QVERIFY2(QFile::exists(path), qPrintable(path));
    QCOMPARE(office_encryption(path), scheme);
    QCOMPARE(is_office_encrypted(path), scheme != OfficeEncryption::None);
    QCOMPARE(is_file_encrypted(path), scheme != OfficeEncryption::None);
}

void TestEncryption::pdf_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("plain") << "plain.pdf" << false;
    QTest::newRow("user password, AES-256") << "user_aes256.pdf" << true;
    QTest::newRow("user password, RC4-128") << "user_rc4.pdf" << true;
    // An owner password alone counts as encrypted, although such a file opens without asking for a
    // password.
    QTest::newRow("owner password only") << "owner_only.pdf" << true;
    QTest::newRow("bytes before the header") << "junk_before_header.pdf" << true;
    QTest::newRow("certificate security handler") << "certificate_filter.pdf" << true;
    // Revision or version numbers that are not known must still give true, not a failure.
    QTest::newRow("unknown revision /R 9") << "unknown_revision.pdf" << true;
    QTest::newRow("unknown version /V 7") << "unknown_version.pdf" << true;
}

void TestEncryption::pdf() {
    QFETCH(QString, file);
    QFETCH(bool, encrypted);
    const QString path = fixture(QStringLiteral("pdf/") + file);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    QCOMPARE(is_pdf_encrypted(path), encrypted);
    QCOMPARE(is_file_encrypted(path), encrypted);
}

void TestEncryption::by_suffix_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("upper-case PDF suffix") << "pdf/user_aes256.pdf"
                                           << "REPORT.PDF" << true;
    QTest::newRow("upper-case XLS suffix") << "office/xor.xls"
                                           << "Sheet.XLS" << true;
    // Among Office suffixes the content decides: a binary document is still recognised under the
    // name of a package format.
    QTest::newRow("doc saved as docx") << "office/rc4_cryptoapi.doc"
                                       << "letter.docx" << true;
    QTest::newRow("xls saved as doc") << "office/rc4_v4.xls"
                                      << "book.doc" << true;
    QTest::newRow("protected package as xlsx") << "office/agile.docx"
                                               << "agile.xlsx" << true;
    // From here on the suffix rules the file out: the same protected content gives false under a
    // name that is neither PDF nor Office. Only the last suffix counts, so scan.pdf.bak is not a
    // PDF.
    QTest::newRow("protected package as zip") << "office/agile.docx"
                                              << "agile.zip" << false;
    QTest::newRow("protected PDF as txt") << "pdf/user_aes256.pdf"
                                          << "scan.txt" << false;
    QTest::newRow("protected PDF without suffix") << "pdf/user_aes256.pdf"
                                                  << "scan" << false;
    QTest::newRow("protected PDF as pdf.bak") << "pdf/user_aes256.pdf"
                                              << "scan.pdf.bak" << false;
}

void TestEncryption::by_suffix() {
    QFETCH(QString, source);
    QFETCH(QString, name);
    QFETCH(bool, encrypted);
    const QString path = tmp_.filePath(name);
    // QFile::copy refuses to overwrite, so a leftover of the same name has to go first.
    QFile::remove(path);
    QVERIFY(QFile::copy(fixture(source), path));
    QCOMPARE(is_file_encrypted(path), encrypted);
}

void TestEncryption::failures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty with `source` set: copy the fixture
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("reason");

    const QString no_source;
    // A null array with no source means that no file is created at all, which is what leads to
    // "cannot open".
    QTest::newRow("missing pdf") << "missing.pdf" << QByteArray() << no_source << "cannot open";
    QTest::newRow("missing docx") << "missing.docx" << QByteArray() << no_source << "cannot open";
    // QByteArray("") is empty but not null, so an empty file does get written. With QByteArray()
    // the file would be missing and the reason would change to "cannot open".
    QTest::newRow("empty pdf") << "empty.pdf" << QByteArray("") << no_source << "not a PDF file";
    QTest::newRow("empty doc") << "empty.doc" << QByteArray("") << no_source
                               << "not an Office document";
    QTest::newRow("text named pdf") << "not_a_pdf.pdf" << QByteArray() << "pdf/not_a_pdf.pdf"
                                    << "not a PDF file";
    // The reason goes into a regular expression unescaped, so "." accepts any non-empty reason
    // here.
    QTest::newRow("PDF header and nothing else")
        << "header.pdf" << QByteArray("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n") << no_source << ".";
    QTest::newRow("text named xls")
        << "notes.xls" << QByteArray("Date,Amount\n") << no_source << "not an Office document";
    QTest::newRow("PDF named docx") << "scan.docx" << QByteArray() << "pdf/user_aes256.pdf"
                                    << "not an Office document";

    // One name serves as row title, target name and fixture under office/, so the suffix that
    // picks the check is the fixture's own.
    const auto damaged = [&](const char* file, const char* reason) {
        QTest::newRow(file) << QString::fromLatin1(file) << QByteArray()
                            << QStringLiteral("office/") + QString::fromLatin1(file)
                            << QString::fromLatin1(reason);
    };
    damaged("damaged_stream_loop.doc", "stream chain loops");
    damaged("damaged_free_sector.doc", "stream chain leaves the file");
    damaged("damaged_directory_loop.doc", "directory chain loops");
    damaged("damaged_tree_loop.doc", "directory tree loops");
    damaged("damaged_huge_stream.doc", "stream larger than the file");
    damaged("damaged_huge_fat.xls", "more sectors than the file holds");
    damaged("damaged_difat.xls", "more sectors than the file holds");
    damaged("damaged_mini_loop.xls", "mini chain loops");
}

void TestEncryption::failures() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, source);
    QFETCH(QString, reason);

    const QString path = tmp_.filePath(name);
    QFile::remove(path);
    // A source wins over content; with neither, the path stays absent on purpose.
    if (!source.isEmpty())
        QVERIFY(QFile::copy(fixture(source), path));
    else if (!content.isNull())
        QVERIFY(write_file(path, content));

    // The wording follows the name, not the content: the PDF copied to scan.docx is reported as an
    // Office file.
    const QString kind =
        name.endsWith(u".pdf") ? QStringLiteral("PDF") : QStringLiteral("Office file");
    // Must precede the call. Qt Test fails the row if no matching message arrives, so this asserts
    // the reason and does more than silence output. The path is escaped because its dots would
    // otherwise match any character.
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^Encryption check failed for ") + kind +
                                            u' ' + QRegularExpression::escape(path) +
                                            QStringLiteral(": .*") + reason));
    QVERIFY(!is_file_encrypted(path));
}

// The DIFAT only comes into play past 109 FAT sectors, so this needs a file of some 16 MB;
// it is sparse, and only its first sectors are ever read.
void TestEncryption::difat_loop_in_a_large_file() {
    QByteArray head = read_file(fixture(QStringLiteral("office/xor.xls")));
    QVERIFY(head.size() >= 2560);
    // The counts below fit together: a 512-byte FAT sector maps 128 sectors, so 31000 need 243 of
    // them; 243 - 109 leaves 134, and at 127 entries per DIFAT sector that takes 2.
    constexpr quint32 sectors = 31000;
    put_u32(head, 0x2C, 243); // FAT sectors: 109 in the header, the rest through the DIFAT
    put_u32(head, 0x44, 4);   // first DIFAT sector
    put_u32(head, 0x48, 2);   // DIFAT sectors
    // Header plus sectors 0 to 4. Sector 4 spans bytes 2560 to 3071, and its last word, at 3068,
    // is the link to the next DIFAT sector.
    head.resize(512 * 6, '\0');
    put_u32(head, 512 * 6 - 4, 4); // sector 4 names itself as the next DIFAT sector

    const QString path = tmp_.filePath(QStringLiteral("difat_loop.xls"));
    QVERIFY(write_file(path, head));
    // Extends the file without writing the rest; the extra 512 bytes are the header, which is not
    // a numbered sector.
    QVERIFY(QFile::resize(path, 512 * (qint64{sectors} + 1)));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DIFAT chain loops$")));
    QVERIFY(!is_file_encrypted(path));
}

// Every fixture cut short at every length up to 4 KiB and then at a stride, damaged at random
// bytes, and with every header, directory and FAT word of its Compound File replaced by a
// boundary value: each call must return promptly, and damage never makes a plain file look
// protected.
void TestEncryption::damaged_input_stays_bounded() {
    // Thousands of damaged files would otherwise each log their failure.
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.utils.encryption.debug=false"));
    // A fixed seed repeats the same damage on each run. The sequence runs on from file to file, so
    // adding a fixture changes the mutations of those after it.
    QRandomGenerator random(1042);
    qint64 slowest = 0;
    QString slowest_case;
    int calls = 0;
    int failed_writes = 0;

    for (const QString& source : all_fixtures()) {
        const QByteArray original = read_file(source);
        // The mutation loop picks an index below the size, so it needs at least one byte.
        QVERIFY2(!original.isEmpty(), qPrintable(source));
        const QFileInfo info(source);
        const bool plain = info.fileName().startsWith(u"plain");
        // Keeps the suffix, since that selects the check to run.
        const QString path = tmp_.filePath(QStringLiteral("mutant.") + info.suffix());
        ScratchFile scratch(path);

        // Times the check alone, not the write. A failed write returns false, which would pass for
        // an unprotected file, so it is counted and judged at the end. The result is returned and
        // not asserted here because QVERIFY leaves its function with a bare return, which a lambda
        // returning bool cannot do.
        const auto probe = [&](const QByteArray& data, const QString& label) {
            if (!scratch.put(data)) {
                ++failed_writes;
                return false;
            }
            QElapsedTimer timer;
            timer.start();
            const bool encrypted = is_file_encrypted(path);
            const qint64 elapsed = timer.elapsed();
            ++calls;
            if (elapsed > slowest) {
                slowest = elapsed;
                slowest_case = info.fileName() + u' ' + label;
            }
            return encrypted;
        };

        for (qsizetype length = 0; length < original.size(); length += length < 4096 ? 1 : 61) {
            const bool encrypted =
                probe(original.left(length), QStringLiteral("cut at %1").arg(length));
            if (plain)
                QVERIFY2(!encrypted,
                         qPrintable(info.fileName() + QStringLiteral(" cut at %1").arg(length)));
        }

        for (int round = 0; round < 300; ++round) {
            QByteArray mutant = original;
            // One to four bytes change. A byte may be hit twice or get its old value back, so a
            // mutant can equal the original.
            const int flips = 1 + random.bounded(4);
            for (int i = 0; i < flips; ++i) {
                // Half the damage goes to the first KiB, where the headers are.
                const auto limit =
                    random.bounded(2) ? std::min<qsizetype>(1024, mutant.size()) : mutant.size();
                const auto at = static_cast<qsizetype>(random.bounded(static_cast<int>(limit)));
                mutant[at] = static_cast<char>(random.bounded(256));
            }
            probe(mutant, QStringLiteral("mutation round %1").arg(round));
        }

        // Only files with the Compound File signature have the header and FAT words patched below;
        // the others are done.
        if (!original.startsWith("\xD0\xCF\x11\xE0"))
            continue;
        // The generator puts the directory and the FAT at the end of the file.
        std::vector<qsizetype> offsets;
        for (qsizetype at = 0x2C; at < 512; at += 4)
            offsets.push_back(at);
        // Starts at or after the header's end, so no header word is probed twice, and rounds down
        // to a multiple of four. A file of 10240 bytes gives offsets 8192 to 10236, which is 512
        // words.
        for (qsizetype at = std::max<qsizetype>(512, original.size() - 2048) & ~qsizetype{3};
             at + 4 <= original.size(); at += 4)
            offsets.push_back(at);
        for (const qsizetype at : offsets) {
            for (const quint32 value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
                // A fresh copy for each value, so exactly one word is replaced at a time.
                QByteArray mutant = original;
                put_u32(mutant, at, value);
                // The offset is decimal and the value hexadecimal, as in "word at 44 = 7fffffff".
                probe(mutant, QStringLiteral("word at %1 = %2").arg(at).arg(value, 0, 16));
            }
        }
    }
    QLoggingCategory::setFilterRules(QString());
    qInfo("%d calls, slowest %lld ms (%s)", calls, slowest, qPrintable(slowest_case));
    QCOMPARE(failed_writes, 0);
    QVERIFY2(slowest < kCallBoundMs, qPrintable(slowest_case));
}

// Nothing in the check is shared between threads: many at once give the same answers as one.
void TestEncryption::concurrent_calls_agree() {
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.utils.encryption.debug=false"));
    const QStringList files = all_fixtures();
    // Filled before the first thread starts and only read afterwards, so it needs no lock.
    std::vector<char> expected;
    for (const QString& file : files)
        expected.push_back(is_file_encrypted(file) ? 1 : 0);

    // Workers count and do not assert, as a failed QCOMPARE would only return from the lambda; the
    // main thread compares after the joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The shared lists are captured by reference and stay alive until the joins below; t is
        // copied because the loop goes on changing it.
        threads.emplace_back([&files, &expected, &mismatches, t] {
            for (int round = 0; round < 10; ++round) {
                for (qsizetype i = 0; i < files.size(); ++i) {
                    // Each thread starts at a different offset and wraps round, so different files
                    // are checked side by side while each round still covers the whole list. With
                    // 20 files, thread 3 at i = 19 takes file 2.
                    const auto k = static_cast<std::size_t>((i + t) % files.size());
                    if (is_file_encrypted(files[static_cast<qsizetype>(k)]) != (expected[k] != 0))
                        ++mismatches;
                }
            }
        });
    }
    // Joining first also keeps logging silenced until the last check has finished.
    for (auto& thread : threads)
        thread.join();
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(mismatches.load(), 0);
}

// Runs with a core application and no GUI. The moc file has to be included after the class because
// Q_OBJECT is used in a source file, not a header.
QTEST_GUILESS_MAIN(TestEncryption)
#include "test_encryption.moc"

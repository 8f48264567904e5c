/*
 * Runs decrypt_to_copy on protected Office and PDF fixtures and checks both the result it returns
 * and what it leaves on disk. Before each test function or data row, init makes a new scratch
 * folder with a private tmp folder inside it, where the copies go; cleanup deletes both. Decrypted
 * copies are compared with stored plain files and, when the tool is installed, with the output of
 * msoffcrypto-tool. Failures must leave no copy, no partial file and no claimed name in the
 * caller's set of taken names. Other tests build damaged files through the Compound File writer,
 * kill a helper process in mid-write, or watch the log for passwords.
 */
#include "fakes/support.h"
#include "utils/compound_file.h"
#include "utils/compound_file_writer.h"
#include "utils/decryption.h"
#include "utils/encryption.h"
#include "utils/file_filters.h"
#include "utils/office_crypto.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifndef POINTERHOLDER_TRANSITION
// Must come before the qpdf headers, which read it. At 4 they leave out the old PointerHolder type
// and use std::shared_ptr; the guard lets the build set its own value.
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cstring>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace scrivara;
using test_support::read_file;
using test_support::write_file;

// Lets the enum travel through Qt Test's data tables, in addColumn and QFETCH.
Q_DECLARE_METATYPE(scrivara::DecryptionError)

namespace {

// These must match the passwords the fixtures were made with. The wrong-password rows use one that
// differs from the Office password only in its last character.
const QString kOfficePassword = QStringLiteral("Scrivara-fixture-1");
const QString kPdfUser = QStringLiteral("Scrivara-user-1");
const QString kPdfOwner = QStringLiteral("Scrivara-owner-1");

// The environment variable replaces the whole fixtures folder, so the tests can run away from the
// source tree. The relative path is joined with a slash and not checked, so a missing fixture
// shows up only when it is read.
QString fixture(const QString& relative) {
    const QString env = qEnvironmentVariable("SCRIVARA_FIXTURES_DIR");
    return (env.isEmpty() ? QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures") : env) + u'/' +
           relative;
}

// applicationDirPath needs a running application object, so this may only be called from inside a
// test.
QString bin_dir() {
    const QString env = qEnvironmentVariable("SCRIVARA_BIN_DIR");
    return env.isEmpty() ? QCoreApplication::applicationDirPath() : env;
}

// Uses lstat, so a link is measured itself and not its target. The mask keeps the setuid, setgid
// and sticky bits as well, so comparing with 0700 also fails when one of those is set.
int mode_of(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The -1 returned on failure equals no real mode, so a missing file fails every comparison
    // made with this value.
    return static_cast<int>(st.st_mode & 07777);
}

// Hidden is needed to see the dot-named partial files, and System to see broken links and special
// files. Sorting by name lets callers compare the result with a literal list.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Every stream of a Compound File by its path, storages as "name/".
std::map<QString, QByteArray> streams_of(const QString& path) {
    std::map<QString, QByteArray> out;
    const CompoundFile cfb(path);
    // An explicit stack replaces recursion, so nesting depth costs heap and not call stack. Each
    // item carries the path so far: from the root, "ObjectPool" is pushed with the prefix
    // "ObjectPool/", and a stream CONTENTS in it is stored as "ObjectPool/CONTENTS".
    std::vector<std::pair<std::uint32_t, QString>> pending{{CompoundFile::kRoot, QString()}};
    while (!pending.empty()) {
        // The binding holds a copy, so it stays valid after pop_back and while the loop pushes
        // more storages.
        const auto [storage, prefix] = pending.back();
        pending.pop_back();
        for (const std::uint32_t index : cfb.children(storage)) {
            const auto& entry = cfb.entries()[index];
            // A storage adds only its prefix to the names below it, so an empty storage leaves no
            // trace in the map.
            if (entry.type == CompoundFile::EntryType::Storage)
                pending.emplace_back(index, prefix + entry.name + u'/');
            else
                out[prefix + entry.name] = cfb.read_stream(index, 1 << 30);
        }
    }
    return out;
}

// Opens the file without giving a password, so a PDF that needs a user password makes qpdf throw.
// One with only an owner password would still open, which is why the encrypted flag is reported
// separately.
QByteArray pdf_page_text(const QString& path, int& pages, bool& encrypted) {
    auto logger = QPDFLogger::create();
    // Keeps qpdf's warnings out of the test output.
    logger->setWarn(logger->discard());
    QPDF pdf;
    pdf.setLogger(logger);
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    encrypted = pdf.isEncrypted();
    const auto all = QPDFPageDocumentHelper(pdf).getAllPages();
    pages = static_cast<int>(all.size());
    // With no pages the text is empty, but both output arguments are already set.
    if (all.empty())
        return {};
    QPDFObjectHandle page = all.front().getObjectHandle();
    auto contents = page.getKey("/Contents");
    // Expects the first page's /Contents to be a single stream, not an array. The bytes come back
    // with their filters undone, so page operators can be searched as text.
    const auto data = contents.getStreamData();
    // Copies the bytes, because the buffer is released when the function returns.
    return QByteArray(reinterpret_cast<const char*>(data->getBuffer()),
                      static_cast<qsizetype>(data->getSize()));
}

// The copy, decrypted again by msoffcrypto-tool from the original; empty when the tool is
// missing.
QString oracle_copy(const QString& source, const QString& dir) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("msoffcrypto-tool"));
    if (tool.isEmpty())
        return {};
    // The prefix keeps the output apart from a source file of the same name in that folder.
    const QString out =
        QDir(dir).filePath(QStringLiteral("oracle-") + QFileInfo(source).fileName());
    QProcess process;
    process.start(tool, {QStringLiteral("-p"), kOfficePassword, source, out});
    // Gives callers three outcomes in one string: empty for no tool, text starting with "failed"
    // for an error, otherwise the path. A tool that cannot start or runs past 60 seconds counts as
    // failed too.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
    return out;
}

// Bit 0x02 of byte 0x0B in the WordDocument stream says which table stream is in use: set means
// 1Table, clear means 0Table. The map is taken by value because operator[] may insert. A std::map
// keeps references valid across inserts, so fib survives the second lookup.
QByteArray table_body(std::map<QString, QByteArray> streams) {
    const QByteArray& fib = streams[QStringLiteral("WordDocument")];
    return streams[(fib.at(0x0B) & 0x02) ? QStringLiteral("1Table") : QStringLiteral("0Table")];
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot ending in _data fills the table for the slot of the same name, which then runs once for
// each row.
class TestDecryption final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void office_copies_data();
    void office_copies();
    void refused_passwords_data();
    void refused_passwords();
    void pdf_copies_data();
    void pdf_copies();
    void non_ascii_pdf_passwords();
    void hostile_office_files_data();
    void hostile_office_files();
    void nested_storages_data();
    void nested_storages();
    void copy_names_data();
    void copy_names();
    void same_names_in_one_batch();
    void earlier_copy_is_replaced_and_failures_leave_nothing();
    void private_tmp_dir();
    void killed_decryption_leaves_no_document();
    void passwords_stay_out_of_messages();
    void compound_file_writer_round_trip();
    void damaged_input_stays_bounded();

private:
    // Held by pointer so that cleanup can destroy it, and with it the folder on disk, between
    // tests.
    std::unique_ptr<QTemporaryDir> scratch_;
    // Lies inside scratch_, so it goes when that folder goes. Files the tests make for themselves
    // belong in scratch_, because many checks list everything in this folder.
    QString tmp_;
};

void TestDecryption::init() {
    // Drops logging rules a previous test may have left behind when it stopped halfway.
    QLoggingCategory::setFilterRules(QString());
    scratch_ = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch_->isValid());
    tmp_ = scratch_->filePath(QStringLiteral("tmp"));
    prepare_private_tmp_dir(tmp_);
}

// Runs after failed tests as well, so no decrypted copy outlives its test.
void TestDecryption::cleanup() {
    scratch_.reset();
}

// The Agile and Standard packages share one plain file, since decrypting restores the original
// package byte for byte. Each .doc has its own, because decryption works on the streams inside its
// container.
void TestDecryption::office_copies_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("plain");
    QTest::newRow("Agile docx") << "agile.docx"
                                << "plain.docx";
    QTest::newRow("Agile xlsx") << "agile.xlsx"
                                << "plain.xlsx";
    QTest::newRow("Standard docx") << "standard.docx"
                                   << "plain.docx";
    QTest::newRow("Standard xlsx") << "standard.xlsx"
                                   << "plain.xlsx";
    QTest::newRow("RC4 doc") << "rc4.doc"
                             << "rc4.doc.plain";
    QTest::newRow("RC4 CryptoAPI doc") << "rc4_cryptoapi.doc"
                                       << "rc4_cryptoapi.doc.plain";
    QTest::newRow("RC4 CryptoAPI doc, 40-bit key") << "rc4_cryptoapi_40.doc"
                                                   << "rc4_cryptoapi_40.doc.plain";
}

void TestDecryption::office_copies() {
    QFETCH(QString, file);
    QFETCH(QString, plain);
    const QString source = fixture(QStringLiteral("office/") + file);
    // Starts empty, so the copy gets the plain "decrypted_" name with no number.
    QSet<QString> taken;
    const DecryptionResult result = decrypt_to_copy(source, kOfficePassword, tmp_, taken);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(result.error, DecryptionError::None);
    QCOMPARE(result.copy_path, QDir(tmp_).filePath(QStringLiteral("decrypted_") + file));
    // Lists the whole folder, so a leftover partial file would fail here as well as a wrong name.
    QCOMPARE(entries(tmp_), QStringList{QStringLiteral("decrypted_") + file});
    QCOMPARE(mode_of(result.copy_path), 0600);
    QCOMPARE(taken.size(), 1);
    QVERIFY(!is_file_encrypted(result.copy_path));

    const QString expected = fixture(QStringLiteral("office/") + plain);
    // The tool writes to the scratch folder and not to tmp_, which is meant to hold only the copy
    // under test.
    const QString oracle = oracle_copy(source, scratch_->path());
    QVERIFY2(!oracle.startsWith(u"failed"), qPrintable(oracle));
    // Two Compound Files can hold the same streams in a different sector layout, so .doc copies
    // are compared stream by stream. Packages are compared as whole files.
    if (file.endsWith(u".doc")) {
        auto got = streams_of(result.copy_path);
        const auto want = streams_of(expected);
        QCOMPARE(got, want);
        QCOMPARE(office_encryption(result.copy_path), OfficeEncryption::None);
        // The skip comes after the comparison with the stored plain file, so that check has
        // already been made when the tool is absent.
        if (oracle.isEmpty())
            QSKIP("msoffcrypto-tool is not installed: no comparison with an independent reader");
        auto theirs = streams_of(oracle);
        // The table stream begins with the encryption header, which nothing references once the
        // document is decrypted; readers may leave it as it was or run it through the cipher.
        const qsizetype header = qFromLittleEndian<quint32>(
            streams_of(source)[QStringLiteral("WordDocument")].constData() + 0x0E);
        // The header length is read from the source's WordDocument stream at 0x0E, and both tables
        // are compared from that offset on.
        QCOMPARE(table_body(theirs).mid(header), table_body(got).mid(header));
        for (auto& [name, data] : theirs) {
            if (!name.endsWith(u"Table"))
                QCOMPARE(data, got[name]);
        }
        // Catches a stream that our copy has and the tool's lacks, which the loop over the tool's
        // streams cannot see.
        QCOMPARE(theirs.size(), got.size());
    } else {
        QCOMPARE(read_file(result.copy_path), read_file(expected));
        if (oracle.isEmpty())
            QSKIP("msoffcrypto-tool is not installed: no comparison with an independent reader");
        QCOMPARE(read_file(result.copy_path), read_file(oracle));
    }
}

// Each file in the loop gets two rows, a wrong password and an empty one, with no debug line
// expected. The later rows cover input refused for other reasons and name a part of the log line.
void TestDecryption::refused_passwords_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<DecryptionError>("error");
    QTest::addColumn<QString>("message"); // part of the debug line, empty for none

    using E = DecryptionError;
    const QString none;
    for (const char* file :
         {"office/agile.docx", "office/standard.docx", "office/agile.xlsx", "office/rc4.doc",
          "office/rc4_cryptoapi.doc", "office/rc4_cryptoapi_40.doc", "pdf/user_aes256.pdf",
          "pdf/user_rc4.pdf"}) {
        QTest::addRow("%s, wrong password", file)
            << file << "Scrivara-fixture-2" << E::WrongPassword << none;
        QTest::addRow("%s, empty password", file) << file << "" << E::WrongPassword << none;
    }
    // The user password of this file is empty, so it can be read without one. A wrong password
    // must be refused all the same, and not pass because the file opens anyway.
    QTest::newRow("owner-only PDF, wrong password") << "pdf/owner_only.pdf"
                                                    << "not-the-owner" << E::WrongPassword << none;
    QTest::newRow("XOR-obfuscated doc")
        << "office/xor.doc" << kOfficePassword << E::Unsupported << "XOR obfuscation";
    QTest::newRow("encrypted workbook")
        << "office/rc4_cryptoapi.xls" << kOfficePassword << E::Unsupported << "workbooks";
    QTest::newRow("plain docx") << "office/plain.docx" << kOfficePassword << E::Unsupported
                                << "not password-protected";
    QTest::newRow("plain doc") << "office/plain.doc" << kOfficePassword << E::Unsupported
                               << "not password-protected";
    QTest::newRow("looping chain")
        << "office/damaged_stream_loop.doc" << kOfficePassword << E::Failed << "chain loops";
    // The text is used as a regular expression, so this dot only asks that some reason follows the
    // path.
    QTest::newRow("text named pdf") << "pdf/not_a_pdf.pdf" << kPdfUser << E::Failed << ".";
    QTest::newRow("missing file") << "office/missing.docx" << kOfficePassword << E::Failed
                                  << "cannot open";
}

void TestDecryption::refused_passwords() {
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(DecryptionError, error);
    QFETCH(QString, message);
    const QString source = fixture(file);
    // ignoreMessage also fails the test when the expected line never comes. The path is escaped
    // because its dots would otherwise match any character; the message is left as a pattern.
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^Decryption failed for ") +
                                                QRegularExpression::escape(source) +
                                                QStringLiteral(": .*") + message));
    QSet<QString> taken;
    const DecryptionResult result = decrypt_to_copy(source, password, tmp_, taken);
    QVERIFY(!result.ok);
    QCOMPARE(result.error, error);
    QVERIFY(result.copy_path.isEmpty());
    // A refused file must not claim a name, or a later retry would get a numbered copy for no
    // reason.
    QVERIFY(taken.isEmpty());
    // Nothing at all was written: the password is checked first.
    QCOMPARE(entries(tmp_), QStringList());
}

// The same AES-256 file appears with its user and its owner password, as either one must open it.
// The owner-only file is also opened with an empty password, which is its real user password.
void TestDecryption::pdf_copies_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::newRow("AES-256, user password") << "user_aes256.pdf" << kPdfUser;
    QTest::newRow("AES-256, owner password") << "user_aes256.pdf" << kPdfOwner;
    QTest::newRow("RC4-128, user password") << "user_rc4.pdf" << kPdfUser;
    QTest::newRow("owner-only, owner password") << "owner_only.pdf" << kPdfOwner;
    QTest::newRow("owner-only, empty user password") << "owner_only.pdf"
                                                     << "";
    QTest::newRow("bytes before the header") << "junk_before_header.pdf" << kPdfUser;
}

void TestDecryption::pdf_copies() {
    QFETCH(QString, file);
    QFETCH(QString, password);
    QSet<QString> taken;
    const DecryptionResult result =
        decrypt_to_copy(fixture(QStringLiteral("pdf/") + file), password, tmp_, taken);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(QFileInfo(result.copy_path).fileName(), QStringLiteral("decrypted_") + file);
    QCOMPARE(entries(tmp_), QStringList{QStringLiteral("decrypted_") + file});
    QCOMPARE(mode_of(result.copy_path), 0600);
    QVERIFY(!is_pdf_encrypted(result.copy_path));
    int pages = 0;
    // Starts as true so that the check below can pass only if the helper has cleared it.
    bool encrypted = true;
    const QByteArray text = pdf_page_text(result.copy_path, pages, encrypted);
    QVERIFY(!encrypted);
    QCOMPARE(pages, 1);
    // Looks for an operator in the page content, so a file that merely lost its encryption entry
    // but kept scrambled streams would fail.
    QVERIFY2(text.contains("(Invoice 1042 from Example Traders) Tj"), text.constData());
}

// A password typed with letters outside ASCII opens PDFs of both password encodings: UTF-8
// (AES-256) and PDFDocEncoding (older revisions).
void TestDecryption::non_ascii_pdf_passwords() {
    const QString qpdf = QStandardPaths::findExecutable(QStringLiteral("qpdf"));
    if (qpdf.isEmpty())
        QSKIP("the qpdf command line is not installed");
    // The letters differ between the encodings: ü is the two bytes C3 BC in UTF-8 but the one byte
    // FC in PDFDocEncoding, and € is three bytes against one. A password encoded the wrong way
    // therefore cannot open the file.
    const QString password = QStringLiteral("Rechnung-€ü-ß");
    for (const char* bits : {"256", "128"}) {
        const QString path =
            scratch_->filePath(QStringLiteral("umlaut-%1.pdf").arg(QLatin1String(bits)));
        QProcess process;
        // qpdf reads these by position: user password, owner password, key length, then options up
        // to the "--" that ends the encryption part.
        QStringList args{QStringLiteral("--encrypt"), password, QStringLiteral("Owner-€"),
                         QLatin1String(bits)};
        // Without this qpdf would choose RC4 for a 128-bit key, which newer releases refuse to
        // write unless told to.
        if (std::strcmp(bits, "128") == 0)
            args << QStringLiteral("--use-aes=y");
        args << QStringLiteral("--") << fixture(QStringLiteral("pdf/plain.pdf")) << path;
        process.start(qpdf, args);
        QVERIFY(process.waitForFinished(30000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        QSet<QString> taken;
        // Differs from the real password by one letter, u for ü, so a conversion that drops
        // accents would wrongly open the file.
        QCOMPARE(decrypt_to_copy(path, QStringLiteral("Rechnung-€u-ß"), tmp_, taken).error,
                 DecryptionError::WrongPassword);
        const auto result = decrypt_to_copy(path, password, tmp_, taken);
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(!is_pdf_encrypted(result.copy_path));
    }
}

// The edit column is a key that hostile_office_files matches in its if chain. A key with no branch
// there would leave the file intact, and the row would fail because decryption succeeds.
void TestDecryption::hostile_office_files_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<DecryptionError>("error");
    using E = DecryptionError;
    QTest::newRow("spin count above the limit") << "spin"
                                                << "spin count 10000001 exceeds" << E::Failed;
    QTest::newRow("declared size beyond the stream") << "size"
                                                     << "declares more data" << E::Failed;
    QTest::newRow("Extensible encryption") << "extensible"
                                           << "Extensible encryption" << E::Unsupported;
    QTest::newRow("certificate key only") << "certificate"
                                          << "without a password key" << E::Unsupported;
    QTest::newRow("unknown hash") << "hash"
                                  << "hash WHIRLPOOL" << E::Unsupported;
    QTest::newRow("not XML") << "xml"
                             << "not well-formed" << E::Failed;
    QTest::newRow("package changed after its first block") << "tamper"
                                                           << "integrity check" << E::Failed;
    QTest::newRow("package size made smaller") << "shrink"
                                               << "integrity check" << E::Failed;
    QTest::newRow("integrity value of another file") << "hmac"
                                                     << "integrity check" << E::Failed;
    QTest::newRow("no integrity check") << "no integrity"
                                        << "no data integrity" << E::Failed;
}

// agile.docx rewritten with one hostile change, through the Compound File writer.
void TestDecryption::hostile_office_files() {
    QFETCH(QString, edit);
    QFETCH(QString, reason);
    QFETCH(DecryptionError, error);
    auto streams = streams_of(fixture(QStringLiteral("office/agile.docx")));
    // References into a std::map stay valid when the next line looks up another key, so both can
    // be edited in place.
    QByteArray& info = streams[QStringLiteral("EncryptionInfo")];
    QByteArray& package = streams[QStringLiteral("EncryptedPackage")];
    // Guards the replacement below, since replacing text that is not there does nothing and
    // reports nothing.
    QVERIFY(info.contains("spinCount=\"100000\""));
    // "size" writes 2^40 into the first eight bytes of the package, its little-endian plain
    // length, far more than the stream holds. "shrink" lowers that length by only one, so it still
    // fits the stream and the integrity check has to notice. "extensible" sets the minor version,
    // at byte 2, to 3. "tamper" flips one bit in the last byte.
    if (edit == u"spin")
        info.replace("spinCount=\"100000\"", "spinCount=\"10000001\"");
    else if (edit == u"size")
        qToLittleEndian<quint64>(quint64{1} << 40, package.data());
    else if (edit == u"extensible")
        info[2] = 3;
    else if (edit == u"certificate")
        info.replace("keyEncryptor/password\">", "keyEncryptor/certificate\">");
    else if (edit == u"hash")
        info.replace("hashAlgorithm=\"SHA512\"", "hashAlgorithm=\"WHIRLPOOL\"");
    else if (edit == u"xml")
        info.replace("<keyEncryptors>", "<keyEncryptors");
    else if (edit == u"tamper")
        package[package.size() - 1] = static_cast<char>(package.back() ^ 0x01);
    else if (edit == u"shrink")
        qToLittleEndian<quint64>(qFromLittleEndian<quint64>(package.constData()) - 1,
                                 package.data());
    else if (edit == u"hmac" || edit == u"no integrity") {
        // Swapped for agile.xlsx's, made with another key, or dropped.
        const QRegularExpression element(QStringLiteral("<dataIntegrity [^>]*/>"));
        const QString ours = QString::fromLatin1(info);
        const QString theirs = QString::fromLatin1(streams_of(
            fixture(QStringLiteral("office/agile.xlsx")))[QStringLiteral("EncryptionInfo")]);
        // captured(0) is the whole element from the other file; the empty string removes the
        // element instead.
        const QString replacement = edit == u"hmac" ? element.match(theirs).captured(0) : QString();
        // Without a match the replacement would change nothing, and the row would test an
        // untouched file.
        QVERIFY(element.match(ours).hasMatch());
        info = QString(ours).replace(element, replacement).toLatin1();
    }

    // Rebuilds the container from the edited streams, with each one placed directly under the
    // root.
    CompoundFileNode root;
    root.storage = true;
    for (const auto& [name, data] : streams)
        root.children.push_back(CompoundFileNode{name, false, data, {}, {}});
    const QString path = scratch_->filePath(QStringLiteral("hostile.docx"));
    QVERIFY(write_file(path, write_compound_file(root)));

    // Has to be registered before the call that logs the line.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Decryption failed for ") +
                                                        QRegularExpression::escape(path) +
                                                        QStringLiteral(": .*") + reason));
    QSet<QString> taken;
    QElapsedTimer timer;
    timer.start();
    const DecryptionResult result = decrypt_to_copy(path, kOfficePassword, tmp_, taken);
    // The time limit matters most for the spin count row, where running the declared 10000001
    // rounds would be the costly mistake.
    QVERIFY2(timer.elapsed() < 2000, "a hostile value is refused before any long work");
    QCOMPARE(result.error, error);
    // Checks that rows refused only at the integrity check, after the password was accepted, leave
    // no output behind either.
    QCOMPARE(entries(tmp_), QStringList());
}

// 64 and 65 pin the limit from both sides. The 35000 row is deep enough to show whether anything
// walks the storages by unbounded recursion.
void TestDecryption::nested_storages_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("ok");
    QTest::newRow("a few levels, as embedded objects have") << 8 << true;
    QTest::newRow("the deepest accepted") << 64 << true;
    QTest::newRow("one level more") << 65 << false;
    QTest::newRow("35000 levels") << 35000 << false;
}

// A protected .doc whose object pool nests storages, made by the fixture generator (the deep
// one is 4.5 MB), opened with the right password.
void TestDecryption::nested_storages() {
    QFETCH(int, depth);
    QFETCH(bool, ok);
    const QString path = scratch_->filePath(QStringLiteral("nested.doc"));
    QProcess python;
    // Passes the output path and then the depth after the option. The interpreter is called by its
    // fixed path, so the test needs Python 3 there.
    python.start(QStringLiteral("/usr/bin/python3"),
                 {fixture(QStringLiteral("office/make_fixtures.py")), QStringLiteral("--deep-doc"),
                  path, QString::number(depth)});
    // Two minutes leaves room for the deepest file; a missing interpreter also ends here, since
    // waiting on a process that did not start returns false.
    QVERIFY(python.waitForFinished(120000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());

    if (!ok)
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^Decryption failed for .*: "
                                                               "storages nest more than 64 deep")));
    QSet<QString> taken;
    const DecryptionResult result = decrypt_to_copy(path, kOfficePassword, tmp_, taken);
    QCOMPARE(result.ok, ok);
    if (!ok) {
        QCOMPARE(result.error, DecryptionError::Failed);
        QCOMPARE(entries(tmp_), QStringList());
        return;
    }
    // ObjectPool counts as the first level, so the loop adds depth - 1 names. For depth 8 the path
    // runs from ObjectPool/ through _1/ to _7/.
    QString inner = QStringLiteral("ObjectPool/");
    for (int level = 1; level < depth; ++level)
        inner += QStringLiteral("_%1/").arg(level);
    const auto copy = streams_of(result.copy_path);
    // at() throws when the path is missing, so a copy that lost the innermost storage fails here
    // and does not compare with an empty value.
    QCOMPARE(copy.at(inner + QStringLiteral("CONTENTS")),
             QByteArray("Embedded object at the bottom of the pool"));
    QCOMPARE(office_encryption(result.copy_path), OfficeEncryption::None);
}

// The rows fix the naming rule: numbering starts at 2, and the number goes before the last dot, or
// at the end when there is no suffix. For scan.2024.doc that gives scan.2024_2.doc.
void TestDecryption::copy_names_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("name");
    const QStringList none;
    QTest::newRow("first") << "/in/invoice.pdf" << none << "decrypted_invoice.pdf";
    QTest::newRow("second") << "/in/invoice.pdf"
                            << QStringList{QStringLiteral("decrypted_invoice.pdf")}
                            << "decrypted_invoice_2.pdf";
    // Both taken names are lower case and the source is not. They still count as taken, so the
    // number is 3, while the copy keeps the letter case of its source.
    QTest::newRow("third, taken in another case")
        << "/in/Invoice.PDF"
        << QStringList{QStringLiteral("decrypted_invoice.pdf"),
                       QStringLiteral("decrypted_invoice_2.pdf")}
        << "decrypted_Invoice_3.PDF";
    QTest::newRow("two dots") << "/in/scan.2024.doc"
                              << QStringList{QStringLiteral("decrypted_scan.2024.doc")}
                              << "decrypted_scan.2024_2.doc";
    QTest::newRow("no suffix") << "/in/letter" << QStringList{QStringLiteral("decrypted_letter")}
                               << "decrypted_letter_2";
    QTest::newRow("leading dot") << "/in/.hidden.docx"
                                 << QStringList{QStringLiteral("decrypted_.hidden.docx")}
                                 << "decrypted_.hidden_2.docx";
}

void TestDecryption::copy_names() {
    QFETCH(QString, path);
    QFETCH(QStringList, taken);
    QFETCH(QString, name);
    // The set holds case-folded names, so this test folds them before inserting, as any caller
    // that fills the set by hand must.
    QSet<QString> set;
    for (const QString& t : taken)
        set.insert(t.toCaseFolded());
    QCOMPARE(copy_name_for(path, set), name);
}

void TestDecryption::same_names_in_one_batch() {
    // Two different protected files that share a name, from two folders.
    const QString a = scratch_->filePath(QStringLiteral("a/invoice.docx"));
    const QString b = scratch_->filePath(QStringLiteral("b/invoice.docx"));
    QVERIFY(write_file(a, read_file(fixture(QStringLiteral("office/agile.docx")))));
    // The content is a .doc though the name says .docx, so decryption has to go by what the file
    // holds and not by its suffix.
    QVERIFY(write_file(b, read_file(fixture(QStringLiteral("office/rc4_cryptoapi.doc")))));
    QSet<QString> taken;
    const auto first = decrypt_to_copy(a, kOfficePassword, tmp_, taken);
    // Placed between the two good calls on purpose: if a failed attempt used up a name, the second
    // copy would be called _3 instead of _2.
    const auto wrong = decrypt_to_copy(b, QStringLiteral("nope"), tmp_, taken);
    const auto second = decrypt_to_copy(b, kOfficePassword, tmp_, taken);
    QVERIFY(first.ok && !wrong.ok && second.ok);
    QCOMPARE(QFileInfo(first.copy_path).fileName(), QStringLiteral("decrypted_invoice.docx"));
    QCOMPARE(QFileInfo(second.copy_path).fileName(), QStringLiteral("decrypted_invoice_2.docx"));
    QCOMPARE(read_file(first.copy_path), read_file(fixture(QStringLiteral("office/plain.docx"))));
    // The second copy is still a Compound File, which shows it was treated as a .doc and not as a
    // package.
    QVERIFY(CompoundFile::has_signature(read_file(second.copy_path)));

    // A name at the limit of the file system still gets a copy.
    const QString long_name = QString(240, u'é').left(120) + QStringLiteral(".pdf");
    // The name is 120 two-byte letters plus ".pdf", 244 bytes in UTF-8. With "decrypted_" it is
    // 254 and still fits the usual limit of 255, but "_2" brings it to 256, so the stem has to be
    // cut for the fourth copy.
    const QString c = scratch_->filePath(long_name);
    QVERIFY(write_file(c, read_file(fixture(QStringLiteral("pdf/user_aes256.pdf")))));
    const auto third = decrypt_to_copy(c, kPdfUser, tmp_, taken);
    const auto fourth = decrypt_to_copy(c, kPdfUser, tmp_, taken);
    QVERIFY2(third.ok && fourth.ok, qPrintable(third.message + fourth.message));
    QVERIFY(third.copy_path != fourth.copy_path);
    QVERIFY(QFileInfo(fourth.copy_path).fileName().toUtf8().size() <= 255);
    // Shortening must take letters from the stem and keep the number and the suffix.
    QVERIFY(QFileInfo(fourth.copy_path).fileName().endsWith(u"_2.pdf"));
    // Four successful calls, four files: the wrong password added none.
    QCOMPARE(entries(tmp_).size(), 4);
}

void TestDecryption::earlier_copy_is_replaced_and_failures_leave_nothing() {
    const QString stale = QDir(tmp_).filePath(QStringLiteral("decrypted_agile.docx"));
    // The file is on disk but not in the taken set. Only names claimed in the current batch force
    // a number, so this one is replaced.
    QVERIFY(write_file(stale, "from an earlier batch"));
    // Sets 0604, readable by others, so the mode check below fails if the new copy inherits the
    // old file's permissions.
    QVERIFY(QFile::setPermissions(stale, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadOther));
    QSet<QString> taken;
    const auto result =
        decrypt_to_copy(fixture(QStringLiteral("office/agile.docx")), kOfficePassword, tmp_, taken);
    QVERIFY(result.ok);
    QCOMPARE(result.copy_path, stale);
    QCOMPARE(read_file(stale), read_file(fixture(QStringLiteral("office/plain.docx"))));
    QCOMPARE(mode_of(stale), 0600);

    // The copy cannot be put in place (a folder holds its name): nothing partial is left.
    const QString blocked = QDir(tmp_).filePath(QStringLiteral("decrypted_user_aes256.pdf"));
    // A folder cannot be replaced by renaming a file onto it, and the folder inside it keeps it
    // from being removed as empty.
    QVERIFY(QDir().mkpath(blocked + QStringLiteral("/inside")));
    QTest::ignoreMessage(
        QtDebugMsg, QRegularExpression(
                        QStringLiteral("Decryption failed for .*user_aes256.pdf: Cannot create")));
    const auto failed =
        decrypt_to_copy(fixture(QStringLiteral("pdf/user_aes256.pdf")), kPdfUser, tmp_, taken);
    QCOMPARE(failed.error, DecryptionError::Failed);
    // The blocking folder is still there and no partial file stands beside it.
    QCOMPARE(entries(tmp_), (QStringList{QStringLiteral("decrypted_agile.docx"),
                                         QStringLiteral("decrypted_user_aes256.pdf")}));
    // Holds only the first copy's name, as the failed one was not claimed.
    QCOMPARE(taken.size(), 1);
}

void TestDecryption::private_tmp_dir() {
    // Created with its parents, mode 0700 whatever the umask.
    const QString fresh = scratch_->filePath(QStringLiteral("home/.scrivara/tmp"));
    // With a umask of 0 nothing is masked off, so the mode 0700 has to come from the function
    // itself. The umask belongs to the whole process and is put back straight after the call.
    const mode_t old_umask = ::umask(0);
    prepare_private_tmp_dir(fresh);
    ::umask(old_umask);
    QCOMPARE(mode_of(fresh), 0700);

    // Too wide, or too narrow to write in: set to 0700.
    for (const int mode : {0755, 0777, 0500}) {
        // 0755 and 0777 open the folder to others; 0500 denies its owner writing. An existing
        // folder must be corrected and not only a new one.
        QCOMPARE(::chmod(QFile::encodeName(fresh).constData(), static_cast<mode_t>(mode)), 0);
        prepare_private_tmp_dir(fresh);
        QCOMPARE(mode_of(fresh), 0700);
    }

    // Returns false both when nothing is thrown and when the message lacks the expected text, so a
    // refusal for a different reason fails the check too. Other exception types pass through and
    // fail the test.
    const auto refused = [](const QString& path, const char* why) {
        try {
            prepare_private_tmp_dir(path);
        } catch (const Error& e) {
            return QString::fromUtf8(e.what()).contains(QLatin1String(why));
        }
        return false;
    };
    const QString target = scratch_->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(target));
    const QString link = scratch_->filePath(QStringLiteral("link-tmp"));
    // The target is a proper folder owned by the same user, so the link alone must cause the
    // refusal.
    QVERIFY(QFile::link(target, link));
    QVERIFY(refused(link, "is a link"));
    const QString dangling = scratch_->filePath(QStringLiteral("dangling-tmp"));
    QVERIFY(QFile::link(scratch_->filePath(QStringLiteral("nowhere")), dangling));
    QVERIFY(refused(dangling, "is a link"));
    // Creating the folder through the dangling link would have made its target appear here.
    QVERIFY(!QFileInfo::exists(scratch_->filePath(QStringLiteral("nowhere"))));
    const QString file = scratch_->filePath(QStringLiteral("file-tmp"));
    QVERIFY(write_file(file, "x"));
    QVERIFY(refused(file, "not a folder"));

    // Only root may change a folder's owner. The checks above have already run by the time this
    // skips.
    if (::geteuid() != 0)
        QSKIP("handing a folder to another user needs root");
    const QString foreign = scratch_->filePath(QStringLiteral("foreign-tmp"));
    QVERIFY(QDir().mkpath(foreign));
    // The test runs as root here, so any other user id makes the folder foreign.
    QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    QVERIFY(refused(foreign, "belongs to another user"));
}

// Runs the decryption in a separate helper process, so that its death does not take the test down.
// The "kill" cases end by a signal in mid-write; the "fail" cases meet a write error and must tidy
// up themselves.
void TestDecryption::killed_decryption_leaves_no_document() {
    const QString helper = bin_dir() + QStringLiteral("/decrypt_copy");
    QVERIFY2(QFileInfo::exists(helper), qPrintable(helper));
    struct Case {
        const char* mode;
        const char* file;
        const char* password;
    };
    for (const Case& c : {Case{"kill", "office/agile.docx", "Scrivara-fixture-1"},
                          Case{"kill", "office/rc4.doc", "Scrivara-fixture-1"},
                          Case{"kill", "pdf/user_aes256.pdf", "Scrivara-user-1"},
                          Case{"fail", "office/standard.docx", "Scrivara-fixture-1"},
                          Case{"fail", "pdf/user_rc4.pdf", "Scrivara-user-1"}}) {
        const QString label = QLatin1String(c.mode) + u' ' + QLatin1String(c.file);
        // Gives each case its own folder. The label is hashed because it contains a slash, which
        // would otherwise split the path.
        const QString dir =
            scratch_->filePath(QStringLiteral("killed-") + QString::number(qHash(label)));
        prepare_private_tmp_dir(dir);
        QProcess process;
        process.start(helper,
                      {QString::fromLatin1(c.mode), QStringLiteral("700"),
                       fixture(QString::fromLatin1(c.file)), QString::fromLatin1(c.password), dir});
        QVERIFY2(process.waitForFinished(30000), qPrintable(label));
        const QStringList left = entries(dir);
        // A process killed by a signal cannot clean up, so here the rule is only that the leftover
        // is hidden and ends in .part.
        if (std::strcmp(c.mode, "kill") == 0) {
            QVERIFY2(process.exitStatus() == QProcess::CrashExit, qPrintable(label));
            // The killed writer leaves its hidden partial file, nothing with a document's name.
            QCOMPARE(left.size(), 1);
            QVERIFY2(left.front().startsWith(u'.') && left.front().endsWith(u".part"),
                     qPrintable(left.front()));
            // The size equals the 700 passed to the helper, which shows it stopped partway through
            // the write and not before or after it.
            QCOMPARE(QFileInfo(QDir(dir).filePath(left.front())).size(), 700);
            // The mode is already 0600 on the partial file, so the contents are never open to
            // others while being written.
            QCOMPARE(mode_of(QDir(dir).filePath(left.front())), 0600);
        } else {
            // An ordinary failure ends normally with exit code 1 and leaves the folder empty.
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 1);
            QVERIFY2(process.readAllStandardOutput().startsWith("failed 3"), qPrintable(label));
            QCOMPARE(left, QStringList());
        }
        // File discovery must not pick up the leftover as a document, whichever way its flag is
        // set.
        QCOMPARE(FileFilter::discover_files(dir, true), QStringList());
        QCOMPARE(FileFilter::discover_files(dir, false), QStringList());
        // A later attempt succeeds beside the leftover.
        QSet<QString> taken;
        // Uses the same folder, so the leftover partial file must not block a new attempt.
        const auto again = decrypt_to_copy(fixture(QString::fromLatin1(c.file)),
                                           QString::fromLatin1(c.password), dir, taken);
        QVERIFY2(again.ok, qPrintable(again.message));
    }
}

void TestDecryption::passwords_stay_out_of_messages() {
    // Static because a message handler is a plain function pointer: the lambda can capture nothing
    // and can reach only static data.
    static QStringList messages;
    // The list outlives the call, so it is emptied before use.
    messages.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; });
    // Turns on debug output for all categories, so lines that are normally silent are collected as
    // well.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    const QString secret = QStringLiteral("Sekr3t-Passw0rd-%1");
    QStringList results;
    int n = 0;
    // Covers wrong passwords, unsupported schemes, damaged files and unprotected ones, since each
    // takes a different path to its message. Each file gets its own number in the password, while
    // the search below looks for the part they share.
    for (const char* file :
         {"office/agile.docx", "office/standard.docx", "office/rc4.doc", "office/rc4_cryptoapi.doc",
          "office/xor.doc", "office/rc4_cryptoapi.xls", "office/damaged_tree_loop.doc",
          "office/plain.docx", "pdf/user_aes256.pdf", "pdf/not_a_pdf.pdf", "pdf/plain.pdf"}) {
        QSet<QString> taken;
        const auto r =
            decrypt_to_copy(fixture(QString::fromLatin1(file)), secret.arg(++n), tmp_, taken);
        results << r.message;
    }
    // Restored before the first check, because a failing QVERIFY returns at once and would leave
    // the handler in place for later tests.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    // With an empty list the search below would pass without having looked at anything.
    QVERIFY(!messages.isEmpty());
    for (const QString& text : messages + results)
        QVERIFY2(!text.contains(u"Sekr3t"), qPrintable(text));
    // Nothing but the plain PDF's copy was written, and it holds no password either.
    const QStringList left = entries(tmp_);
    QCOMPARE(left, QStringList{QStringLiteral("decrypted_plain.pdf")});
    QVERIFY(!read_file(QDir(tmp_).filePath(left.front())).contains("Sekr3t"));
}

void TestDecryption::compound_file_writer_round_trip() {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator random(7);
    const auto bytes = [&random](qsizetype size) {
        QByteArray out(size, '\0');
        for (char& c : out)
            c = static_cast<char>(random.bounded(256));
        return out;
    };
    CompoundFileNode root;
    root.storage = true;
    root.clsid = QByteArray::fromHex("0609020000000000c000000000000046");
    // Children are stored by value, so inner must be complete before it is pushed into pool, and
    // pool before it is pushed into root. The local inner stays readable for the comparisons
    // below.
    CompoundFileNode pool{QStringLiteral("ObjectPool"), true, {}, bytes(16), {}};
    CompoundFileNode inner{QStringLiteral("_1234"), true, {}, {}, {}};
    // The escape ends after 01 because O is not a hex digit, so the name is the control character
    // followed by "Ole".
    inner.children.push_back({QStringLiteral("\x01Ole"), false, bytes(20), {}, {}});
    // 5000 bytes go into ordinary sectors, while the 20-byte stream beside it goes into the mini
    // stream. One storage therefore uses both kinds of allocation.
    inner.children.push_back({QStringLiteral("CONTENTS"), false, bytes(5000), {}, {}});
    pool.children.push_back(inner);
    root.children.push_back(pool);
    // Large enough to need DIFAT sectors (over 109 FAT sectors, about 7 MB).
    root.children.push_back({QStringLiteral("Data"), false, bytes(8 << 20), {}, {}});
    root.children.push_back({QStringLiteral("empty"), false, {}, {}, {}});
    // The format puts streams shorter than 4096 bytes in the mini stream. This one and the
    // 4095-byte one below lie on either side of that limit.
    root.children.push_back({QStringLiteral("exactly4096"), false, bytes(4096), {}, {}});
    root.children.push_back({QStringLiteral("small"), false, bytes(4095), {}, {}});
    // Sizes run from 0 to 39 * 37 = 1443 bytes, ending at varying offsets within the 64-byte mini
    // sectors. The many siblings also test the directory's search tree.
    for (int i = 0; i < 40; ++i)
        root.children.push_back({QStringLiteral("s%1").arg(i), false, bytes(i * 37), {}, {}});

    const QString path = scratch_->filePath(QStringLiteral("round.cfb"));
    QVERIFY(write_file(path, write_compound_file(root)));
    const auto streams = streams_of(path);
    // Two streams in _1234, four named ones at the root and the 40 from the loop make 46. Storages
    // are not counted.
    QCOMPARE(streams.size(), std::size_t{2 + 4 + 40});
    QCOMPARE(streams.at(QStringLiteral("ObjectPool/_1234/CONTENTS")), inner.children[1].data);
    QCOMPARE(streams.at(QStringLiteral("ObjectPool/_1234/\x01Ole")), inner.children[0].data);
    for (const CompoundFileNode& child : root.children) {
        if (!child.storage)
            QCOMPARE(streams.at(child.name), child.data);
    }
    const CompoundFile cfb(path);
    // The root storage is the first directory entry, and its class id must survive the trip.
    QCOMPARE(cfb.entries().front().clsid, root.clsid);

    // Compound Files compare names without regard to case, so these two would be one name in the
    // same storage. The writer has to refuse them and not produce a file where one stream hides
    // the other.
    CompoundFileNode twins;
    twins.storage = true;
    twins.children.push_back({QStringLiteral("Data"), false, "a", {}, {}});
    twins.children.push_back({QStringLiteral("DATA"), false, "b", {}, {}});
    QVERIFY_THROWS_EXCEPTION(InvalidArgument, (void)write_compound_file(twins));
}

// Each protected Office fixture cut short and damaged at random, then decrypted with the
// right password: every call ends promptly with a copy or an error, and leaves nothing
// partial behind.
void TestDecryption::damaged_input_stays_bounded() {
    // The sweep makes a great many failing calls, whose debug lines would flood the output.
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.utils.*.debug=false"));
    QRandomGenerator random(1042);
    qint64 slowest = 0;
    QString slowest_case;
    int calls = 0;
    for (const char* name :
         {"agile.docx", "standard.docx", "standard.xlsx", "rc4.doc", "rc4_cryptoapi.doc"}) {
        const QByteArray original =
            read_file(fixture(QStringLiteral("office/") + QLatin1String(name)));
        // An empty fixture would make the cut loop do nothing, and random.bounded needs a size
        // above zero.
        QVERIFY(!original.isEmpty());
        const QString path =
            scratch_->filePath(QStringLiteral("mutant.") + QFileInfo(QLatin1String(name)).suffix());
        // Key derivation dominates for the packages; fewer rounds keep the sweep short.
        const bool slow_key = QLatin1String(name).endsWith(u'x');
        // A failing check returns only from this lambda, so the sweep goes on with the next input
        // and reports each failure under its own label.
        const auto probe = [&](const QByteArray& data, const QString& label) {
            QVERIFY(write_file(path, data));
            QSet<QString> taken;
            QElapsedTimer timer;
            timer.start();
            const auto result = decrypt_to_copy(path, kOfficePassword, tmp_, taken);
            const qint64 elapsed = timer.elapsed();
            ++calls;
            if (elapsed > slowest) {
                slowest = elapsed;
                slowest_case = QLatin1String(name) + u' ' + label;
            }
            // Damage can land in bytes that do not matter, or in a format without an integrity
            // check, so success is allowed. The copy is removed so that the check below sees only
            // leftovers.
            if (result.ok)
                QVERIFY(QFile::remove(result.copy_path));
            QVERIFY2(entries(tmp_).isEmpty(), qPrintable(label));
        };
        // Both strides are odd primes, so the cuts drift through the sectors and do not always
        // fall on a boundary. The first cut, at length 0, is an empty file.
        const qsizetype stride = slow_key ? 257 : 61;
        for (qsizetype length = 0; length < original.size(); length += stride)
            probe(original.left(length), QStringLiteral("cut at %1").arg(length));
        for (int round = 0; round < (slow_key ? 40 : 200); ++round) {
            QByteArray mutant = original;
            // bounded(4) gives 0 to 3, so each round writes one to four random bytes. The count is
            // drawn once, in the loop's initialiser.
            for (int i = 0, flips = 1 + random.bounded(4); i < flips; ++i) {
                const auto at =
                    static_cast<qsizetype>(random.bounded(static_cast<int>(mutant.size())));
                mutant[at] = static_cast<char>(random.bounded(256));
            }
            probe(mutant, QStringLiteral("mutation round %1").arg(round));
        }
    }
    QLoggingCategory::setFilterRules(QString());
    // Printed before the check, so the numbers are in the log whether it passes or fails.
    qInfo("%d calls, slowest %lld ms (%s)", calls, slowest, qPrintable(slowest_case));
    // The limit applies to the slowest single call and not to the whole sweep.
    QVERIFY2(slowest < 5000, qPrintable(slowest_case));
}

// Starts a QCoreApplication without a GUI, so no display is needed. The include after it brings in
// the meta-object code, which is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDecryption)
#include "test_decryption.moc"

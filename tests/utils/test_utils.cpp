/*
 * Tests the helpers that deal with file names, folder walks, shortened labels, prompt files and
 * bundled resources. Most tests build a small tree in a temporary folder, call one helper and
 * compare its result or error text with exact values. Functions ending in "_data" supply the rows
 * for the function of the same name without that ending. The prompt tests hand the loader a
 * function that maps names into the temporary folder, so cache and failures can be checked without
 * the real prompts.
 */
#include "fakes/support.h"
#include "utils/errors.h"
#include "utils/file_filters.h"
#include "utils/file_hash.h"
#include "utils/paths.h"
#include "utils/prompt_loader.h"
#include "utils/supported_extensions.h"
#include "utils/text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace scrivara;

namespace {

// Callers pass nested paths without creating the folders first, so they rely on the support
// function to make them. The qualified call is needed because this function has the same name.
void write_file(const QString& path, const QByteArray& content = {}) {
    QVERIFY2(test_support::write_file(path, content), qPrintable(path));
}

// Returns the message of the Error that the call throws, or an empty string if it throws nothing,
// so a missing error shows up as a mismatch. Exceptions of other types pass through to Qt Test.
QString error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

} // namespace

class TestUtils final : public QObject {
    Q_OBJECT

private slots:
    void supported_extension_data();
    void supported_extension();
    void is_hidden_data();
    void is_hidden();
    void discover_files();
    void discover_files_inside_dot_folder();
    void discover_files_failures();
    void native_names_round_trip_data();
    void native_names_round_trip();
    void discover_files_keeps_names_that_are_not_utf8();
    void filter_already_processed();
    void middle_ellipsis_data();
    void middle_ellipsis();
    void prompt_loader_reads_and_caches();
    void prompt_loader_failures();
    void prompt_loader_concurrent();
    void bundle_dir();
    void resource_candidates_data();
    void resource_candidates();
};

// The flag is true just for the rows that are valid UTF-8. The others are legal Linux file names
// all the same, since a name there is a plain sequence of bytes.
void TestUtils::native_names_round_trip_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("qt_can");
    QTest::newRow("ascii") << QByteArray("/in/a.pdf") << true;
    QTest::newRow("utf-8") << QByteArray("/in/caf\xc3\xa9 \xf0\x9f\x93\x84.pdf") << true;
    // The byte E9 announces a three-byte UTF-8 sequence, but a full stop follows instead of a
    // continuation byte.
    QTest::newRow("latin-1") << QByteArray("/in/caf\xe9.pdf") << false;
    // C0 AF is a two-byte spelling of "/" (2F), which UTF-8 forbids. Decoding it to a slash would
    // change the path and lose the original bytes.
    QTest::newRow("overlong slash") << QByteArray("/in/\xc0\xaf.pdf") << false;
    // These three bytes would decode to the surrogate U+D800, which is not allowed in UTF-8.
    QTest::newRow("encoded surrogate") << QByteArray("/in/\xed\xa0\x80.pdf") << false;
    // Two bytes of a three-byte sequence, at the very end of the name.
    QTest::newRow("cut sequence") << QByteArray("/in/\xe2\x82") << false;
    // These bytes would decode to the lone surrogate U+DCE9. If that unit also stood for the stray
    // byte E9, two different names would become one, so the round trip must give back these three
    // bytes.
    QTest::newRow("escape lookalike") << QByteArray("/in/\xed\xb3\xa9.pdf") << false;
}

void TestUtils::native_names_round_trip() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, qt_can);
    const QString name = decode_native_path(bytes);
    // Decoding must lose nothing, whatever the bytes are, or a file that was found could not be
    // opened again.
    QCOMPARE(encode_native_path(name), bytes);
    QCOMPARE(qt_can_address(name), qt_can);
    // For names Qt can handle, the decoded form must equal Qt's own, so that such strings can be
    // mixed freely with QFile and QDir.
    if (qt_can)
        QCOMPARE(name, QFile::decodeName(bytes));
}

void TestUtils::discover_files_keeps_names_that_are_not_utf8() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The path is put together as bytes, because the single byte E9 has no valid UTF-8 reading.
    const QByteArray raw = QFile::encodeName(dir.path()) + "/caf\xe9.pdf";
    QVERIFY(QFile(dir.filePath(QStringLiteral("plain.pdf"))).open(QIODevice::WriteOnly));
    // The file is created by the system call since Qt would encode a QString itself and could not
    // produce this name.
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);

    const QStringList found = FileFilter::discover_files(dir.path());

    QCOMPARE(found.size(), 2);
    QVERIFY(found.contains(dir.filePath(QStringLiteral("plain.pdf"))));
    QVERIFY(found.contains(decode_native_path(raw)));
    QVERIFY(native_exists(decode_native_path(raw)));
    // The unfiltered walk must see the odd name as well, not just the filtered search.
    QCOMPARE(FileFilter::walk_files(dir.path()).size(), 2);
    // Hashed from its content, not from its path.
    const std::optional<FileDigest> digest = md5_of_file(decode_native_path(raw));
    QVERIFY(digest);
    // This is the MD5 of zero bytes: the file was created and closed without a write.
    QCOMPARE(digest->md5_hex, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

void TestUtils::supported_extension_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("supported");
    // The suffix is returned in its original case, while the check for support ignores case.
    QTest::newRow("upper-case pdf") << "dir/report.PDF"
                                    << ".PDF" << true;
    QTest::newRow("upper-case jpeg") << "scan.JPEG"
                                     << ".JPEG" << true;
    QTest::newRow("docx") << "/a/b/letter.docx"
                          << ".docx" << true;
    // Only what follows the last dot counts, so ".tar" plays no part.
    QTest::newRow("last suffix counts") << "archive.tar.pdf"
                                        << ".pdf" << true;
    QTest::newRow("spreadsheet") << "sheet.xlsx"
                                 << ".xlsx" << false;
    QTest::newRow("text") << "notes.txt"
                          << ".txt" << false;
    QTest::newRow("no suffix") << "README"
                               << "" << false;
    // A leading dot begins the name, so ".pdf" is a file without a suffix and is not supported.
    QTest::newRow("dot-file is a name") << "dir/.pdf"
                                        << "" << false;
    QTest::newRow("trailing dot") << "file."
                                  << "" << false;
    // The search for a dot must stop at the last slash, or the folder's ".pdf" would be taken for
    // the file's.
    QTest::newRow("suffix on folder only") << "x.pdf/file"
                                           << "" << false;
}

void TestUtils::supported_extension() {
    QFETCH(QString, path);
    QFETCH(QString, suffix);
    QFETCH(bool, supported);
    QCOMPARE(file_suffix(path), suffix);
    QCOMPARE(has_supported_extension(path), supported);
    QCOMPARE(FileFilter::is_supported_extension(path), supported);
    // The filter's public list and the shared list must stay equal, or the two checks above could
    // drift apart.
    QCOMPARE(FileFilter::SUPPORTED_EXTENSIONS, FILE_TYPES);
}

void TestUtils::is_hidden_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("plain") << "docs/a.pdf" << false;
    QTest::newRow("dot name") << "docs/.a.pdf" << true;
    QTest::newRow("inside dot folder") << "docs/.git/objects/a.pdf" << true;
    // Every component counts here, even those far above the file. That is why the folder search
    // cannot simply apply this check to full paths; see the dot-folder test below.
    QTest::newRow("absolute under dot folder") << "/home/u/.cache/x/a.pdf" << true;
    QTest::newRow("dot folder itself") << "/home/u/.cache" << true;
    QTest::newRow("dot") << "." << false;
    // The special names "." and ".." begin with a dot but name no hidden entry.
    QTest::newRow("dot-dot") << ".." << false;
    QTest::newRow("dot components ignored") << "./a/../b.pdf" << false;
    // A path whose last component is dot-dot counts as visible, although ".git" stands before it.
    QTest::newRow("ends in dot-dot") << ".git/.." << false;
    // The empty piece after the last slash must not hide the fact that ".b" is the last name.
    QTest::newRow("trailing slash") << "a/.b/" << true;
    QTest::newRow("empty") << "" << false;
}

void TestUtils::is_hidden() {
    QFETCH(QString, path);
    QFETCH(bool, hidden);
    QCOMPARE(FileFilter::is_hidden(path), hidden);
}

void TestUtils::discover_files() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    for (const char* name : {"b.pdf", "A.DOCX", "a/y.png", "a-b/z.JPG", "a/deep/er/w.jpeg",
                             "a/notes.txt", ".hidden.pdf", ".git/x.pdf", "a/.cache/v.doc"})
        write_file(root + QLatin1Char('/') + QString::fromLatin1(name));
    // A link back up must not make the walk loop or repeat files; a link to a file counts.
    QVERIFY(QFile::link(root + QStringLiteral("/a"), root + QStringLiteral("/a/deep/loop")));
    QVERIFY(QFile::link(root + QStringLiteral("/b.pdf"), root + QStringLiteral("/link.pdf")));
    // A dangling link is not a file.
    QVERIFY(QFile::link(root + QStringLiteral("/gone.pdf"), root + QStringLiteral("/dead.pdf")));

    // Takes the list by value so that it can edit its own copy.
    const auto under_root = [&](QStringList names) {
        for (QString& name : names)
            name = root + QLatin1Char('/') + name;
        return names;
    };
    // The order compares folder by folder: "a/y.png" comes before "a-b/z.JPG", though "-" sorts
    // before "/" as a plain character. Upper case sorts before lower case, so "A.DOCX" leads.
    // Files below "a" appear once despite the link back to it.
    QCOMPARE(FileFilter::discover_files(root),
             under_root({QStringLiteral("A.DOCX"), QStringLiteral("a/deep/er/w.jpeg"),
                         QStringLiteral("a/y.png"), QStringLiteral("a-b/z.JPG"),
                         QStringLiteral("b.pdf"), QStringLiteral("link.pdf")}));
    // Passing false adds the hidden files and those in hidden folders, but "notes.txt" stays out
    // because its type is not supported.
    QCOMPARE(FileFilter::discover_files(root, false),
             under_root({QStringLiteral(".git/x.pdf"), QStringLiteral(".hidden.pdf"),
                         QStringLiteral("A.DOCX"), QStringLiteral("a/.cache/v.doc"),
                         QStringLiteral("a/deep/er/w.jpeg"), QStringLiteral("a/y.png"),
                         QStringLiteral("a-b/z.JPG"), QStringLiteral("b.pdf"),
                         QStringLiteral("link.pdf")}));
}

void TestUtils::discover_files_inside_dot_folder() {
    // The folder the user chose is not judged, only what lies below it.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The path contains ".local", so the hidden check on the full path would reject everything in
    // the chosen folder.
    const QString chosen = tmp.path() + QStringLiteral("/.local/inbox");
    write_file(chosen + QStringLiteral("/bill.pdf"));
    write_file(chosen + QStringLiteral("/.trash/old.pdf"));
    QCOMPARE(FileFilter::discover_files(chosen), QStringList{chosen + QStringLiteral("/bill.pdf")});

    // The same folder handed in relative to the working folder, as a shell passes it.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    const QStringList relative = FileFilter::discover_files(QStringLiteral(".local/inbox"));
    // The working folder is shared by the whole process, so it is put back before the comparison,
    // which returns early on a mismatch.
    QVERIFY(QDir::setCurrent(previous));
    // Results keep the form in which the folder was given: a relative folder yields relative
    // paths.
    QCOMPARE(relative, QStringList{QStringLiteral(".local/inbox/bill.pdf")});
}

void TestUtils::discover_files_failures() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString missing = tmp.path() + QStringLiteral("/missing");
    const QString file = tmp.path() + QStringLiteral("/file.pdf");
    write_file(file);
    QCOMPARE(error_of([&] { (void)FileFilter::discover_files(missing); }),
             QStringLiteral("Directory does not exist: ") + missing);
    QCOMPARE(error_of([&] { (void)FileFilter::discover_files(file); }),
             QStringLiteral("Path is not a directory: ") + file);

    // Root can read the folder whatever its mode, so the last part could not fail as expected.
    if (::geteuid() == 0)
        QSKIP("permission bits do not stop root");
    const QString locked = tmp.path() + QStringLiteral("/locked");
    write_file(locked + QStringLiteral("/a.pdf"));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions{}));
    // The message is stored first and compared only after the permissions are back, so that the
    // temporary folder can be deleted even if the comparison fails.
    const QString error = error_of([&] { (void)FileFilter::discover_files(locked); });
    QFile::setPermissions(locked,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(error, QStringLiteral("Cannot access directory: ") + locked);
}

// The predicate returns true for files already done. Both lists keep the order of the input: d, a,
// c, b splits into d, c and a, b, with no sorting.
void TestUtils::filter_already_processed() {
    const QStringList files{QStringLiteral("d.pdf"), QStringLiteral("a.pdf"),
                            QStringLiteral("c.pdf"), QStringLiteral("b.pdf")};
    const auto [pending, done] = FileFilter::filter_already_processed(files, [](const QString& f) {
        return f == QStringLiteral("a.pdf") || f == QStringLiteral("b.pdf");
    });
    QCOMPARE(pending, (QStringList{QStringLiteral("d.pdf"), QStringLiteral("c.pdf")}));
    QCOMPARE(done, (QStringList{QStringLiteral("a.pdf"), QStringLiteral("b.pdf")}));
}

void TestUtils::middle_ellipsis_data() {
    QString hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(QChar(u'A' + i % 26));
    const QString ellipsis = QString(QChar(0x2026));
    // Ten emoji outside the basic plane: twenty UTF-16 units, ten characters.
    const QString emoji = QString::fromUtf8("😀😁😂😃😄😅😆😇😈😉");

    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("max_len");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << 10 << QString();
    QTest::newRow("shorter") << QStringLiteral("abc") << 10 << QStringLiteral("abc");
    QTest::newRow("exactly the limit") << QStringLiteral("abcde") << 5 << QStringLiteral("abcde");
    // The ellipsis takes one of the 60 places. The other 59 are split into 29 at the front and 30
    // at the back; an odd place goes to the back, where a file name has its suffix.
    QTest::newRow("100 at 60") << hundred << 60 << hundred.left(29) + ellipsis + hundred.right(30);
    // The value -1 is a marker used only by this test: it makes the test call the function without
    // a limit, which must act like 60.
    QTest::newRow("default limit")
        << hundred << -1 << hundred.left(29) + ellipsis + hundred.right(30);
    // Six places leave five for text: two in front, three behind.
    QTest::newRow("even limit") << QStringLiteral("abcdefghij") << 6 << QStringLiteral("ab…hij");
    // The ellipsis uses the only place, so no text remains.
    QTest::newRow("limit 1") << QStringLiteral("abc") << 1 << ellipsis;
    // One place is left for text and goes to the back, giving the last letter.
    QTest::newRow("limit 2") << QStringLiteral("abc") << 2 << QStringLiteral("…c");
    QTest::newRow("limit 0") << QStringLiteral("abc") << 0 << QString();
    QTest::newRow("emoji fit by code points") << emoji << 10 << emoji;
    // Five characters leave two emoji on each side. Counting UTF-16 units instead could cut a
    // surrogate pair in half.
    QTest::newRow("emoji not split") << emoji << 5 << QString::fromUtf8("😀😁…😈😉");
}

void TestUtils::middle_ellipsis() {
    QFETCH(QString, text);
    QFETCH(int, max_len);
    QFETCH(QString, expected);
    // The namespace is spelled out because the test method of the same name would hide the
    // function.
    const QString result =
        max_len < 0 ? scrivara::middle_ellipsis(text) : scrivara::middle_ellipsis(text, max_len);
    QCOMPARE(result, expected);
}

void TestUtils::prompt_loader_reads_and_caches() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The loader asks this function for the path of each name, which keeps the test away from the
    // installed prompts.
    const auto path_of = [&](const QString& name) { return tmp.path() + QLatin1Char('/') + name; };
    PromptLoader loader(path_of);

    write_file(path_of(QStringLiteral("main.txt")), QByteArray("Résumé ✓ 📄\n"));
    QCOMPARE(loader.load(QStringLiteral("main.txt")), QString::fromUtf8("Résumé ✓ 📄\n"));

    // Held in memory: a change on disk is not seen while the name stays among the last ten.
    write_file(path_of(QStringLiteral("main.txt")), QByteArray("changed"));
    // Nine further names and main.txt make ten, so the cache is full but nothing has been pushed
    // out yet.
    for (int i = 0; i < 9; ++i) {
        const QString name = QStringLiteral("p%1.txt").arg(i);
        write_file(path_of(name), name.toUtf8());
        // Each file contains its own name, so text returned for the wrong name would be noticed.
        QCOMPARE(loader.load(name), name);
    }
    QCOMPARE(loader.load(QStringLiteral("main.txt")), QString::fromUtf8("Résumé ✓ 📄\n"));

    // That request made main.txt the newest again; ten other names push it out.
    for (int i = 0; i < 10; ++i) {
        const QString name = QStringLiteral("q%1.txt").arg(i);
        write_file(path_of(name), name.toUtf8());
        (void)loader.load(name);
    }
    // The names q0 to q8 replace p0 to p8, which were older, and q9 then replaces main.txt. This
    // load therefore reads the disk again and sees the new text.
    QCOMPARE(loader.load(QStringLiteral("main.txt")), QStringLiteral("changed"));
}

void TestUtils::prompt_loader_failures() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    PromptLoader loader([&](const QString& name) { return tmp.path() + QLatin1Char('/') + name; });
    QCOMPARE(error_of([&] { (void)loader.load(QStringLiteral("none.txt")); }),
             QStringLiteral("Prompt file not found: ") + tmp.path() + QStringLiteral("/none.txt"));

    // A failure is not remembered: the file appearing later is read.
    write_file(tmp.path() + QStringLiteral("/none.txt"), "now here");
    QCOMPARE(loader.load(QStringLiteral("none.txt")), QStringLiteral("now here"));

    write_file(tmp.path() + QStringLiteral("/latin1.txt"), QByteArray("caf\xe9"));
    // The byte E9 is not valid UTF-8 here, and the loader must refuse the file instead of
    // returning replacement characters. Only the start of the message is compared.
    QVERIFY(error_of([&] {
                (void)loader.load(QStringLiteral("latin1.txt"));
            }).startsWith(QStringLiteral("Prompt file is not valid UTF-8: ")));

    // The process-wide loader looks in the resource folder "prompts".
    const QString expected_path = get_resource_path(QStringLiteral("prompts/no-such-prompt.txt"));
    QVERIFY(expected_path.endsWith(QStringLiteral("/prompts/no-such-prompt.txt")));
    QCOMPARE(error_of([] { (void)load_prompt(QStringLiteral("no-such-prompt.txt")); }),
             QStringLiteral("Prompt file not found: ") + expected_path);
}

// Eight threads share one loader. Each file contains its own number, so a mixed-up or half-written
// cache entry shows as a wrong text.
void TestUtils::prompt_loader_concurrent() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    constexpr int names = 15; // more than the cache holds, so entries are evicted under load
    for (int i = 0; i < names; ++i)
        write_file(tmp.path() + QStringLiteral("/%1.txt").arg(i), QByteArray::number(i));
    PromptLoader loader([&](const QString& name) { return tmp.path() + QLatin1Char('/') + name; });

    // The workers only count mismatches, and the check macro runs on the main thread after they
    // have ended; its early return would leave just the worker's function.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 300; ++k) {
                // Seven and 15 have no common factor, so every thread goes through all 15 names in
                // each 15 steps. Thread 0 begins with 0, 7, 14, 6 and thread 1 with 1, 8, 0, 7,
                // which mixes hits, misses and evictions.
                const int i = (k * 7 + t) % names;
                if (loader.load(QStringLiteral("%1.txt").arg(i)) != QString::number(i))
                    ++wrong;
            }
        });
    }
    // All threads must end before the loader and the folder they refer to are destroyed.
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
}

void TestUtils::bundle_dir() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString bin = tmp.path() + QStringLiteral("/build/bin");
    QVERIFY(QDir().mkpath(bin));
    // The folder share/scrivara next to bin does not exist yet, so the given source root is the
    // answer.
    QCOMPARE(bundle_dir_for(bin, QStringLiteral("/src/root")), QStringLiteral("/src/root"));
    // Once the folder exists it wins over the source root, even though it is empty.
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/build/share/scrivara")));
    QCOMPARE(bundle_dir_for(bin, QStringLiteral("/src/root")),
             tmp.path() + QStringLiteral("/build/share/scrivara"));

    // This test runs from build/bin: it finds the build tree's resources or the source root.
    const QString share = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                          QStringLiteral("/../share/scrivara"));
    // Which case applies depends on whether the build has put resources there, so the expected
    // value is worked out by the same rule.
    QCOMPARE(get_bundle_dir(),
             QFileInfo(share).isDir() ? share : QStringLiteral(SCRIVARA_SOURCE_DIR));
}

void TestUtils::resource_candidates_data() {
    QTest::addColumn<QString>(
        "present"); // files created below the temporary folder, comma-separated
    QTest::addColumn<QString>("exe_dir");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");
    const QString bin = QStringLiteral("build/bin");
    const QString macos = QStringLiteral("App.app/Contents/MacOS");

    // Both files exist, and the path directly below the base must win over the one below "src".
    QTest::newRow("direct") << "base/defaults/c.toml,base/src/defaults/c.toml" << bin
                            << "defaults/c.toml"
                            << "base/defaults/c.toml";
    // The direct path is absent here, so the search goes on below "src".
    QTest::newRow("under src") << "base/src/core/schema.sql" << bin << "core/schema.sql"
                               << "base/src/core/schema.sql";
    // The reverse case: the request names "src/" but the file lies without it, so the prefix is
    // taken off.
    QTest::newRow("src prefix dropped") << "base/core/schema.sql" << bin << "src/core/schema.sql"
                                        << "base/core/schema.sql";
    // The name begins with "src" but not with a "src" folder, and no extra prefix is tried for it.
    // The result is the plain path below the base, although no file is there.
    QTest::newRow("src-like name not prefixed") << "base/src/srcfile.txt" << bin << "srcfile.txt"
                                                << "base/srcfile.txt";
    // When nothing matches, the caller still gets a path, which can then serve in an error
    // message.
    QTest::newRow("none falls back to base") << "" << bin << "icon.png"
                                             << "base/icon.png";
    // An executable folder ending in Contents/MacOS makes the neighbouring Resources folder a
    // place to search.
    QTest::newRow("bundle resources")
        << "App.app/Contents/Resources/defaults/c.toml" << macos << "defaults/c.toml"
        << "App.app/Contents/Resources/defaults/c.toml";
    // Bundles may store resources flat, so the bare file name is tried as well.
    QTest::newRow("bundle by file name")
        << "App.app/Contents/Resources/c.toml" << macos << "defaults/c.toml"
        << "App.app/Contents/Resources/c.toml";
    QTest::newRow("bundle without src")
        << "App.app/Contents/Resources/core/schema.sql" << macos << "src/core/schema.sql"
        << "App.app/Contents/Resources/core/schema.sql";
    // The same file is ignored when the program does not run from inside the bundle.
    QTest::newRow("not a bundle") << "App.app/Contents/Resources/c.toml" << bin << "defaults/c.toml"
                                  << "base/defaults/c.toml";
}

void TestUtils::resource_candidates() {
    QFETCH(QString, present);
    QFETCH(QString, exe_dir);
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/');
    // Skipping empty parts matters for the row with no files: splitting an empty string would
    // otherwise yield one empty name and an attempt to write to the folder itself.
    for (const QString& file : present.split(QLatin1Char(','), Qt::SkipEmptyParts))
        write_file(root + file);
    QVERIFY(QDir().mkpath(root + exe_dir));
    // The base folder need not exist, as in the bundle rows, where no file is created below it.
    QCOMPARE(resource_path_in(root + QStringLiteral("base"), root + exe_dir, relative),
             root + expected);
}

// Creates an application object without a GUI, so no display is needed; the bundle test relies on
// it for the program's folder.
QTEST_GUILESS_MAIN(TestUtils)
#include "test_utils.moc"

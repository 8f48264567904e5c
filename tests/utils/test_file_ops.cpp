// Moves and copies that never replace a file, on one file system and across two
// (/dev/shm is a tmpfs; the temporary folder is usually on another file system).

#include "utils/file_ops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>

using namespace scrivara;

namespace {

// Creates or empties the file, then fills it. A failed check is recorded but leaves just this
// helper, so the calling test still runs its own checks.
void write(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// A file that cannot be opened gives a marker text, which keeps a missing target apart from an
// empty one in comparisons.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden names count too, so a leftover temporary copy shows up even when its name starts with a
// dot.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Compares the device numbers behind two paths. The answer is false as well when either path
// cannot be examined.
bool same_device(const QString& a, const QString& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

} // namespace

class TestFileOps : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QTemporaryDir> other_fs_; // on /dev/shm when that is another file system

    QString path(const QString& name) const { return dir_->filePath(name); }

private slots:
    // Qt Test calls this before each test row, so a row starts with an empty folder; assigning the
    // new object deletes the previous folder.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // A null pointer stands for "no second file system", and rows that need one skip
        // themselves on it.
        other_fs_.reset();
        if (QFileInfo(QStringLiteral("/dev/shm")).isDir() &&
            !same_device(QStringLiteral("/dev/shm"), dir_->path())) {
            other_fs_ = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/scrivara-XXXXXX"));
        }
    }

    void move_and_copy_refuse_an_existing_target_data() {
        QTest::addColumn<bool>("copy");
        QTest::addColumn<bool>("across");
        QTest::newRow("move") << false << false;
        QTest::newRow("move across file systems") << false << true;
        QTest::newRow("copy") << true << false;
    }

    void move_and_copy_refuse_an_existing_target() {
        QFETCH(bool, copy);
        QFETCH(bool, across);
        if (across && !other_fs_) {
            QSKIP("No second file system at /dev/shm.");
        }
        const QString source =
            across ? other_fs_->filePath(QStringLiteral("a.pdf")) : path(QStringLiteral("a.pdf"));
        // The target stays in dir_, so an across row moves from the second file system into the
        // first.
        const QString target = path(QStringLiteral("b.pdf"));
        write(source, "source");
        write(target, "target");

        QVERIFY_THROWS_EXCEPTION(TargetExistsError, copy ? copy_file_no_replace(source, target)
                                                         : move_file_no_replace(source, target));
        // The source is checked too: a move that removed it before noticing the target would lose
        // the only copy.
        QCOMPARE(read(source), QByteArray("source"));
        QCOMPARE(read(target), QByteArray("target"));
        // Across file systems dir_ holds b.pdf alone, otherwise a.pdf and b.pdf, hence 1 or 2.
        QCOMPARE(entries(dir_->path()).size(), across ? 1 : 2); // no partial copy left
    }

    void move_lands_whole_data() {
        QTest::addColumn<bool>("across");
        QTest::newRow("same file system") << false;
        QTest::newRow("across file systems") << true;
    }

    void move_lands_whole() {
        QFETCH(bool, across);
        if (across && !other_fs_) {
            QSKIP("No second file system at /dev/shm.");
        }
        const QString source =
            across ? other_fs_->filePath(QStringLiteral("a.pdf")) : path(QStringLiteral("a.pdf"));
        // All 300,000 bytes are compared after the move, so a copy that stops early is noticed.
        const QByteArray content(300000, 'x');
        write(source, content);
        const QString target = path(QStringLiteral("moved.pdf"));

        move_file_no_replace(source, target);

        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(read(target), content);
        // The exact listing proves two things at once: the old name is gone and no temporary name
        // remains.
        QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("moved.pdf")});
    }

    void copy_keeps_content_mode_and_times_data() {
        QTest::addColumn<uint>("mode");
        QTest::addColumn<uint>("mask");
        QTest::newRow("0640 under umask 022") << 0640u << 022u;
        // A target merely created with mode 0666 would end as 0644 under this mask, and 0775 under
        // 077 as 0700. The rows pass only if the mode is set regardless of the mask.
        QTest::newRow("0666 under umask 022") << 0666u << 022u;
        QTest::newRow("0775 under umask 077") << 0775u << 077u;
    }

    void copy_keeps_content_mode_and_times() {
        QFETCH(uint, mode);
        QFETCH(uint, mask);
        const QString source = path(QStringLiteral("a.pdf"));
        write(source, "content");
        // chmod ignores the umask, so the source has exactly the mode of the row.
        QVERIFY(::chmod(QFile::encodeName(source).constData(), mode) == 0);
        // Access time comes first, modification time second. The second carries half a second, so
        // a copy that keeps whole seconds only would differ.
        const struct timeval old_times[2] = {{1000000000, 0}, {1100000000, 500000}};
        QVERIFY(::utimes(QFile::encodeName(source).constData(), old_times) == 0);
        QDir().mkpath(path(QStringLiteral("tree")));
        const QString target = path(QStringLiteral("tree/a.pdf"));

        // The mask belongs to the whole process; the call returns the old one, which is put back
        // right after the copy.
        const mode_t saved_mask = ::umask(mask);
        copy_file_no_replace(source, target);
        ::umask(saved_mask);

        QCOMPARE(read(source), QByteArray("content"));
        QCOMPARE(read(target), QByteArray("content"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(target).constData(), &st) == 0);
        // The file type bits share st_mode with the permissions and are masked off before
        // comparing.
        QCOMPARE(static_cast<uint>(st.st_mode & 07777), mode);
        QCOMPARE(QFileInfo(target).lastModified(), QFileInfo(source).lastModified());
        QCOMPARE(entries(path(QStringLiteral("tree"))), QStringList{QStringLiteral("a.pdf")});
    }

    // Built names reach 255 bytes; the temporary copy must not need more.
    void copy_to_a_name_of_the_longest_length() {
        const QString source = path(QStringLiteral("a.pdf"));
        write(source, "content");
        // 251 letters plus the four characters of .pdf make 255 bytes, so a suffix added to this
        // name for a temporary file would be too long.
        const QString target = path(QString(251, QLatin1Char('n')) + QStringLiteral(".pdf"));

        copy_file_no_replace(source, target);

        QCOMPARE(read(target), QByteArray("content"));
        QCOMPARE(entries(dir_->path()).size(), 2);
    }

    // A source that cannot be read (a folder) leaves no target and no partial copy.
    void failed_copy_leaves_nothing() {
        const QString source = path(QStringLiteral("folder.pdf"));
        QVERIFY(QDir().mkpath(source));
        QDir().mkpath(path(QStringLiteral("tree")));

        // The base error type is enough here, as the target does not exist and the failure comes
        // from the source.
        QVERIFY_THROWS_EXCEPTION(Error,
                                 copy_file_no_replace(source, path(QStringLiteral("tree/x.pdf"))));
        QVERIFY(entries(path(QStringLiteral("tree"))).isEmpty());
    }

    void same_file_resolves_paths() {
        const QString a = path(QStringLiteral("a.pdf"));
        write(a, "a");
        write(path(QStringLiteral("b.pdf")), "b");
        // The folder must exist, because the file system walks through sub before it follows the
        // two dots back.
        QDir().mkpath(path(QStringLiteral("sub")));
        QVERIFY(QFile::link(a, path(QStringLiteral("link.pdf"))));

        QVERIFY(same_file(a, path(QStringLiteral("sub/../a.pdf"))));
        QVERIFY(same_file(a, path(QStringLiteral("link.pdf"))));
        QVERIFY(!same_file(a, path(QStringLiteral("b.pdf"))));
        // Equal path texts are not enough: a file that does not exist is not the same as itself.
        QVERIFY(!same_file(path(QStringLiteral("gone.pdf")), path(QStringLiteral("gone.pdf"))));
    }
};

QTEST_GUILESS_MAIN(TestFileOps)
#include "test_file_ops.moc"

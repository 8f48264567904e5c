// The platform seam as its callers rely on it.

#include "utils/errors.h"
#include "utils/platform.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <pthread.h>

using namespace scrivara;

// Each private slot is a test of its own, and the tests share no state.
class TestPlatform final : public QObject {
    Q_OBJECT

private slots:
    void exception_type_names_are_readable() {
        // The expected text is the full name with its namespace, not the mangled form that typeid
        // gives on Linux.
        QCOMPARE(platform::exception_type_name(InvalidData("x")),
                 std::string("scrivara::InvalidData"));
        QCOMPARE(platform::exception_type_name(std::runtime_error("x")),
                 std::string("std::runtime_error"));
    }

    void thread_name_is_cut_to_what_the_kernel_keeps() {
        char name[32] = {};
        // The name is set on a separate thread so that the test's own thread keeps its name.
        std::thread worker([&name] {
            platform::set_current_thread_name("cloud-batch-poller");
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
        });
        // Joining first makes the buffer complete before it is read.
        worker.join();
        // Linux keeps 16 bytes with the closing null, so 15 of the 18 characters remain.
        QCOMPARE(QByteArray(name), QByteArray("cloud-batch-pol"));
    }

    void rename_and_copy_never_replace() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a = dir.filePath(QStringLiteral("a"));
        const QString b = dir.filePath(QStringLiteral("b"));
        for (const QString& path : {a, b}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Each file holds its own path, so the content later shows whether b was overwritten.
            file.write(path.toUtf8());
            // These calls return an error code that tests as true on failure, hence the negation.
            QVERIFY(!platform::sync_file(file));
        }
        QCOMPARE(platform::rename_no_replace(a, b), std::make_error_code(std::errc::file_exists));
        QCOMPARE(platform::copy_new_file(a, b), std::make_error_code(std::errc::file_exists));
        QFile b_file(b);
        QVERIFY(b_file.open(QIODevice::ReadOnly));
        QCOMPARE(b_file.readAll(), b.toUtf8());

        const QString c = dir.filePath(QStringLiteral("c"));
        QVERIFY(!platform::rename_no_replace(a, c));
        QVERIFY(!QFile::exists(a) && QFile::exists(c));
        QVERIFY(!platform::remove_file(c));
        // Removing the same file again must report that it is missing, not succeed silently.
        QCOMPARE(platform::remove_file(c),
                 std::make_error_code(std::errc::no_such_file_or_directory));
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"

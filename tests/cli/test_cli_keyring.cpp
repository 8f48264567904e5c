// The command-line batch end to end: build/bin/scrivara runs as a child process with HOME in
// a temporary folder, a recording notify-send on PATH, the fake services in this process on
// 127.0.0.1, and the API key in the real gnome-keyring that tests/with_keyring.sh provides.

#include "api/keychain.h"
#include "fakes/cli_sandbox.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/fake_enterprise_server.h"
#include "fakes/support.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scrivara;
using test_support::closed_loopback_port;
using test_support::write_file;
using namespace Qt::Literals::StringLiterals;
using fakes::CliConfig;
using fakes::CliRun;
using fakes::CliSandbox;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;
using fakes::FakeEnterpriseServer;
using fakes::FakeResponse;
using fakes::RecordedRequest;

namespace {

// init() stores this key in the keyring and tells the fake service to expect it, so a validation
// that succeeds shows that the child process read it back from the keyring.
const std::string kKey = "scrv_sk_e2e_Q7mZp2xKv9LwTn4R";
// Reaches the child only through its environment, never through the keyring.
const std::string kEnterpriseKey = "org-secret-H3kV8sPq1NzW";

// Decodes as UTF-8, so bytes that are not valid UTF-8 do not survive; the test of such names
// compares std::string instead.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Every file gets its own name: the invoice number is the file's stem.
Json analysis_by_stem() {
    // The fake service puts the stem of the uploaded name in place of {stem} when it answers from
    // the default template. An upload called a.pdf gets invoice number "a", so the new name tells
    // which file it came from.
    Json analysis = FakeCloudService::default_analysis_template();
    analysis["matched_fields"]["invoice_number"] = "{stem}";
    return analysis;
}

// The name the program is expected to build from the default analysis. Stem "B" with suffix ".PDF"
// gives Invoice_Acme_Supplies_B_2024-03-15.PDF: the suffix keeps its case. The two-argument arg()
// fills both places in one pass, so a percent sign in the stem is not taken for a marker.
QString name_for_stem(const QString& stem, const QString& suffix = QStringLiteral(".pdf")) {
    return QStringLiteral("Invoice_Acme_Supplies_%1_2024-03-15%2").arg(stem, suffix);
}

// A null or non-text value becomes an empty QString, so a row with an unexpected null fails the
// comparison that follows instead of throwing out of the test.
QString text_of(const Json& value) {
    return value.is_string() ? q(value.get<std::string>()) : QString();
}

// Blocks the calling thread between polls and runs no event loop, so the condition has to be
// changed by another thread, such as the one answering for the fake service. The condition is
// tested before the clock: one that already holds returns true at once, even with a timeout of 0.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

// Every row that claims a success names a file that is there, with the recorded content.
void verify_success_rows_point_at_files(const std::vector<Json>& rows) {
    // The mismatch text is empty when all rows agree. QVERIFY2 returns from this helper only: the
    // test is marked as failed, but the calling test function runs on.
    const QString mismatch = CliSandbox::success_row_mismatch(rows);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// InputFolder passes a folder with two supported files; UnsupportedAndMissing passes a folder
// without one, plus a path that does not exist.
enum class Args { InputFolder, UnsupportedAndMissing };
// The one fault a row plants. The last two do not touch the service at all: they spoil a file in
// the data folder before the child starts.
enum class Service {
    Normal,
    OtherKeyExpected,
    Refuses403,
    Unreachable,
    DatabaseUnreadable,
    BadCatalogue
};
// Empty writes the address key with an empty value, Absent leaves the key out. The program treats
// them differently: the first is logged as a failed connection, the second stops the start with a
// message on standard error.
enum class Url { Fake, Empty, Absent };

} // namespace

// The usual path of a test is to write the configuration and the input files, run the child to its
// end, and then compare what it left behind: exit code, input tree, database rows, log,
// notifications and the requests the fakes recorded. The child is a separate process, so nothing
// can be checked from inside it. init() and cleanup() surround every data row, not just every test
// function.
class TestCliKeyring : public QObject {
    Q_OBJECT

private:
    // Both are made anew for each test and data row, so request counts, database rows and
    // notifications start from nothing. They are null while a _data function runs, because QtTest
    // calls that before init().
    std::unique_ptr<CliSandbox> box_;
    std::unique_ptr<FakeCloudService> cloud_;

    // Needs a started cloud_, since the address is taken from it here. The processing entries are
    // ready-made TOML lines for the processing section, such as "batch_size = 2".
    CliConfig cloud_config(QStringList processing = {}) const {
        CliConfig config;
        config.backend_url = q(cloud_->base_url());
        config.processing = std::move(processing);
        return config;
    }

    // Files of the input folder with their contents, each unique.
    QMap<QString, QByteArray> write_inputs(const QStringList& names) const {
        for (const QString& name : names) {
            // The name is part of the content because the program knows a file by its content: two
            // files with equal bytes would share one database row.
            box_->write_input(name, QByteArray("%PDF-1.4 body of ") + name.toUtf8() + '\n');
        }
        // Maps each path relative to the input folder to the SHA-256 of its content in hex, not to
        // the bytes themselves. It covers everything in the folder, including files written by
        // earlier calls.
        return CliSandbox::tree(box_->input_dir());
    }

    QString in(const QString& relative) const { return box_->input_dir() + u'/' + relative; }

private slots:
    void initTestCase() {
        // Run by hand outside the wrapper, this suite would write into the user's own keyring.
        if (qEnvironmentVariable("SCRIVARA_KEYRING_INNER") != QStringLiteral("1")) {
            // A skip in initTestCase() keeps QtTest from running the test functions.
            QSKIP("Run through tests/with_keyring.sh.");
        }
        QVERIFY(QFileInfo(CliSandbox::scrivara_binary()).isExecutable());
        // The key has to go to the keyring itself: a substitute store inside this process could
        // not be seen by the child.
        set_credential_store_for_tests(nullptr);
    }

    void init() {
        // Stored again before every test, because some tests and rows delete it.
        QVERIFY(save_api_key(kKey));
        box_ = std::make_unique<CliSandbox>();
        cloud_ = std::make_unique<FakeCloudService>();
        // The expected key and the default answer are set before start(), so the service is
        // complete when the first request can arrive. Tests may still replace either afterwards.
        cloud_->set_expected_api_key(kKey);
        cloud_->set_default_analysis(analysis_by_stem());
        cloud_->start();
    }

    void cleanup() {
        // Taken down in the reverse order of init(). QtTest calls this after a failed test as
        // well, so a failure leaves no running service for the next one.
        cloud_.reset();
        box_.reset();
    }

    void cleanupTestCase() { (void)delete_api_key(); }

    // Every way the batch ends before it starts: exit 1, the message, the notification,
    // nothing touched and nothing recorded.
    void refusals_before_the_batch_data() {
        // The values of each row below must follow the order of these columns, and the names and
        // types must match the QFETCH lines of the test.
        QTest::addColumn<Args>("args");
        QTest::addColumn<bool>("key_stored");
        QTest::addColumn<Service>("service");
        QTest::addColumn<Url>("url");
        QTest::addColumn<QStringList>("processing");
        QTest::addColumn<QString>("error");        // root ERROR line (prefix)
        QTest::addColumn<QString>("notification"); // failure notification; empty: none
        // Text to be found anywhere in the child's standard error; empty skips the check. The rows
        // that fill it leave the error column empty, because failures of the start are not logged
        // as ERROR.
        QTest::addColumn<QString>("stderr_text");
        // Key checks that reach the fake service. The number tells how far the start got: 0 means
        // it ended before the check or the request went elsewhere, 1 means the service was asked.
        QTest::addColumn<int>("validations");

        const QStringList none;
        // The key is missing here too, yet the message is about the files: the arguments are
        // looked at before the key store. This is also the one row without a failure notification.
        QTest::newRow("no supported file, key store not asked")
            << Args::UnsupportedAndMissing << false << Service::Normal << Url::Fake << none
            << "No supported files found." << QString() << QString() << 0;
        QTest::newRow("no stored key")
            << Args::InputFolder << false << Service::Normal << Url::Fake << none
            << "No API key found. Configure in Settings."
            << "No API key found. Configure in Settings." << QString() << 0;
        // The service now expects a different key, so it turns down the stored one. The request
        // did arrive, hence one validation.
        QTest::newRow("key refused with 401")
            << Args::InputFolder << true << Service::OtherKeyExpected << Url::Fake << none
            << "Invalid API key."
            << "Invalid API key." << QString() << 1;
        // Only 401 counts as a wrong key. A 403 is reported as a failed connection although the
        // service was reached and answered.
        QTest::newRow("validation answered 403")
            << Args::InputFolder << true << Service::Refuses403 << Url::Fake << none
            << "Backend connection failed: "
            << "Backend connection failed" << QString() << 1;
        // No validation is counted because the request goes to a closed port and not to the fake.
        QTest::newRow("service unreachable") << Args::InputFolder << true << Service::Unreachable
                                             << Url::Fake << none << "Backend connection failed: "
                                             << "Backend connection failed" << QString() << 0;
        QTest::newRow("empty service address")
            << Args::InputFolder << true << Service::Normal << Url::Empty << none
            << "Backend connection failed: base_url is required for BackendClient"
            << "Backend connection failed" << QString() << 0;
        // Failures of the start itself: the message, naming the file ("@" for the data
        // folder), is also the notification.
        QTest::newRow("service address missing")
            << Args::InputFolder << true << Service::Normal << Url::Absent << none << QString()
            << "llm.processing_modes.cloud.backend_url is missing from @/config.toml"
            << "llm.processing_modes.cloud.backend_url" << 0;
        // A TOML text where a number is needed. It must stop the start rather than fall back to a
        // default, unlike a zero or negative number, which is accepted and gives one worker.
        QTest::newRow("batch size not a number")
            << Args::InputFolder << true << Service::Normal << Url::Fake
            << QStringList{QStringLiteral("batch_size = \"many\"")} << QString()
            << "Invalid configuration file @/config.toml: processing.batch_size must be an "
               "integer"
            << "batch_size" << 0;
        // One validation: the key has already been accepted by the time the unreadable database
        // ends the start.
        QTest::newRow("database unreadable")
            << Args::InputFolder << true << Service::DatabaseUnreadable << Url::Fake << none
            << QString()
            << "Cannot open the document database @/Scrivara.db: file is not a database"
            << "not a database" << 1;
        // The catalogue is checked before the key is: no request at all.
        QTest::newRow("catalogue entry of the wrong type")
            << Args::InputFolder << true << Service::BadCatalogue << Url::Fake << none << QString()
            << "Could not load document types definition from @/document_types.toml: Invalid "
               "document type catalogue: document type 2 "
               "(\"Receipt\"), key \"description\" must be a text, not a whole number"
            << "document_types.toml: Invalid document type catalogue: document type 2 "
               "(\"Receipt\"), key \"description\" must be a text, not a whole number"
            << 0;
    }

    // Each fault is planted before the child starts, in the keyring, the configuration, the fake
    // service or the data folder. The checks after the run are the same for all rows, so a new row
    // needs no code unless it brings a new kind of fault.
    void refusals_before_the_batch() {
        QFETCH(Args, args);
        QFETCH(bool, key_stored);
        QFETCH(Service, service);
        QFETCH(Url, url);
        QFETCH(QStringList, processing);
        QFETCH(QString, error);
        QFETCH(QString, notification);
        QFETCH(QString, stderr_text);
        QFETCH(int, validations);

        // init() has stored the key, so a row without one has to remove it.
        if (!key_stored) {
            QVERIFY(delete_api_key());
        }
        CliConfig config = cloud_config(processing);
        if (url == Url::Empty) {
            // Set but empty, so the key is still written to the configuration file.
            config.backend_url = QString();
        } else if (url == Url::Absent) {
            // With no value at all the key is left out of the file.
            config.backend_url.reset();
        } else if (service == Service::Unreachable) {
            // Nothing listens on this port, so the connection is refused at once and the test does
            // not wait for a timeout.
            config.backend_url = QStringLiteral("http://127.0.0.1:%1").arg(closed_loopback_port());
        }
        if (service == Service::OtherKeyExpected) {
            cloud_->set_expected_api_key(std::string("scrv_sk_some_other_key_0000"));
        } else if (service == Service::Refuses403) {
            // A fixed response takes the place of the key comparison, so even the right key gets
            // 403.
            cloud_->set_response(CloudEndpoint::ValidateKey,
                                 FakeResponse::json(403, {{"detail", "Forbidden"}}));
        }
        // Written once the address is final; later changes to config would not reach the child.
        box_->write_config(config);
        if (service == Service::BadCatalogue) {
            // The first entry is valid and the second has a number as its description. The
            // expected message speaks of "document type 2", so entries are counted from 1.
            QVERIFY(write_file(box_->data_dir() + u"/document_types.toml"_s,
                               "[[document_types]]\nname = \"Invoice\"\n"
                               "[[document_types]]\nname = \"Receipt\"\ndescription = 5\n"));
        }
        const QString db = box_->data_dir() + u"/Scrivara.db"_s;
        // A file of 8192 letters lacks the header every SQLite database begins with, so SQLite
        // reports that it is not a database. The bytes are kept to show afterwards that the
        // program did not overwrite them.
        const QByteArray garbage(8192, 'G');
        if (service == Service::DatabaseUnreadable) {
            // The file is closed at the end of this block, which puts the bytes on disk before the
            // child opens it.
            QFile file(db);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(garbage);
        }

        QStringList arguments;
        const QString missing = box_->home() + QStringLiteral("/nowhere.pdf");
        if (args == Args::InputFolder) {
            write_inputs({QStringLiteral("a.pdf"), QStringLiteral("sub/b.png")});
            arguments << box_->input_dir();
        } else {
            // Both files exist but have suffixes the program does not support, one of them in a
            // subfolder.
            box_->write_input(QStringLiteral("notes.txt"), "text");
            box_->write_input(QStringLiteral("sub/table.csv"), "a,b");
            arguments << box_->input_dir() << missing;
        }
        // Taken after the last input is written, so any difference after the run is the child's
        // doing.
        const QMap<QString, QByteArray> before = CliSandbox::tree(box_->input_dir());

        const CliRun run = box_->run(arguments);

        // Checked first, because the exit code means nothing for a process that ended in a crash.
        QVERIFY(!run.crashed);
        QCOMPARE(run.exit_code, 1);
        const QStringList errors = box_->logged(QStringLiteral("ERROR"));
        if (error.isEmpty()) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
        } else {
            // Exactly one ERROR line, compared by its beginning: what follows "Backend connection
            // failed: " depends on the cause.
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors.first().startsWith(error), qPrintable(errors.first()));
        }
        if (!stderr_text.isEmpty()) {
            QVERIFY2(run.err.contains(stderr_text), qPrintable(run.err));
        }
        // A missing path is only a warning. What ends this run is that no supported file is left
        // over.
        if (args == Args::UnsupportedAndMissing) {
            QVERIFY(box_->logged(QStringLiteral("WARNING"))
                        .contains(QStringLiteral("Path not found: ") + missing));
        }
        // The start is announced before anything is checked, so even a refused batch shows this
        // notification first.
        QStringList expected{QStringLiteral("ok: Processing files...")};
        if (!notification.isEmpty()) {
            // The data folder lies in a temporary folder that does not exist yet when the rows are
            // built, so "@" is filled in here. "@/config.toml" becomes the full path of that file.
            expected << QStringLiteral("failed: ") +
                            QString(notification).replace(u'@', box_->data_dir());
        }
        QCOMPARE(box_->notification_texts(), expected);

        QCOMPARE(cloud_->request_count(CloudEndpoint::ValidateKey), std::size_t(validations));
        QCOMPARE(cloud_->request_count(CloudEndpoint::QuotaCheck), std::size_t(0));
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(0));
        QCOMPARE(CliSandbox::tree(box_->input_dir()), before);
        // A file of garbage cannot be queried for rows, so its bytes are compared instead.
        if (service == Service::DatabaseUnreadable) {
            QFile file(db);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), garbage); // left as it was
        } else {
            QVERIFY(box_->documents().empty());
        }
        QVERIFY(
            !box_->logged(QStringLiteral("INFO")).contains(QStringLiteral("Processing Complete")));
    }

    // Folders are walked at any depth, hidden entries and upper-case suffixes included;
    // every file is renamed where it lies and recorded; the service sees key and content.
    void renames_in_place_and_records() {
        // Two workers share three files, so the order of rows and uploads is not fixed; the checks
        // below must not rely on it.
        box_->write_config(cloud_config({QStringLiteral("batch_size = 2")}));
        const QMap<QString, QByteArray> inputs =
            write_inputs({QStringLiteral("a.pdf"), QStringLiteral("sub/B.PDF"),
                          QStringLiteral(".hidden/c.png")});
        // Written after the map was taken, so it is not part of inputs and its hash is computed
        // separately below.
        box_->write_input(QStringLiteral("notes.txt"), "not a document");

        const CliRun run = box_->run({box_->input_dir()});

        QCOMPARE(run.exit_code, 0);
        QMap<QString, QByteArray> expected{
            {name_for_stem(QStringLiteral("a")), inputs.value(QStringLiteral("a.pdf"))},
            {QStringLiteral("sub/") + name_for_stem(QStringLiteral("B"), QStringLiteral(".PDF")),
             inputs.value(QStringLiteral("sub/B.PDF"))},
            {QStringLiteral(".hidden/") +
                 name_for_stem(QStringLiteral("c"), QStringLiteral(".png")),
             inputs.value(QStringLiteral(".hidden/c.png"))},
            {QStringLiteral("notes.txt"), CliSandbox::sha256_of(in(QStringLiteral("notes.txt")))}};
        // Comparing the whole map also finds lost files, extra files and changed contents, not
        // just wrong names.
        QCOMPARE(CliSandbox::tree(box_->input_dir()), expected);
        // Created although nothing is written into it when renaming in place.
        QVERIFY(QFileInfo(box_->output_dir()).isDir());
        QVERIFY(QDir(box_->output_dir()).isEmpty());

        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(3));
        // A set, because the order in which two workers finish can change from run to run.
        std::set<QString> originals;
        for (const Json& row : rows) {
            QCOMPARE(row["status"], "success");
            QCOMPARE(row["document_type"], "Invoice");
            QCOMPARE(row["processed_by_provider"], "gemini");
            QCOMPARE(row["document_year"], "2024");
            QVERIFY(row["error_message"].is_null());
            // Compares the stored text itself, with its key order and the space after each colon
            // and comma. The prefix stops before the invoice number, which differs from file to
            // file.
            QVERIFY(text_of(row["extracted_fields_json"])
                        .startsWith(QStringLiteral(
                            "{\"vendor_name\": \"Acme Supplies\", \"invoice_number\": ")));
            originals.insert(text_of(row["original_path"]));
        }
        verify_success_rows_point_at_files(rows);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(originals,
                 (std::set<QString>{in(QStringLiteral("a.pdf")), in(QStringLiteral("sub/B.PDF")),
                                    in(QStringLiteral(".hidden/c.png"))}));

        // The key is checked once for the whole batch, the quota once for each file.
        QCOMPARE(cloud_->request_count(CloudEndpoint::ValidateKey), std::size_t(1));
        QCOMPARE(cloud_->request_count(CloudEndpoint::QuotaCheck), std::size_t(3));
        const std::vector<RecordedRequest> uploads =
            cloud_->requests(CloudEndpoint::ProcessDocument);
        QCOMPARE(uploads.size(), std::size_t(3));
        std::map<std::string, std::string> sent; // name -> sha256, content type
        for (const RecordedRequest& request : uploads) {
            QCOMPARE(request.header("X-API-Key"), kKey);
            QCOMPARE(request.files.size(), std::size_t(1));
            // A missing field turns into an empty text and fails the check instead of throwing.
            QVERIFY(request.field("file_types_content")
                        .value_or("")
                        .starts_with("Available Document Types:\n"));
            sent[request.files[0].file_name] =
                request.files[0].sha256 + " " + request.files[0].content_type;
        }
        // The content type follows the suffix whatever its case: B.PDF goes up as application/pdf.
        // Had no such file been sent, operator[] would yield an empty text and the comparison
        // would fail.
        QCOMPARE(sent["B.PDF"],
                 inputs.value(QStringLiteral("sub/B.PDF")).toStdString() + " application/pdf");
        QCOMPARE(sent["c.png"],
                 inputs.value(QStringLiteral(".hidden/c.png")).toStdString() + " image/png");

        const QStringList info = box_->logged(QStringLiteral("INFO"));
        QVERIFY(info.contains(QStringLiteral("Scrivara 1.3.0 - CLI Mode")));
        QVERIFY(info.contains(QStringLiteral("Found 3 file(s) to process")));
        QVERIFY(info.contains(QStringLiteral("Output directory: ") + box_->output_dir()));
        QVERIFY(info.contains(QStringLiteral("    ✓ Renamed to: ") + name_for_stem(u"a"_s)));
        const qsizetype end = info.indexOf(QStringLiteral("Processing Complete"));
        // The summary heading is preceded by a ruler, so its index must be above 0; this also
        // rules out the -1 of a heading that was not found.
        QVERIFY(end > 0);
        QCOMPARE(info.mid(end - 1, 6),
                 (QStringList{QString(50, u'='), QStringLiteral("Processing Complete"),
                              QStringLiteral("  Success: 3"), QStringLiteral("  Failed: 0"),
                              QStringLiteral("  Skipped: 0"), QString(50, u'=')}));
        QCOMPARE(box_->notification_texts(),
                 (QStringList{QStringLiteral("ok: Processing files..."),
                              QStringLiteral("ok: All files processed successfully!")}));
    }

    // Organising copies into base/type/year; an empty year files under the current year.
    void organises_copies_by_type_and_year_data() {
        QTest::addColumn<QString>("base_setting"); // empty: key absent
        QTest::addColumn<QString>("base");
        QTest::newRow("under the output folder") << QString() << QStringLiteral("out");
        // The tilde stands for the child's HOME, which is the sandbox, so the tree is expected at
        // home()/tree.
        QTest::newRow("under organize_base_dir")
            << QStringLiteral("~/tree") << QStringLiteral("tree");
    }

    void organises_copies_by_type_and_year() {
        QFETCH(QString, base_setting);
        QFETCH(QString, base);
        QStringList processing{QStringLiteral("auto_organize = true")};
        if (!base_setting.isEmpty()) {
            processing << QStringLiteral("organize_base_dir = \"%1\"").arg(base_setting);
        }
        box_->write_config(cloud_config(processing));
        Json undated = analysis_by_stem();
        undated["matched_fields"]["invoice_number"] = "b"; // named answers are not templates
        undated["document_year"] = "";
        // The space must become an underscore in the folder name as well as in the file name.
        undated["document_type"] = "Bank Statement";
        // Applies to b.pdf alone; a.pdf still gets the default template.
        cloud_->set_analysis_for_name("b.pdf", undated);
        const QMap<QString, QByteArray> inputs =
            write_inputs({QStringLiteral("a.pdf"), QStringLiteral("b.pdf")});
        // Read before the run, to show below that the copy keeps the modification time of its
        // source.
        const QDateTime a_time = QFileInfo(in(QStringLiteral("a.pdf"))).lastModified();

        const CliRun run = box_->run({box_->input_dir()});

        QCOMPARE(run.exit_code, 0);
        QCOMPARE(CliSandbox::tree(box_->input_dir()), inputs); // originals stay
        const QString year = QString::number(QDate::currentDate().year());
        const QString root = box_->home() + u'/' + base;
        const QMap<QString, QByteArray> expected{
            {QStringLiteral("Invoice/2024/") + name_for_stem(u"a"_s), inputs.value(u"a.pdf"_s)},
            {QStringLiteral("Bank_Statement/%1/Bank_Statement_Acme_Supplies_b_2024-03-15.pdf")
                 .arg(year),
             inputs.value(u"b.pdf"_s)}};
        QCOMPARE(CliSandbox::tree(root), expected);
        QCOMPARE(QFileInfo(root + QStringLiteral("/Invoice/2024/") + name_for_stem(u"a"_s))
                     .lastModified(),
                 a_time);
        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(2));
        verify_success_rows_point_at_files(rows);
        for (const Json& row : rows) {
            // The recorded path must be that of the copy. The slash keeps a sibling such as "out2"
            // from passing for "out".
            QVERIFY(text_of(row["renamed_path"]).startsWith(root + u'/'));
        }
        QVERIFY(box_->logged(QStringLiteral("INFO"))
                    .contains(QStringLiteral("    ✓ Copied to: ") + name_for_stem(u"a"_s)));
    }

    // A second run skips what the first recorded; with force_reprocess it analyses again
    // and a file that already bears its new name stays where it is.
    void skips_processed_files_unless_forced() {
        box_->write_config(cloud_config());
        const QMap<QString, QByteArray> inputs =
            write_inputs({QStringLiteral("a.pdf"), QStringLiteral("b.pdf")});
        // The answer follows the content, as a model's would, not the name it has now.
        for (auto it = inputs.begin(); it != inputs.end(); ++it) {
            Json analysis = analysis_by_stem();
            // Were the number taken from the name, the forced run would see
            // Invoice_Acme_Supplies_a_2024-03-15 as the stem and ask for yet another name. Tied to
            // the content hash, it stays "a" in every run.
            analysis["matched_fields"]["invoice_number"] =
                QFileInfo(it.key()).baseName().toStdString();
            cloud_->set_analysis_for_sha256(it.value().toStdString(), analysis);
        }
        QCOMPARE(box_->run({box_->input_dir()}).exit_code, 0);
        const QMap<QString, QByteArray> renamed = CliSandbox::tree(box_->input_dir());
        // Compares contents without names: everything was renamed, nothing was lost or altered.
        QCOMPARE(CliSandbox::contents(renamed), CliSandbox::contents(inputs));

        // Notifications and recorded requests are cleared so that the checks below see the second
        // run only. The database has to stay, since the skipping depends on its rows.
        QFile::remove(box_->root() + QStringLiteral("/notify.log"));
        cloud_->clear_requests();
        QCOMPARE(box_->run({box_->input_dir()}).exit_code, 0);
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(0));
        const QStringList info = box_->logged(QStringLiteral("INFO"));
        for (const QString& name : renamed.keys()) {
            QVERIFY(info.contains(QStringLiteral("Skipped (already processed): ") + name));
        }
        QVERIFY(info.contains(QStringLiteral("  Skipped: 2")));
        QCOMPARE(box_->notification_texts().last(),
                 QStringLiteral("ok: All files processed successfully!"));

        const std::vector<Json> first_rows = box_->documents();
        // Only the configuration changes; database and files are those the earlier runs left.
        box_->write_config(cloud_config({QStringLiteral("force_reprocess = true")}));
        cloud_->clear_requests();
        QCOMPARE(box_->run({box_->input_dir()}).exit_code, 0);
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(2));
        QCOMPARE(CliSandbox::tree(box_->input_dir()), renamed); // no "_1": no clash with itself
        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(2)); // one row per content, replaced
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows[i]["status"], "success");
            // Both rows must carry an id above the highest of the first run, so they were inserted
            // anew and not updated in place. If the first ids were 1 and 2, the new ones have to
            // be 3 or more.
            QVERIFY(rows[i]["id"].get<std::int64_t>() >
                    first_rows.back()["id"].get<std::int64_t>());
        }
        verify_success_rows_point_at_files(rows);
    }

    // Failed files are counted, recorded and left alone; the batch still ends with 0.
    void counts_failures_and_goes_on() {
        box_->write_config(cloud_config({QStringLiteral("batch_size = 3")}));
        // The handler takes over the whole answer, so it has to ask for the usual analysis itself
        // for the files that should succeed.
        cloud_->set_handler(CloudEndpoint::ProcessDocument, [this](const RecordedRequest& r) {
            const auto& file = r.files.at(0);
            if (file.file_name.starts_with("bad")) {
                // The body is HTML and not JSON, so the program has to report the failure without
                // being able to parse the answer.
                return FakeResponse::raw(500, "<html>Internal error</html>", "text/html");
            }
            return FakeResponse::json(200, cloud_->analysis_for(file.file_name, file.sha256));
        });
        const QMap<QString, QByteArray> inputs =
            write_inputs({u"a.pdf"_s, u"bad1.pdf"_s, u"b.pdf"_s, u"bad2.pdf"_s, u"c.pdf"_s});

        const CliRun run = box_->run({box_->input_dir()});

        QCOMPARE(run.exit_code, 0);
        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->input_dir());
        QCOMPARE(CliSandbox::contents(after), CliSandbox::contents(inputs));
        // A failed file keeps its old name as well as its content.
        QCOMPARE(after.value(u"bad1.pdf"_s), inputs.value(u"bad1.pdf"_s));
        QCOMPARE(after.value(u"bad2.pdf"_s), inputs.value(u"bad2.pdf"_s));
        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(5));
        int failed = 0;
        for (const Json& row : rows) {
            if (row["status"] != "failed") {
                continue;
            }
            ++failed;
            QVERIFY(text_of(row["original_filename"]).startsWith(u"bad"_s));
            QCOMPARE(row["document_type"], "Unknown");
            // No new name was given, so the column is null and not an empty text.
            QVERIFY(row["renamed_path"].is_null());
            QCOMPARE(row["processed_by_provider"], "gemini");
            QVERIFY2(text_of(row["error_message"])
                         .startsWith(u"Failed to process document via backend: "_s),
                     qPrintable(text_of(row["error_message"])));
        }
        QCOMPARE(failed, 2);
        verify_success_rows_point_at_files(rows);
        const QStringList info = box_->logged(QStringLiteral("INFO"));
        QVERIFY(info.contains(QStringLiteral("  Success: 3")));
        QVERIFY(info.contains(QStringLiteral("  Failed: 2")));
        // The second argument narrows the lines to one logger; it must have written one ERROR line
        // per failed file.
        QCOMPARE(box_->logged(QStringLiteral("ERROR"), u"scrivara.core.processing_orchestrator"_s)
                     .filter(u"Failed to process file "_s)
                     .size(),
                 2);
        QCOMPARE(box_->notification_texts().last(),
                 QStringLiteral("failed: Completed with 2 errors."));
    }

    // The catalogue is looked at for every file: an edit made while one file is analysed
    // counts from the next file on, a broken one fails the files after it.
    void catalogue_edits_count_from_the_next_file() {
        box_->write_config(cloud_config());
        const QString catalogue = box_->data_dir() + u"/document_types.toml"_s;
        // Atomic because the handler is called by the service while this thread waits for the
        // child.
        std::atomic<int> seen{0};
        cloud_->set_handler(CloudEndpoint::ProcessDocument, [&](const RecordedRequest& r) {
            const int n = ++seen;
            // With batch_size absent there is one worker, so the files come in order. Request 1
            // (a) writes the Payslip catalogue, which b and c then use. Request 3 (c) writes a
            // broken one, so d fails before its upload: three uploads, four rows.
            if (n == 1 || n == 3) {
                QFile file(catalogue);
                // Truncating matters, because rests of a longer earlier catalogue would otherwise
                // stay behind the new text.
                if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    file.write(n == 1 ? "[[document_types]]\nname = \"Payslip\"\n"
                                        "description = \"Monthly pay\"\n"
                                      : "[[document_types]\nname = ");
                }
            }
            return FakeResponse::json(
                200, cloud_->analysis_for(r.files.at(0).file_name, r.files.at(0).sha256));
        });
        write_inputs({u"a.pdf"_s, u"b.pdf"_s, u"c.pdf"_s, u"d.pdf"_s});

        QCOMPARE(box_->run({box_->input_dir()}).exit_code, 0);

        const std::vector<RecordedRequest> uploads =
            cloud_->requests(CloudEndpoint::ProcessDocument);
        QCOMPARE(uploads.size(), std::size_t(3));
        const std::string edited =
            "Available Document Types:\n\n\n## Payslip\nDescription: Monthly pay";
        QVERIFY(uploads[0].field("file_types_content").value_or("").find("## Invoice") !=
                std::string::npos);
        // The whole text is compared, so none of the earlier types may remain beside the new one.
        QCOMPARE(uploads[1].field("file_types_content").value_or(""), edited);
        QCOMPARE(uploads[2].field("file_types_content").value_or(""), edited);
        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(4));
        // With a single worker the last row belongs to the last file, the one that met the broken
        // catalogue.
        QCOMPARE(rows.back()["status"], "failed");
        // The file is there: the failure names what is wrong with it.
        QVERIFY(text_of(rows.back()["error_message"])
                    .startsWith(u"Could not load document types definition from "_s + catalogue +
                                u": "_s));
        QCOMPARE(box_->logged(u"INFO"_s).filter(u"  Warning: Could not load "_s + catalogue).size(),
                 1);
    }

    // Peak is the largest number of uploads being answered at one time, which stands for the
    // number of workers. An absent, zero or negative setting gives one worker.
    void worker_count_follows_batch_size_data() {
        QTest::addColumn<QString>("setting"); // empty: absent
        QTest::addColumn<int>("peak");
        QTest::newRow("absent") << QString() << 1;
        QTest::newRow("zero") << QStringLiteral("batch_size = 0") << 1;
        QTest::newRow("negative") << QStringLiteral("batch_size = -4") << 1;
        QTest::newRow("three") << QStringLiteral("batch_size = 3") << 3;
    }

    void worker_count_follows_batch_size() {
        QFETCH(QString, setting);
        QFETCH(int, peak);
        box_->write_config(cloud_config(setting.isEmpty() ? QStringList() : QStringList{setting}));
        // Each answer is held back for 120 ms. Without that, uploads could be over before the next
        // one began, and three workers might show a lower peak.
        cloud_->set_delay(CloudEndpoint::ProcessDocument, 120);
        // Six files give three workers two full rounds, enough for the peak to be reached and for
        // a surplus worker to show.
        write_inputs({u"a.pdf"_s, u"b.pdf"_s, u"c.pdf"_s, u"d.pdf"_s, u"e.pdf"_s, u"f.pdf"_s});

        QCOMPARE(box_->run({box_->input_dir()}).exit_code, 0);
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(6));
        QCOMPARE(cloud_->peak_in_flight(CloudEndpoint::ProcessDocument), peak);
    }

    // Enterprise mode needs no stored key and no cloud address: the organisation's server
    // gets the key from the environment. Without the variable every file fails, recorded.
    void enterprise_mode_data() {
        QTest::addColumn<bool>("key_in_environment");
        QTest::newRow("key in the environment") << true;
        QTest::newRow("key variable missing") << false;
    }

    void enterprise_mode() {
        QFETCH(bool, key_in_environment);
        // Takes away the key that init() stored, so a run that succeeds cannot have needed it.
        QVERIFY(delete_api_key());
        FakeEnterpriseServer server;
        // The server has to be running before its address goes into the configuration below.
        server.start();
        CliConfig config;
        config.mode = config.provider = QStringLiteral("enterprise");
        config.extra = QStringLiteral("[llm.processing_modes.enterprise]\nendpoint = \"%1\"\n"
                                      "model = \"org-model\"\n")
                           .arg(q(server.url()));
        box_->write_config(config);
        const QMap<QString, QByteArray> inputs = write_inputs({u"scan.pdf"_s});
        // A copy of the sandbox's environment; the added variable is seen by this child only.
        QProcessEnvironment env = box_->environment();
        if (key_in_environment) {
            env.insert(QStringLiteral("ENTERPRISE_API_KEY"), q(kEnterpriseKey));
        }

        const CliRun run = box_->run({in(u"scan.pdf"_s)}, env);

        // The exit code is 0 even when the only file failed: failures of single files show in the
        // rows and the notification.
        QCOMPARE(run.exit_code, 0);
        // Without an argument the count covers all endpoints, so not even a key check may reach
        // the cloud service.
        QCOMPARE(cloud_->request_count(), std::size_t(0));
        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(1));
        if (key_in_environment) {
            QCOMPARE(server.request_count(), std::size_t(1));
            const FakeEnterpriseServer::Request request = server.requests().at(0);
            QCOMPARE(request.header("X-API-Key"), kEnterpriseKey);
            QCOMPARE(request.field("model").value_or(""), "org-model");
            QCOMPARE(request.uploads.at(0).sha256, inputs.first().toStdString());
            // The new name comes from the enterprise server's own answer, not from the template
            // used for the cloud service.
            QCOMPARE(CliSandbox::tree(box_->input_dir()),
                     (QMap<QString, QByteArray>{
                         {u"Invoice_Acme_Traders_INV-042_11800.pdf"_s, inputs.first()}}));
            QCOMPARE(rows[0]["status"], "success");
            QCOMPARE(rows[0]["processed_by_provider"], "enterprise");
            QCOMPARE(rows[0]["processed_by_model"], "org-model");
            QCOMPARE(box_->notification_texts().last(),
                     QStringLiteral("ok: All files processed successfully!"));
        } else {
            // The missing variable is noticed before any request is made.
            QCOMPARE(server.request_count(), std::size_t(0));
            QCOMPARE(CliSandbox::tree(box_->input_dir()), inputs);
            QCOMPARE(rows[0]["status"], "failed");
            // The row does not name the enterprise provider here: it carries the same provider as
            // the cloud rows, with an empty model.
            QCOMPARE(rows[0]["processed_by_provider"], "gemini");
            QCOMPARE(rows[0]["processed_by_model"], "");
            QCOMPARE(rows[0]["error_message"],
                     "ENTERPRISE_API_KEY not found in environment. Please set ENTERPRISE_API_KEY "
                     "for enterprise mode.");
            QCOMPARE(box_->notification_texts().last(),
                     QStringLiteral("failed: Completed with 1 errors."));
        }
    }

    // Arguments the system adds when it launches a bundle leave no argument: the window.
    void bundle_arguments_open_the_window() {
        box_->write_config(cloud_config());
        write_inputs({u"a.pdf"_s});
        // Started without waiting for the end, since a window stays open until the process is told
        // to stop.
        const std::unique_ptr<QProcess> process =
            box_->start({u"-psn_0_1234567"_s, u"-NSDocumentRevisionsDebugMode"_s});
        QByteArray out;
        // Output can arrive in pieces, so each poll appends to what was read before and searches
        // the whole. The macro keeps the event loop running between polls, for up to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += process->readAllStandardOutput()).contains("Window show called"), 20000);
        // Sends SIGTERM; the log and the notifications are read only once the process is gone.
        process->terminate();
        QVERIFY(process->waitForFinished(10000));
        QVERIFY(!box_->logged(u"INFO"_s).contains(u"Scrivara 1.3.0 - CLI Mode"_s));
        QVERIFY(box_->notification_texts().isEmpty());
    }

    // The list is not de-duplicated: the second turn of a renamed file finds it gone.
    void file_named_twice_is_handed_over_twice() {
        box_->write_config(cloud_config());
        const QMap<QString, QByteArray> inputs = write_inputs({u"a.pdf"_s});

        // The same file comes once by its own path and once through its folder, which makes two
        // entries in the list.
        const CliRun run = box_->run({in(u"a.pdf"_s), box_->input_dir()});

        QCOMPARE(run.exit_code, 0);
        // Both entries reach the quota check, but only the first gets as far as an upload, because
        // the file has its new name by the second turn.
        QCOMPARE(cloud_->request_count(CloudEndpoint::QuotaCheck), std::size_t(2));
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(1));
        QCOMPARE(CliSandbox::tree(box_->input_dir()),
                 (QMap<QString, QByteArray>{{name_for_stem(u"a"_s), inputs.first()}}));
        QVERIFY(box_->logged(u"INFO"_s).contains(u"Found 2 file(s) to process"_s));
        QCOMPARE(box_->documents().size(), std::size_t(1)); // "File not found" is not recorded
        QCOMPARE(box_->notification_texts().last(), u"failed: Completed with 1 errors."_s);
    }

    // Two files wanting one name, next to a file that has it already: nothing is replaced.
    void clash_takes_the_next_counter() {
        box_->write_config(cloud_config({QStringLiteral("batch_size = 2")}));
        Json same = analysis_by_stem();
        // A fixed number instead of {stem}, so every upload is given the same target name.
        same["matched_fields"]["invoice_number"] = "X";
        cloud_->set_default_analysis(same);
        const QString occupied = name_for_stem(u"X"_s);
        // The occupied name is created with content of its own, which has to survive the run.
        const QMap<QString, QByteArray> inputs = write_inputs({u"a.pdf"_s, u"b.pdf"_s, occupied});

        // Only a.pdf and b.pdf are handed over; the file holding the name is never processed
        // itself.
        const CliRun run = box_->run({in(u"a.pdf"_s), in(u"b.pdf"_s)});

        QCOMPARE(run.exit_code, 0);
        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->input_dir());
        QCOMPARE(after.value(occupied), inputs.value(occupied));
        // Which of the two gets _1 and which _2 depends on the worker that is quicker, so the
        // contents are compared as a set.
        QCOMPARE((std::set<QByteArray>{after.value(u"Invoice_Acme_Supplies_X_2024-03-15_1.pdf"_s),
                                       after.value(u"Invoice_Acme_Supplies_X_2024-03-15_2.pdf"_s)}),
                 (std::set<QByteArray>{inputs.value(u"a.pdf"_s), inputs.value(u"b.pdf"_s)}));
        QCOMPARE(after.size(), 3);
        verify_success_rows_point_at_files(box_->documents());
    }

    // A failure outside a file's own processing (here the database turning unreadable
    // between two files) ends the batch with the error's own text.
    void unexpected_failure_ends_the_batch() {
        box_->write_config(cloud_config());
        const QString db = box_->data_dir() + u"/Scrivara.db"_s;
        // Spoils the database while the first file is being analysed and then answers normally, so
        // the analysis itself succeeds and only the database can fail.
        cloud_->set_handler(CloudEndpoint::ProcessDocument, [&](const RecordedRequest& r) {
            QFile file(db);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                file.write(QByteArray(4096, 'G'));
            }
            return FakeResponse::json(
                200, cloud_->analysis_for(r.files.at(0).file_name, r.files.at(0).sha256));
        });
        const QMap<QString, QByteArray> inputs = write_inputs({u"a.pdf"_s, u"b.pdf"_s, u"c.pdf"_s});

        const CliRun run = box_->run({box_->input_dir()});

        QVERIFY(!run.crashed);
        QCOMPARE(run.exit_code, 1);
        // One upload for three files: the batch stopped instead of going on to b.pdf and c.pdf.
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(1));
        // Compared by content only; names are left out of the check.
        QCOMPARE(CliSandbox::contents(CliSandbox::tree(box_->input_dir())),
                 CliSandbox::contents(inputs));
        const QStringList critical = box_->logged(u"CRITICAL"_s);
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical[0].startsWith(u"An unexpected error occurred: "_s),
                 qPrintable(critical[0]));
        // "An unexpected error occurred: " is 30 characters long, so this leaves the error's own
        // text. The same text must appear again in the traceback line and in the notification.
        const QString error = critical[0].mid(30);
        QVERIFY(error.contains(u"not a database"_s));
        QVERIFY(box_->log_lines().contains(u"Traceback: scrivara::DatabaseError: "_s + error));
        QCOMPARE(box_->notification_texts().last(), u"failed: Error: "_s + error);
        QVERIFY(!box_->logged(u"INFO"_s).contains(u"Processing Complete"_s));
    }

    // A name that is not valid UTF-8, found in a folder or named on the command line (through
    // a shell, since QProcess would re-encode it): uploaded from the file itself, processed,
    // renamed and recorded under its own bytes, by the cloud service or the organisation's.
    void names_that_are_not_utf8_data() {
        QTest::addColumn<bool>("named");
        QTest::addColumn<bool>("enterprise");
        QTest::newRow("in a folder") << false << false;
        QTest::newRow("on the command line") << true << false;
        QTest::newRow("enterprise, in a folder") << false << true;
    }
    // The file is made and looked for with system calls on raw bytes, because a QString cannot
    // carry the odd byte. Both services must come to the same result, so most checks are shared.
    void names_that_are_not_utf8() {
        QFETCH(bool, named);
        QFETCH(bool, enterprise);
        // Constructed for every row but started only for the enterprise one.
        FakeEnterpriseServer server;
        CliConfig config = cloud_config();
        QProcessEnvironment env = box_->environment();
        if (enterprise) {
            server.start();
            config.mode = config.provider = u"enterprise"_s;
            config.extra =
                u"[llm.processing_modes.enterprise]\nendpoint = \"%1\"\nmodel = \"m\"\n"_s.arg(
                    q(server.url()));
            env.insert(u"ENTERPRISE_API_KEY"_s, u"org-key-not-utf8-names"_s);
        }
        box_->write_config(config);
        const QByteArray folder = QFile::encodeName(box_->input_dir());
        // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence that a
        // full stop cannot continue, so the name is invalid. The hex escape ends at the full stop,
        // which is not a hex digit.
        const QByteArray raw = folder + "/caf\xe9.pdf";
        const QByteArray content = "%PDF-1.4 latin-1 name\n";
        // No input was written through the sandbox, so the folder has to be made here.
        QVERIFY(QDir().mkpath(box_->input_dir()));
        {
            // O_EXCL makes the call fail if the name is already there, so the file is certain to
            // be the one written here.
            const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, content.constData(), size_t(content.size())),
                     ssize_t(content.size()));
            ::close(fd);
        }

        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(box_->home());
        // After the script, sh takes the next arguments as $0 and $1: the program and the input
        // folder. The pattern stands outside the quotes, so the shell expands it and passes the
        // raw bytes on. With exec the program replaces the shell, and the exit code is its own.
        process.start(u"/bin/sh"_s,
                      {u"-c"_s, named ? u"exec \"$0\" \"$1\"/caf*.pdf"_s : u"exec \"$0\" \"$1\""_s,
                       CliSandbox::scrivara_binary(), box_->input_dir()});
        QVERIFY(process.waitForStarted(10000));
        const CliRun run = CliSandbox::finish(process);

        QCOMPARE(run.exit_code, 0);
        // The file's own bytes went up, named as text with U+FFFD for the byte.
        const std::string shown = "caf\xef\xbf\xbd.pdf";
        // Computed from the bytes written above, so an upload that was empty or taken from another
        // file would not match.
        const std::string sha256 =
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString();
        if (enterprise) {
            QCOMPARE(server.request_count(), std::size_t(1));
            const auto uploads = server.requests().at(0).uploads;
            QCOMPARE(uploads.size(), std::size_t(1));
            QCOMPARE(uploads[0].file_name, shown);
            QCOMPARE(uploads[0].sha256, sha256);
        } else {
            const std::vector<RecordedRequest> sent =
                cloud_->requests(CloudEndpoint::ProcessDocument);
            QCOMPARE(sent.size(), std::size_t(1));
            QCOMPARE(sent[0].files.size(), std::size_t(1));
            QCOMPARE(sent[0].files[0].file_name, shown);
            QCOMPARE(sent[0].files[0].sha256, sha256);
        }
        struct stat st {};
        // Asked with the raw bytes: a failing stat shows that the old name is gone.
        QVERIFY(::stat(raw.constData(), &st) != 0); // renamed
        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->input_dir());
        QCOMPARE(after.size(), 1);
        // Only the cloud answer builds the name from the stem. The prefix ends at "caf", before
        // the place of the invalid byte.
        if (!enterprise) {
            QVERIFY2(after.firstKey().startsWith(u"Invoice_Acme_Supplies_caf"_s),
                     qPrintable(after.firstKey()));
        }
        QCOMPARE(after.first(),
                 QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0]["status"].get<std::string>(), std::string("success"));
        // Compared as std::string, since a conversion to QString would replace the byte. The
        // database keeps E9 itself, while the upload above showed U+FFFD.
        QCOMPARE(rows[0]["original_filename"].get<std::string>(), std::string("caf\xe9.pdf"));
        QCOMPARE(rows[0]["original_path"].get<std::string>(), raw.toStdString());
        // The recorded file hash is the MD5 of the content, not the SHA-256 used to compare
        // uploads.
        QCOMPARE(rows[0]["file_hash"].get<std::string>(),
                 QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toStdString());
    }

    // Ctrl-C: no new file starts, the running ones finish and are recorded, exit 1; also when
    // every file was already handed out.
    void interrupt_lets_running_files_finish_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("workers");
        QTest::newRow("six files, two workers") << 6 << 2;
        QTest::newRow("one file, one worker") << 1 << 1;
        // As many files as workers: nothing is waiting when the signal comes, yet the run must
        // still count as interrupted.
        QTest::newRow("last wave") << 2 << 2;
    }

    void interrupt_lets_running_files_finish() {
        QFETCH(int, files);
        QFETCH(int, workers);
        box_->write_config(cloud_config({QStringLiteral("batch_size = %1").arg(workers)}));
        std::atomic<int> started{0};
        cloud_->set_handler(
            CloudEndpoint::ProcessDocument, [this, &started](const RecordedRequest& r) {
                // Counted as soon as the request arrives, ahead of the delayed answer, so the test
                // knows when every worker is busy.
                ++started;
                FakeResponse response = FakeResponse::json(
                    200, cloud_->analysis_for(r.files.at(0).file_name, r.files.at(0).sha256));
                // Holds each answer back for 600 ms. The signal goes out about 100 ms after the
                // last worker has started, while the uploads are still waiting.
                response.delay_ms = 600;
                return response;
            });
        QStringList names;
        for (int i = 0; i < files; ++i) {
            // Gives a.pdf, b.pdf and so on, up to f.pdf for six files.
            names << QStringLiteral("%1.pdf").arg(QChar(u'a' + i));
        }
        const QMap<QString, QByteArray> inputs = write_inputs(names);

        const std::unique_ptr<QProcess> process = box_->start({box_->input_dir()});
        // Waits until each worker has an upload running. A signal sent earlier could leave fewer
        // files started than the checks below count on.
        QVERIFY(wait_until([&] { return started.load() == workers; }));
        QThread::msleep(100);
        ::kill(static_cast<pid_t>(process->processId()), SIGINT);
        const CliRun run = CliSandbox::finish(*process);

        // Left to its default, SIGINT would kill the process; a normal end shows that the program
        // handled it.
        QVERIFY(!run.crashed);
        QCOMPARE(run.exit_code, 1);
        // Six files with two workers must end with two uploads; the other four were never started.
        QCOMPARE(started.load(), workers);
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(workers));
        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->input_dir());
        QCOMPARE(CliSandbox::contents(after), CliSandbox::contents(inputs));
        int renamed = 0;
        for (auto it = after.begin(); it != after.end(); ++it) {
            renamed += it.key().startsWith(u"Invoice_"_s) ? 1 : 0;
        }
        // The files in progress were carried through to their new names; the rest kept theirs.
        QCOMPARE(renamed, workers);
        const std::vector<Json> rows = box_->documents();
        // Files that were never started leave no row, so a later run would not skip them as
        // already processed.
        QCOMPARE(rows.size(), std::size_t(workers));
        verify_success_rows_point_at_files(rows);
        QVERIFY(box_->logged(u"WARNING"_s).contains(u"Interrupted by user"_s));
        QVERIFY(!box_->logged(u"INFO"_s).contains(u"Processing Complete"_s));
        // The interruption takes the place of the closing notification; nothing else is shown in
        // between.
        QCOMPARE(box_->notification_texts(),
                 (QStringList{u"ok: Processing files..."_s, u"failed: Processing interrupted."_s}));
    }
};

// Runs the tests with a QCoreApplication, so this process needs no display. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliKeyring)
#include "test_cli_keyring.moc"

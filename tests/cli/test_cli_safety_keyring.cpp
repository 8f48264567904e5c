// What the command-line batch must never do, whatever the service answers or however the
// run ends: write outside the input folder or the organise tree, lose or replace a document,
// or let a key out of the credential store. The program runs as a child process against the
// in-process fakes, as in test_cli_keyring.

#include "api/keychain.h"
#include "fakes/cli_sandbox.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/fake_enterprise_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>

using namespace scrivara;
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

// Saved in the credential store by initTestCase() and expected by the fake service. It is long and
// distinctive, so that the byte search in keys_stay_in_the_store() cannot hit it by chance.
const std::string kKey = "scrv_sk_safety_Jd83KqLm2VxP0wZt";
// Reaches the program only through the environment variable set in keys_stay_in_the_store(); this
// suite does not save it in the store.
const std::string kEnterpriseKey = "org-secret-Tq5Bn7Rw2YcX";

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Distinct bytes per file, so that every document can be traced by its content.
QMap<QString, QByteArray> write_unique_inputs(const CliSandbox& box, const QStringList& names) {
    for (const QString& name : names) {
        // The name alone makes the contents differ within one call; the random number also makes
        // them differ between runs.
        box.write_input(name, QByteArray("%PDF-1.4 ") + name.toUtf8() + ' ' +
                                  QByteArray::number(QRandomGenerator::global()->generate64()));
    }
    // Read back from disk, as relative path to content, so the tests compare with what is really
    // in the folder.
    return CliSandbox::tree(box.input_dir());
}

QStringList numbered(int count) {
    QStringList names;
    for (int i = 0; i < count; ++i) {
        // Two digits, padded with zero: 7 gives doc07.pdf.
        names << QStringLiteral("doc%1.pdf").arg(i, 2, 10, QLatin1Char('0'));
    }
    return names;
}

// An answer the program accepts. The helpers below change one key of it, so that a test row fails
// or passes because of that key and nothing else.
Json plain_analysis() {
    Json fields = Json::object();
    fields["vendor_name"] = "Acme";
    fields["invoice_number"] = "7";
    return Json{{"document_type", "Invoice"},
                {"document_year", "2024"},
                {"matched_fields", fields},
                {"confidence", 0.9}};
}

QByteArray with(const std::string& key, const Json& value) {
    // Works on a fresh copy; an existing key is replaced and a new one is added.
    Json analysis = plain_analysis();
    analysis[key] = value;
    return QByteArray::fromStdString(analysis.dump());
}

QByteArray without(const std::string& key) {
    Json analysis = plain_analysis();
    analysis.erase(key);
    return QByteArray::fromStdString(analysis.dump());
}

QByteArray with_fields(const Json& fields) {
    // Replaces the whole object: the vendor and number of plain_analysis() are gone, and only the
    // given fields can shape the name.
    return with("matched_fields", fields);
}

// Needs the service to be running already, which init() sees to, because the address is written
// into the config. Each entry of processing is one line of TOML, such as "batch_size = 2".
CliConfig cloud_config(const FakeCloudService& cloud, QStringList processing = {}) {
    CliConfig config;
    config.backend_url = q(cloud.base_url());
    config.processing = std::move(processing);
    return config;
}

// Every success row names a file that is there with the recorded content.
void verify_success_rows(const std::vector<Json>& rows) {
    // An empty text means that no row disagrees with the disk. QVERIFY2 returns from this helper
    // only: a mismatch is recorded as a failure of the running test, whose remaining lines still
    // run.
    const QString mismatch = CliSandbox::success_row_mismatch(rows);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

} // namespace

// Each test, and each data row, gets its own sandbox and its own service, so files, database rows
// and request counts start afresh. The key in the credential store is the one thing all of them
// share.
class TestCliSafetyKeyring : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CliSandbox> box_;
    std::unique_ptr<FakeCloudService> cloud_;

private slots:
    void initTestCase() {
        // Run by hand outside the wrapper, this suite would write into the user's own keyring.
        if (qEnvironmentVariable("SCRIVARA_KEYRING_INNER") != QStringLiteral("1")) {
            QSKIP("Run through tests/with_keyring.sh.");
        }
        // The program is a separate process and cannot see a store that exists only inside this
        // one. The real store must therefore be selected before the key is saved.
        set_credential_store_for_tests(nullptr);
        QVERIFY(save_api_key(kKey));
    }

    // Runs before every data row. The expected key is the one just saved, so requests are accepted
    // unless a test changes it.
    void init() {
        box_ = std::make_unique<CliSandbox>();
        cloud_ = std::make_unique<FakeCloudService>();
        cloud_->set_expected_api_key(kKey);
        cloud_->start();
    }

    void cleanup() {
        cloud_.reset();
        box_.reset();
    }

    void cleanupTestCase() { (void)delete_api_key(); }

    // Whatever the service answers, each file fails or gets a name (and folders) made only
    // of sanitised parts; nothing is written elsewhere, nothing is lost or replaced.
    void hostile_answers_stay_inside_data() {
        // "organise" switches auto_organize on for the row. "named" tells which outcome is due:
        // true for a success row with a new name, false for a failed document that is left as it
        // was.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("organise");
        QTest::addColumn<bool>("named");

        const std::string long_text(100000, 'A');
        std::string long_path;
        while (long_path.size() < 100000) {
            // Five characters a turn, so 20,000 turns give exactly 100,000 characters.
            long_path += "../x/";
        }
        static constexpr char raw_controls[] = "In\0vo\nice\r\t\x01\x1b[31m\x7f";
        // The explicit length keeps the NUL inside the text and drops only the terminator. Built
        // from the pointer alone, the string would end after "In".
        const std::string controls(raw_controls, sizeof raw_controls - 1);

        // From here to "document_type null" the answer is no usable analysis: not a JSON object,
        // or one whose document_type or matched_fields is absent or of the wrong type. All these
        // rows expect a failed document.
        QTest::newRow("not JSON") << "<html>busy</html>"_ba << false << false;
        QTest::newRow("cut-off JSON") << "{\"document_type\": \"Inv"_ba << true << false;
        QTest::newRow("JSON list") << "[1, 2]"_ba << false << false;
        QTest::newRow("JSON text") << "\"Invoice\""_ba << true << false;
        QTest::newRow("empty object") << "{}"_ba << true << false;
        // The bytes 0xff and 0xfe occur in no UTF-8 text, so the body is spelled out as raw bytes
        // instead of being built from a Json value.
        QTest::newRow("ill-formed UTF-8")
            << "{\"document_type\": \"\xff\xfe\", \"matched_fields\": {}}"_ba << true << false;
        QTest::newRow("no document_type") << without("document_type") << true << false;
        QTest::newRow("no matched_fields") << without("matched_fields") << false << false;
        QTest::newRow("matched_fields a list")
            << with("matched_fields", Json::array({"a", "../b"})) << true << false;
        QTest::newRow("document_type a number") << with("document_type", 7) << true << false;
        QTest::newRow("document_type null") << with("document_type", nullptr) << true << false;
        // Unreadable optional values take their defaults: the paid-for analysis is used.
        QTest::newRow("document_year an object")
            << with("document_year", Json{{"y", "../.."}}) << true << true;
        QTest::newRow("confidence a text") << with("confidence", "high") << false << true;

        QTest::newRow("type of 100,000 characters")
            << with("document_type", long_text) << true << true;
        QTest::newRow("field of 100,000 characters")
            << with_fields({{"v", long_text}, {"w", long_path}}) << false << true;
        QTest::newRow("year of 100,000 characters")
            << with("document_year", long_path) << true << true;
        QTest::newRow("type climbing") << with("document_type", "../../x") << true << true;
        QTest::newRow("type absolute") << with("document_type", "/etc/cron.d") << true << true;
        QTest::newRow("type with a slash") << with("document_type", "a/b") << true << true;
        // Neither this value nor the single dot below contains a slash, so replacing slashes alone
        // would leave them as working path parts.
        QTest::newRow("type dot-dot") << with("document_type", "..") << true << true;
        QTest::newRow("type dot") << with("document_type", ".") << true << true;
        QTest::newRow("year climbing") << with("document_year", "../../..") << true << true;
        QTest::newRow("year dot-dot") << with("document_year", "..") << true << true;
        QTest::newRow("control characters, organised") << QByteArray::fromStdString(Json{
                                                              {"document_type", controls},
                                                              {"document_year", controls},
                                                              {"matched_fields",
                                                               {{"a", controls}}}}.dump())
                                                       << true << true;
        // The length 3 is needed here too, or the second value would be just "x".
        QTest::newRow("control characters in place")
            << with_fields({{"a", controls}, {"b", std::string("x\0y", 3)}}) << false << true;
        // Without organising, the name is made from the fields beside the original, so a field
        // that kept its slashes could lead out of the input folder.
        QTest::newRow("fields climbing")
            << with_fields({{"a", "../../../../etc/passwd"}, {"b", ".."}, {"c", "/tmp/abs"}})
            << false << true;
        // Both the keys and the values climb, at two levels of nesting.
        QTest::newRow("nested hostile keys")
            << with_fields({{"../k", {{"../../x", Json::array({"..", "/"})}}}}) << true << true;
        // Only dots are left to build from, yet the document must succeed: the program has to come
        // up with a non-empty name of its own.
        QTest::newRow("nothing usable")
            << QByteArray::fromStdString(
                   Json{{"document_type", ".."}, {"matched_fields", {{"a", "..."}}}}.dump())
            << true << true;
        // The name patterns of the test accept ASCII only, so the umlaut and the euro sign must
        // not reach the file name.
        QTest::newRow("non-ASCII") << with("document_type", "Rechnung über €") << true << true;
    }

    void hostile_answers_stay_inside() {
        QFETCH(QByteArray, body);
        QFETCH(bool, organise);
        QFETCH(bool, named);

        QStringList processing{QStringLiteral("batch_size = 2")};
        if (organise) {
            processing << QStringLiteral("auto_organize = true");
        }
        box_->write_config(cloud_config(*cloud_, processing));
        // Both documents get the same answer. When organised they want the same place in the
        // output tree, so this also checks that one does not replace the other.
        cloud_->set_response(CloudEndpoint::ProcessDocument,
                             FakeResponse::raw(200, body.toStdString(), "application/json"));
        const QMap<QString, QByteArray> inputs =
            write_unique_inputs(*box_, {u"a.pdf"_s, u"sub/b.pdf"_s});
        // Bystanders a stray path could hit.
        for (const QString& path :
             {box_->home() + u"/keep.pdf"_s, box_->root() + u"/keep.pdf"_s,
              box_->output_dir() + u"/keep.pdf"_s, box_->home() + u"/x/keep.pdf"_s}) {
            // Some of these folders may not exist yet. The one named x is where values such as
            // "../../x" or "../x/" could lead.
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The content holds the file's own path, so one bystander overwritten by another would
            // show as well.
            file.write("bystander " + path.toUtf8());
        }
        // Taken after the config, the inputs and the bystanders are in place, so every later
        // difference comes from the run.
        const QMap<QString, QByteArray> before = CliSandbox::tree(box_->root());

        const CliRun run = box_->run({box_->input_dir()});

        QVERIFY(!run.crashed);
        // A document that fails does not fail the run: the exit code is 0 for the unnamed rows
        // too.
        QCOMPARE(run.exit_code, 0);
        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->root());
        const QString in = u"sandbox/home/in/"_s;
        const QString out = u"sandbox/home/out/"_s;
        const QString data = u"sandbox/home/.scrivara/"_s;
        // The only files the program may create in its data folder, including the side files
        // SQLite keeps next to a database.
        const QRegularExpression data_files(
            u"^(config\\.toml|document_types\\.toml|logs\\.log|Scrivara\\.db(-journal|-wal|-shm)?)$"_s);
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (!it.key().startsWith(in) && it.key() != u"notify.log"_s &&
                !it.key().startsWith(data)) {
                // A deleted bystander fails here as well, since value() then gives an empty array.
                // The input folder, the notification log and the data folder are left out because
                // the run may change them.
                QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
            }
        }
        QStringList written;
        for (auto it = after.begin(); it != after.end(); ++it) {
            if (before.contains(it.key()) || it.key().startsWith(in) ||
                it.key() == u"notify.log"_s) {
                continue;
            }
            if (it.key().startsWith(data)) {
                QVERIFY2(data_files.match(it.key().mid(data.size())).hasMatch(),
                         qPrintable(it.key()));
            } else {
                QVERIFY2(organise && it.key().startsWith(out), qPrintable(it.key()));
                // A new file in the output tree must be a complete copy of an input; a truncated
                // or mixed one matches none.
                QVERIFY2(CliSandbox::contents(inputs).count(it.value()) == 1, qPrintable(it.key()));
                written << it.key().mid(out.size());
            }
        }
        const QMap<QString, QByteArray> in_tree = CliSandbox::tree(box_->input_dir());
        // Compares contents without names, since files may be renamed in place. It holds for
        // organised rows too: the input folder keeps every document.
        QCOMPARE(CliSandbox::contents(in_tree), CliSandbox::contents(inputs));

        const std::vector<Json> rows = box_->documents();
        QCOMPARE(rows.size(), std::size_t(2));
        // No dot is allowed in a folder name, which rules out "." and ".."; the file name may have
        // only the one before "pdf".
        const QRegularExpression safe_part(u"^[A-Za-z0-9_-]+$"_s);
        const QRegularExpression safe_name(u"^[A-Za-z0-9_-]+\\.pdf$"_s);
        for (const Json& row : rows) {
            QCOMPARE(row["status"], named ? "success" : "failed");
        }
        if (!named) {
            // Stricter than the comparison above: a failed document keeps its name as well as its
            // content.
            QCOMPARE(in_tree, inputs);
            QVERIFY(written.isEmpty());
            return;
        }
        verify_success_rows(rows);
        QCOMPARE(written.size(), organise ? 2 : 0);
        for (const Json& row : rows) {
            const QString renamed = q(row["renamed_path"].get<std::string>());
            // In place, the base is the folder of the original, so sub/b.pdf has to stay in sub.
            const QString base =
                organise ? box_->output_dir()
                         : QFileInfo(q(row["original_path"].get<std::string>())).absolutePath();
            QVERIFY2(renamed.startsWith(base + u'/'), qPrintable(renamed));
            const QStringList parts = renamed.mid(base.size() + 1).split(u'/');
            // Organised, at most two folders and the file name, as in Invoice/2024/name.pdf; in
            // place, the file name alone.
            QVERIFY2(parts.size() <= (organise ? 3 : 1), qPrintable(renamed));
            // Stops before the last part, which is the file name and has its own pattern below.
            for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
                QVERIFY2(safe_part.match(parts[i]).hasMatch() && parts[i].size() <= 50,
                         qPrintable(renamed));
            }
            QVERIFY2(safe_name.match(parts.last()).hasMatch(), qPrintable(parts.last()));
            // Counted in bytes, because that is how Linux file systems limit a name, commonly to
            // 255.
            QVERIFY(parts.last().toUtf8().size() <= 255);
        }
    }

    // SIGKILL in the middle of a batch: every document is still there exactly once, under
    // its old or its new name, and what the database calls done is where it says; the next
    // run finishes the rest.
    void killed_batch_loses_nothing() {
        box_->write_config(cloud_config(*cloud_, {QStringLiteral("batch_size = 4")}));
        Json analysis = FakeCloudService::default_analysis_template();
        analysis["matched_fields"]["invoice_number"] = "{stem}";
        cloud_->set_default_analysis(analysis);
        // Slows each answer a little, so that the kill lands while work is still under way.
        cloud_->set_delay(CloudEndpoint::ProcessDocument, 30);
        const QMap<QString, QByteArray> inputs = write_unique_inputs(*box_, numbered(50));

        const std::unique_ptr<QProcess> process = box_->start({box_->input_dir()});
        // With four workers, the 18th request can only arrive once at least 14 earlier ones are
        // answered, while 32 documents have not been sent yet.
        QVERIFY(cloud_->wait_for_requests(CloudEndpoint::ProcessDocument, 18,
                                          std::chrono::milliseconds(20000)));
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        const CliRun killed = CliSandbox::finish(*process);
        QVERIFY(killed.crashed);

        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->input_dir());
        QCOMPARE(CliSandbox::contents(after), CliSandbox::contents(inputs));
        int renamed = 0;
        for (const QString& name : after.keys()) {
            // The inputs are called docNN.pdf, so this prefix marks the ones already renamed.
            renamed += name.startsWith(u"Invoice_"_s) ? 1 : 0;
        }
        // Proves that the kill really fell in the middle; with 0 or 50 renamed, the checks around
        // it would show little.
        QVERIFY2(renamed > 0 && renamed < 50, qPrintable(QString::number(renamed)));
        // Only success rows are held against the disk. A file renamed just before the kill may
        // still lack its row.
        verify_success_rows(box_->documents());

        cloud_->set_delay(CloudEndpoint::ProcessDocument, 0);
        QCOMPARE(box_->run({box_->input_dir()}).exit_code, 0);
        const QMap<QString, QByteArray> finished = CliSandbox::tree(box_->input_dir());
        QCOMPARE(CliSandbox::contents(finished), CliSandbox::contents(inputs));
        for (const QString& name : finished.keys()) {
            QVERIFY2(name.startsWith(u"Invoice_"_s), qPrintable(name));
        }
        const std::vector<Json> rows = box_->documents();
        verify_success_rows(rows);
        // A document can have more than one row after two runs, so distinct hashes are counted.
        // The contents all differ, hence 50 documents give 50 hashes.
        std::set<std::string> done;
        for (const Json& row : rows) {
            if (row["status"] == "success") {
                done.insert(row["file_hash"].get<std::string>());
            }
        }
        QCOMPARE(done.size(), std::size_t(50));
    }

    // Two batches on one folder at once, every file wanting the same name: both end, and
    // every document is still there exactly once.
    void concurrent_batches_lose_nothing() {
        box_->write_config(cloud_config(*cloud_, {QStringLiteral("batch_size = 2")}));
        // Answers go out in groups of four (both batches' workers), so that the two programs
        // look for a free name at the same moment.
        std::mutex mutex;
        std::condition_variable released;
        int waiting = 0;
        long long group = 0;
        cloud_->set_handler(CloudEndpoint::ProcessDocument, [&](const RecordedRequest& r) {
            std::unique_lock lock(mutex);
            // Remembers the group this request joined. Comparing it with the shared counter tells
            // a real release from a spurious wake-up. The wait gives up the mutex, so other
            // requests can join meanwhile.
            const long long mine = group;
            if (++waiting == 4) {
                waiting = 0;
                ++group;
                released.notify_all();
            } else if (!released.wait_for(lock, std::chrono::milliseconds(300),
                                          [&] { return group != mine; })) {
                // Fewer than four came within 300 ms, for example because one batch has run out of
                // files. The first to time out opens the group for everyone: with three waiting,
                // it moves the counter on and the other two see the change and leave.
                waiting = 0;
                ++group;
                released.notify_all();
            }
            return FakeResponse::json(
                200, cloud_->analysis_for(r.files.at(0).file_name, r.files.at(0).sha256));
        });
        const QMap<QString, QByteArray> inputs = write_unique_inputs(*box_, numbered(24));

        const std::unique_ptr<QProcess> first = box_->start({box_->input_dir()});
        const std::unique_ptr<QProcess> second = box_->start({box_->input_dir()});
        // Both programs are waited for before the first check can leave the function, because the
        // handler uses its local variables by reference.
        const CliRun run1 = CliSandbox::finish(*first);
        const CliRun run2 = CliSandbox::finish(*second);

        QCOMPARE(run1.exit_code, 0);
        QCOMPARE(run2.exit_code, 0);
        const QMap<QString, QByteArray> after = CliSandbox::tree(box_->input_dir());
        QCOMPARE(CliSandbox::contents(after), CliSandbox::contents(inputs));
        // At least one request per document; there may be more, as both batches can send the same
        // file.
        QVERIFY(cloud_->request_count(CloudEndpoint::ProcessDocument) >= 24);
        for (const QString& name : after.keys()) {
            // Only the start is compared: 24 files in one folder cannot share a full name, so the
            // endings have to differ.
            QVERIFY2(name.startsWith(u"Invoice_Acme_Supplies_INV-2024-001_2024-03-15"_s),
                     qPrintable(name));
        }
    }

    // Successes, failures, a refused key and the enterprise path, all at DEBUG: neither key
    // shows up in any file of the sandbox, in the output or in a notification.
    void keys_stay_in_the_store() {
        CliConfig config = cloud_config(*cloud_, {QStringLiteral("batch_size = 2")});
        // The most talkative level gives a key the most chances to end up in the log.
        config.log_level = QStringLiteral("DEBUG");
        box_->write_config(config);
        // One run thus covers a server error, a refusal for lack of credits and a success.
        cloud_->set_handler(CloudEndpoint::ProcessDocument, [this](const RecordedRequest& r) {
            const auto& file = r.files.at(0);
            if (file.file_name == "bad.pdf") {
                return FakeResponse::raw(500, "upstream failure", "text/plain");
            }
            if (file.file_name == "poor.pdf") {
                return FakeResponse::json(402, {{"detail", {{"message", "No credits"}}}});
            }
            return FakeResponse::json(200, cloud_->analysis_for(file.file_name, file.sha256));
        });
        write_unique_inputs(*box_, {u"a.pdf"_s, u"bad.pdf"_s, u"poor.pdf"_s});
        std::vector<CliRun> runs;
        runs.push_back(box_->run({box_->input_dir()}));
        QCOMPARE(runs.back().exit_code, 0);

        // The stored key is unchanged but no longer accepted. Unlike single failed documents, this
        // ends the run with exit code 1.
        cloud_->set_expected_api_key(std::string("scrv_sk_another_key_000000"));
        runs.push_back(box_->run({box_->input_dir()}));
        QCOMPARE(runs.back().exit_code, 1);

        FakeEnterpriseServer server;
        server.start();
        config.mode = config.provider = QStringLiteral("enterprise");
        config.extra = QStringLiteral("[llm.processing_modes.enterprise]\nendpoint = \"%1\"\n"
                                      "model = \"m\"\nauth_type = \"bearer\"\n")
                           .arg(q(server.url()));
        box_->write_config(config);
        // A single queued failure, so the error path of the enterprise route is covered as well.
        server.queue_reply(FakeEnterpriseServer::Route::Analyze,
                           FakeEnterpriseServer::Reply::text(500, "server error"));
        QProcessEnvironment env = box_->environment();
        // Set in a copy of the environment that is handed to this one run; the test process itself
        // does not get the variable.
        env.insert(QStringLiteral("ENTERPRISE_API_KEY"), q(kEnterpriseKey));
        box_->write_input(u"e1.pdf"_s, "e1");
        box_->write_input(u"e2.pdf"_s, "e2");
        // Names the two new files instead of the folder, so documents left from the earlier runs
        // do not add to the request count.
        runs.push_back(
            box_->run({box_->input_dir() + u"/e1.pdf"_s, box_->input_dir() + u"/e2.pdf"_s}, env));
        QCOMPARE(runs.back().exit_code, 0);
        QCOMPARE(server.request_count(), std::size_t(2));
        // Shows that the key was really in use; otherwise not finding it below would prove
        // nothing.
        QCOMPARE(server.requests().at(0).header("Authorization"), "Bearer " + kEnterpriseKey);

        // Likewise makes sure that debug lines were written before the log is searched.
        QVERIFY(!box_->logged(u"DEBUG"_s, u"scrivara.core.processing_orchestrator"_s).isEmpty());
        const QByteArray keys[] = {QByteArray::fromStdString(kKey),
                                   QByteArray::fromStdString(kEnterpriseKey)};
        int files = 0;
        // Hidden entries must be included: the data folder, with the log and the database, is
        // called .scrivara and would otherwise be passed over.
        QDirIterator it(box_->root(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            for (const QByteArray& key : keys) {
                QVERIFY2(!content.contains(key), qPrintable(file.fileName()));
            }
            ++files;
        }
        // Guards against a walk that finds little and so passes. The five documents alone do not
        // reach nine files.
        QVERIFY(files > 8);
        for (const CliRun& run : runs) {
            for (const QByteArray& key : keys) {
                QVERIFY(!run.out.toUtf8().contains(key));
                QVERIFY(!run.err.toUtf8().contains(key));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestCliSafetyKeyring)
#include "test_cli_safety_keyring.moc"

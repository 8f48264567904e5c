// The orchestrator in process: credit check, provider choice, naming, the clash rule, the
// move and the record, with a scripted provider and the fake cloud service on 127.0.0.1.

#include "api/backend_client.h"
#include "core/config_manager.h"
#include "core/processing_orchestrator.h"
#include "core/storage_manager.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"
#include "llm/base_provider.h"
#include "llm/provider_factory.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <mutex>

using namespace scrivara;
using namespace scrivara::fakes;
using namespace Qt::Literals::StringLiterals;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The answer every scripted analysis gives; set by each test. The bytes it last read.
std::mutex g_answer_mutex;
LLMResponse g_answer;
QByteArray g_read;

class ScriptedProvider final : public BaseLLMProvider {
public:
    // The configuration is ignored. Setting model_ here is what lets the success test find
    // "scripted-1" in the record.
    explicit ScriptedProvider(const ProviderConfig&) { model_ = "scripted-1"; }
    // Really opens the path it is handed, so a wrong path fails as it would with a real provider,
    // and g_read shows which file was reached. The prompt text is ignored.
    LLMResponse analyze_document(const QString& file_path, const std::string&) override {
        if (!QFileInfo::exists(file_path))
            throw Error("Scripted provider cannot read " + file_path.toStdString());
        // One lock covers both globals. The returned copy is made before the lock is released, so
        // a test that replaces g_answer cannot change it halfway.
        const std::lock_guard lock(g_answer_mutex);
        g_read = test_support::read_file(file_path);
        return g_answer;
    }
    bool validate_connection() override { return true; }
    std::string provider_name() const override { return "scripted"; }
    std::string processing_mode() const override { return "offline"; }
    std::string describe() const override { return "scripted"; }
};

// These values drive the expected names: "Invoice" and "INV-1" turn a.pdf into Invoice_INV-1.pdf,
// and the year chooses the folder when organising.
LLMResponse invoice(const std::string& number, const std::string& year = "2024") {
    LLMResponse response;
    response.document_type = "Invoice";
    response.document_year = year;
    response.matched_fields = Json::object({{"invoice_number", number}});
    response.confidence = 0.8;
    response.provider = "scripted";
    return response;
}

// Member order matters because destruction runs backwards: the orchestrator goes first, while the
// log and progress lists its callbacks write to still exist, then storage and config, and the
// temporary home with their files goes last.
struct Fixture {
    std::unique_ptr<QTemporaryDir> home = test_support::temporary_home();
    QString in;
    QString out;
    std::shared_ptr<ConfigManager> config;
    std::shared_ptr<StorageManager> storage;
    QStringList log;
    QList<QPair<int, int>> progress;
    std::unique_ptr<ProcessingOrchestrator> orchestrator;

    // provider and mode as written in [llm]; further TOML appended as given.
    explicit Fixture(const QString& provider = u"enterprise"_s, const QString& mode = u"offline"_s,
                     std::shared_ptr<BackendClient> client = {}, const QString& extra = {}) {
        if (!home)
            throw std::runtime_error("no temporary HOME");
        in = home->filePath(u"in"_s);
        // Only the path is set. The folder is not created here, so tests that organise also cover
        // creating it, and a test that needs it beforehand makes it itself.
        out = home->filePath(u"out"_s);
        QDir().mkpath(in);
        const QString data = home->filePath(u".scrivara"_s);
        // Both files must be in place before the ConfigManager below is built. The text in extra
        // lands after the [naming] keys, so a plain key belongs to that table unless extra opens
        // another one. The three-argument arg() fills all placeholders in one pass, so a "%1"
        // inside a value is not expanded again.
        if (!test_support::write_file(
                data + u"/document_types.toml"_s,
                "[[document_types]]\nname = \"Invoice\"\ndescription = \"Purchase bill\"\n") ||
            !test_support::write_file(
                data + u"/config.toml"_s,
                QStringLiteral("[ui]\n\n[processing]\n\n[storage]\n\n"
                               "[llm]\nprovider = \"%1\"\nprocessing_mode = \"%2\"\n"
                               "timeout_seconds = 5\n\n[naming]\n"
                               "templates_file = \"~/.scrivara/document_types.toml\"\n%3")
                    .arg(provider, mode, extra)
                    .toUtf8()))
            throw std::runtime_error("cannot write the settings");
        config = std::make_shared<ConfigManager>();
        storage = std::make_shared<StorageManager>(data + u"/Scrivara.db"_s);
        // The callbacks capture this, which ties the orchestrator to the address of this Fixture;
        // tests therefore keep it as a local and never move it.
        orchestrator = std::make_unique<ProcessingOrchestrator>(
            config, storage, [this](const std::string& line) { log << q(line); },
            [this](int current, int total) {
                progress.append({current, total});
            },
            std::move(client));
    }

    QString input(const QString& name, const QByteArray& content = {}) const {
        const QString path = in + u'/' + name;
        // Without explicit content the file holds its own name, so a.pdf and b.pdf differ in their
        // bytes. An empty file cannot be asked for this way.
        if (!test_support::write_file(path, content.isEmpty() ? name.toUtf8() : content))
            throw std::runtime_error("cannot write an input");
        return path;
    }
    // Returns failed records as well as successful ones, so a size check also catches an unwanted
    // row of either kind.
    [[nodiscard]] std::vector<DocumentRecord> rows() const {
        return storage->get_all_documents({}, {}, {}, {}, 0);
    }
    // Hidden files are included so that a leftover dot file would spoil the comparison. The order
    // is case sensitive, which puts "Invoice_INV-1.pdf" before "a.pdf".
    [[nodiscard]] QStringList files_in(const QString& dir) const {
        return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
};

std::shared_ptr<BackendClient> client_for(const std::string& base_url) {
    return std::make_shared<BackendClient>("scrv_sk_orchestrator_test", base_url, 5);
}

} // namespace

class TestProcessingOrchestrator final : public QObject {
    Q_OBJECT

    static void register_providers() {
        // The scripted class is registered last so that it is the one found under "enterprise".
        // Calling this again also brings back "gemini" after a test has unregistered it.
        register_default_providers();
        ProviderFactory::register_provider<ScriptedProvider>("enterprise");
    }

private slots:
    // The settings accept only the two real provider names: the scripted one stands in for
    // "enterprise", whose mode-specific settings "offline" mode leaves out.
    void initTestCase() { register_providers(); }
    void init() {
        // Runs before each data row as well, so an answer changed by one test does not reach the
        // next. g_read is not reset here; a test that relies on it being empty clears it itself.
        const std::lock_guard lock(g_answer_mutex);
        g_answer = invoice("INV-1");
    }

    // The credit check before every file: no credits stops it untouched and unrecorded; an
    // unreachable service or a check that fails lets it go on.
    void credit_check_data() {
        // quota is a keyword that credit_check() turns into a server state, and logged is only the
        // beginning of the expected line.
        QTest::addColumn<QString>("quota");
        QTest::addColumn<bool>("processed");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no credits")
            << u"none"_s << false << u"⚠️  Quota exceeded: No credits remaining"_s;
        QTest::newRow("offline") << u"unreachable"_s << true << u"⚠️  Offline mode"_s;
        QTest::newRow("failed check")
            << u"malformed"_s << true << u"Warning: Quota check failed - "_s;
        QTest::newRow("warning") << u"low"_s << true << u"⚠️  Only 1 credit left"_s;
    }
    void credit_check() {
        QFETCH(QString, quota);
        QFETCH(bool, processed);
        QFETCH(QString, logged);
        FakeCloudService cloud;
        cloud.start();
        if (quota == u"none"_s)
            cloud.set_credits(0);
        else if (quota == u"malformed"_s)
            cloud.set_response(CloudEndpoint::QuotaCheck, FakeResponse::json(200, Json::object()));
        else if (quota == u"low"_s)
            cloud.set_response(CloudEndpoint::QuotaCheck,
                               FakeResponse::json(200, Json::parse(R"({"has_credits": true,
                                   "credits_remaining": 1, "warning": "Only 1 credit left"})")));
        // Nothing listens on the closed port, so the connection is refused at once and the test
        // does not have to wait for a timeout.
        const std::string url =
            quota == u"unreachable"_s
                ? "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port())
                : cloud.base_url();
        // The client serves the credit check only. The analysis comes from the scripted provider,
        // so a file can still succeed with the service unreachable.
        Fixture f(u"enterprise"_s, u"offline"_s, client_for(url));
        const QString file = f.input(u"a.pdf"_s);

        const ProcessingResult result = f.orchestrator->process_single_file(file, f.out);

        // This line is expected in all four rows, which shows that the check was attempted even
        // where it then failed.
        QVERIFY(f.log.contains(u"Checking quota..."_s));
        QVERIFY2(std::any_of(f.log.begin(), f.log.end(),
                             [&](const QString& line) { return line.startsWith(logged); }),
                 qPrintable(f.log.join(u" | "_s)));
        QCOMPARE(result.success, processed);
        if (processed) {
            // Without organising, the file is renamed in its own folder, so the result is looked
            // for in f.in although f.out was passed.
            QCOMPARE(f.files_in(f.in), QStringList{u"Invoice_INV-1.pdf"_s});
            QCOMPARE(f.rows().size(), std::size_t(1));
        } else {
            // A refusal for lack of credits leaves no row, unlike the provider failures tested
            // next, which are recorded as failed.
            QCOMPARE(q(result.error.value_or("")), u"Quota exceeded - purchase more credits"_s);
            QCOMPARE(f.files_in(f.in), QStringList{u"a.pdf"_s});
            QVERIFY(f.rows().empty());
        }
        // The middle of this line is the error's own wording, so only its start and end are
        // compared. The search cannot come back empty, as the any_of check above has already found
        // such a line.
        if (quota == u"malformed"_s) {
            const auto line = std::find_if(f.log.begin(), f.log.end(),
                                           [&](const QString& l) { return l.startsWith(logged); });
            QVERIFY(line->endsWith(u" (continuing in offline mode)"_s));
        }
    }

    // Failures before any provider exists are recorded with provider "gemini" and no model.
    void provider_failures_are_recorded_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        // The test body unregisters "gemini" for this row, which is why "enterprise" is the only
        // name listed as available. The expected text is a prefix that stops where the detail
        // begins.
        QTest::newRow("unknown provider")
            << u"gemini"_s << u"offline"_s
            << u"Provider 'gemini' not available. Available providers: enterprise\nError: "_s;
        // "gemini" stays registered here; the failure comes from the Fixture being built with its
        // default empty client.
        QTest::newRow("cloud without client")
            << u"gemini"_s << u"cloud"_s
            << u"Cloud mode requires a backend client. Please configure your Scrivara API key."_s;
    }
    void provider_failures_are_recorded() {
        QFETCH(QString, provider);
        QFETCH(QString, mode);
        QFETCH(QString, error);
        Fixture f(provider, mode);
        const QString file = f.input(u"a.pdf"_s);
        const bool unknown = QByteArray(QTest::currentDataTag()) == "unknown provider";
        if (unknown)
            ProviderFactory::unregister("gemini");

        const ProcessingResult result = f.orchestrator->process_single_file(file, f.out);

        // Restored before the first check, because a failing QVERIFY returns from the function at
        // once and would leave "gemini" missing for the tests after it.
        if (unknown)
            register_providers();
        QVERIFY(!result.success);
        const QString text = q(result.error.value_or(""));
        QVERIFY2(text.startsWith(error), qPrintable(text));
        QCOMPARE(f.files_in(f.in), QStringList{u"a.pdf"_s});
        const std::vector<DocumentRecord> rows = f.rows();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(q(rows[0]["status"].get<std::string>()), u"failed"_s);
        QCOMPARE(q(rows[0]["processed_by_provider"].get<std::string>()), u"gemini"_s);
        // The model is stored as an empty string, not as null; get<std::string>() would throw on a
        // null value.
        QCOMPARE(q(rows[0]["processed_by_model"].get<std::string>()), QString());
        QCOMPARE(q(rows[0]["document_type"].get<std::string>()), u"Unknown"_s);
        // The row must hold the whole message the caller received, including the part after the
        // prefix checked above.
        QCOMPARE(q(rows[0]["error_message"].get<std::string>()), text);
    }

    // Organising copies into type and year folders; a year with "/" stays one level.
    void organises_by_type_and_year_data() {
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("folder");
        // Taken literally, "2023/24" would create a folder 2023 with a folder 24 inside. The slash
        // becomes a hyphen, so the path is Invoice/2023-24.
        QTest::newRow("2023/24") << u"2023/24"_s << u"2023-24"_s;
        // An empty year falls back to the current one, so the expected folder is worked out at run
        // time.
        QTest::newRow("empty year") << QString() << QString::number(QDate::currentDate().year());
    }
    void organises_by_type_and_year() {
        QFETCH(QString, year);
        QFETCH(QString, folder);
        {
            // The inner block ends the lock before processing starts. analyze_document() takes the
            // same mutex, which is not recursive, so holding it across the call could block
            // forever.
            const std::lock_guard lock(g_answer_mutex);
            g_answer = invoice("INV-1", year.toStdString());
        }
        Fixture f;
        const QString file = f.input(u"a.pdf"_s);

        const ProcessingResult result =
            f.orchestrator->process_single_file(file, f.out, true, true, std::nullopt);

        QVERIFY2(result.success, result.error.value_or("").c_str());
        const QString expected = f.out + u"/Invoice/"_s + folder + u"/Invoice_INV-1.pdf"_s;
        QCOMPARE(result.new_path.value_or(QString()), expected);
        QVERIFY(QFileInfo::exists(expected));
        QVERIFY(QFileInfo::exists(file)); // a copy: the file stays
        // Lists the type folder itself and expects exactly one entry, so a stray "2023" level
        // would be noticed even if the expected file existed.
        QCOMPARE(QDir(f.out + u"/Invoice"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{folder});
        QVERIFY(f.log.contains(u"  ✓ Copied to: Invoice_INV-1.pdf"_s));
    }

    // Without auto-rename: the proposal carries the clash counter, nothing moves and nothing
    // is recorded, not even a failure.
    void auto_rename_off_touches_nothing() {
        Fixture f;
        const QString file = f.input(u"a.pdf"_s);
        // Occupies the name the answer leads to, so the proposal has to move on to
        // Invoice_INV-1_1.pdf.
        f.input(u"Invoice_INV-1.pdf"_s);

        const ProcessingResult result = f.orchestrator->process_single_file(file, f.out, false);

        QVERIFY(result.success);
        QCOMPARE(result.new_filename.value_or(QString()), u"Invoice_INV-1_1.pdf"_s);
        // new_filename without new_path marks a mere proposal: a name was worked out but no file
        // was placed.
        QVERIFY(!result.new_path);
        QCOMPARE(f.files_in(f.in), (QStringList{u"Invoice_INV-1.pdf"_s, u"a.pdf"_s}));
        QVERIFY(f.rows().empty());

        // The same configuration leaves a failed row in provider_failures_are_recorded(), where
        // renaming is on. Here the false argument has to suppress it.
        Fixture failing(u"gemini"_s, u"cloud"_s);
        const ProcessingResult failed = failing.orchestrator->process_single_file(
            failing.input(u"a.pdf"_s), failing.out, false);
        QVERIFY(!failed.success);
        QVERIFY(failing.rows().empty());
    }

    // A name taken between the clash test and the move: the counter goes on from the base
    // name (X_2), it does not grow a second one (X_1_1).
    void name_taken_before_the_move_gets_the_next_counter_data() {
        QTest::addColumn<bool>("occupied");
        QTest::addColumn<QString>("expected");
        // The base name is free at first, so Invoice_INV-1.pdf is chosen; the hook then takes it
        // and the file ends up as _1.
        QTest::newRow("free target taken") << false << u"Invoice_INV-1_1.pdf"_s;
        // The base name exists from the start, so _1 is chosen; the hook takes that too and the
        // next free name is _2.
        QTest::newRow("counter taken") << true << u"Invoice_INV-1_2.pdf"_s;
    }
    void name_taken_before_the_move_gets_the_next_counter() {
        QFETCH(bool, occupied);
        QFETCH(QString, expected);
        Fixture f;
        const QString file = f.input(u"a.pdf"_s, "the document");
        if (occupied)
            f.input(u"Invoice_INV-1.pdf"_s, "already there");
        int taken = 0;
        // Called with the chosen target just before the file is placed. It occupies only the first
        // target, so that the next attempt finds its name free.
        f.orchestrator->set_before_placement_hook([&](const QString& target) {
            if (taken++ == 0)
                QVERIFY(test_support::write_file(target, "appeared meanwhile"));
        });

        const ProcessingResult result = f.orchestrator->process_single_file(file, f.out);

        QVERIFY2(result.success, result.error.value_or("").c_str());
        QCOMPARE(result.new_filename.value_or(QString()), expected);
        // Comparing the bytes proves that the document itself reached this name and not the file
        // the hook wrote.
        QCOMPARE(test_support::read_file(f.in + u'/' + expected), QByteArray("the document"));
        // With the base name occupied there are three files: the earlier one, the one from the
        // hook and the renamed document. Otherwise there are two.
        QCOMPARE(f.files_in(f.in).size(), occupied ? 3 : 2);
        // The record must carry the final name, not the one chosen before the clash.
        QCOMPARE(q(f.rows().at(0)["renamed_filename"].get<std::string>()), expected);
    }

    // A path through a linked folder and "..": the folder is the one the kernel reaches, for
    // reading, placing and recording alike. A file that is a link is renamed as a link.
    void paths_are_taken_as_the_kernel_reads_them() {
        Fixture f;
        const QString other = f.home->filePath(u"other"_s);
        // in/link leads to other/deep, so the kernel reads in/link/../a.pdf as other/a.pdf, while
        // tidying the text alone would give in/a.pdf. Both files exist with different content, so
        // a mix-up shows in the bytes.
        QVERIFY(QDir().mkpath(other + u"/deep"_s));
        QVERIFY(QFile::link(other + u"/deep"_s, f.in + u"/link"_s));
        QVERIFY(test_support::write_file(other + u"/a.pdf"_s, "content in other"));
        f.input(u"a.pdf"_s, "content in in");
        // Expected paths are built from canonical folders, since the temporary directory may
        // itself be reached through a link on some systems.
        const QString real_other = QFileInfo(other).canonicalFilePath();
        const QString real_in = QFileInfo(f.in).canonicalFilePath();

        const ProcessingResult through =
            f.orchestrator->process_single_file(f.in + u"/link/../a.pdf"_s, f.out);

        QVERIFY2(through.success, through.error.value_or("").c_str());
        // The result repeats the path exactly as the caller wrote it, so it can be matched to the
        // request; new_path and the record use the resolved folder.
        QCOMPARE(through.file_path, f.in + u"/link/../a.pdf"_s);
        QCOMPARE(g_read, QByteArray("content in other"));
        QCOMPARE(through.new_path.value_or(QString()), real_other + u"/Invoice_INV-1.pdf"_s);
        QCOMPARE(test_support::read_file(real_other + u"/Invoice_INV-1.pdf"_s),
                 QByteArray("content in other"));
        // The file that a purely textual reading of the path would have picked must still be there
        // with its old content.
        QCOMPARE(test_support::read_file(f.in + u"/a.pdf"_s), QByteArray("content in in"));
        std::vector<DocumentRecord> rows = f.rows();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(q(rows[0]["original_path"].get<std::string>()), real_other + u"/a.pdf"_s);
        QCOMPARE(q(rows[0]["renamed_path"].get<std::string>()), *through.new_path);

        // A link to a file elsewhere: the link takes the new name, its target stays.
        {
            const std::lock_guard lock(g_answer_mutex);
            g_answer = invoice("INV-2");
        }
        QVERIFY(test_support::write_file(other + u"/target.pdf"_s, "linked content"));
        QVERIFY(QFile::link(other + u"/target.pdf"_s, f.in + u"/b.pdf"_s));

        const ProcessingResult linked =
            f.orchestrator->process_single_file(f.in + u"/b.pdf"_s, f.out);

        QVERIFY2(linked.success, linked.error.value_or("").c_str());
        const QString renamed = real_in + u"/Invoice_INV-2.pdf"_s;
        QCOMPARE(linked.new_path.value_or(QString()), renamed);
        QCOMPARE(QFileInfo(renamed).symLinkTarget(),
                 QFileInfo(other + u"/target.pdf"_s).canonicalFilePath());
        QVERIFY(QFileInfo::exists(other + u"/target.pdf"_s));
        // Asks about the link itself. exists() follows links, so it would also report false for a
        // link that was left behind with its target gone.
        QVERIFY(!QFileInfo(f.in + u"/b.pdf"_s).isSymLink());
        rows = f.rows();
        // There are two rows by now, so the one wanted is found by its new name and does not
        // depend on the order of the rows.
        const auto row = std::find_if(rows.begin(), rows.end(), [](const DocumentRecord& r) {
            return r["renamed_filename"] == "Invoice_INV-2.pdf";
        });
        QVERIFY(row != rows.end());
        QCOMPARE(q((*row)["renamed_path"].get<std::string>()), renamed);
        QCOMPARE(q((*row)["original_path"].get<std::string>()), real_in + u"/b.pdf"_s);
    }

    // The record of a success: the provider in use and its model, the answer's values.
    void success_is_recorded() {
        Fixture f;
        const QString file = f.input(u"a.pdf"_s);

        const ProcessingResult result = f.orchestrator->process_single_file(file, f.out);

        QVERIFY(result.success);
        QCOMPARE(result.file_path, file);
        QCOMPARE(result.new_path.value_or(QString()), f.in + u"/Invoice_INV-1.pdf"_s);
        QVERIFY(f.log.contains(u"  ✓ Renamed to: Invoice_INV-1.pdf"_s));
        const std::vector<DocumentRecord> rows = f.rows();
        QCOMPARE(rows.size(), std::size_t(1));
        // This is the name the provider object gives itself, not "enterprise" as written in the
        // settings.
        QCOMPARE(q(rows[0]["processed_by_provider"].get<std::string>()), u"scripted"_s);
        QCOMPARE(q(rows[0]["processed_by_model"].get<std::string>()), u"scripted-1"_s);
        QCOMPARE(q(rows[0]["renamed_path"].get<std::string>()), *result.new_path);
        // QCOMPARE allows doubles a tiny relative difference, so this does not depend on a
        // bit-exact trip through the database.
        QCOMPARE(rows[0]["confidence"].get<double>(), 0.8);
    }

    // With deferred records a result carries its queued record and finish_record waits for
    // it; a record that fails then turns the file into a failure, recorded as such.
    void deferred_records_are_finished_by_the_caller() {
        Fixture f;
        // Set before the first file, so that both results come back with their records still
        // pending.
        f.orchestrator->set_deferred_records(true);
        {
            auto conn = f.storage->get_connection();
            // Refuses just the success row of b.pdf. The success row of a.pdf and the later failed
            // row of b.pdf get through, so the test can see one record accepted and the other
            // replaced by a failure.
            conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON documents "
                         "WHEN NEW.original_filename = 'b.pdf' AND NEW.status = 'success' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
        }
        ProcessingResult a = f.orchestrator->process_single_file(f.input(u"a.pdf"_s), f.out);
        QVERIFY(a.success && a.pending_record);
        // finish_record() takes the result by move and hands back the settled one, so the return
        // value has to be kept. A cleared pending_record shows that nothing is left to wait for.
        a = f.orchestrator->finish_record(std::move(a));
        QVERIFY(a.success && !a.pending_record);

        ProcessingResult b = f.orchestrator->process_single_file(f.input(u"b.pdf"_s), f.out);
        // The file already counts as a success here, although its record is going to be refused;
        // only finish_record() can tell.
        QVERIFY(b.success && b.pending_record);
        b = f.orchestrator->finish_record(std::move(b));

        QVERIFY(!b.success);
        // The failed result must still name its input, so the caller can tell which file it
        // belongs to.
        QCOMPARE(b.file_path, f.in + u"/b.pdf"_s);
        QVERIFY(q(b.error.value_or("")).contains(u"refused by trigger"_s));
        const std::vector<DocumentRecord> rows = f.rows(); // newest first
        QCOMPARE(rows.size(), std::size_t(2));
        QCOMPARE(q(rows[0]["status"].get<std::string>()), u"failed"_s);
        QCOMPARE(q(rows[0]["original_filename"].get<std::string>()), u"b.pdf"_s);
        QCOMPARE(q(rows[1]["status"].get<std::string>()), u"success"_s);
    }

    // A catalogue that is there but cannot be used fails the file with what is wrong with it.
    void unusable_catalogue_is_named_per_file() {
        Fixture f;
        const QString catalogue = f.home->filePath(u".scrivara/document_types.toml"_s);
        // Replaces the valid catalogue after the orchestrator was built, so the error also shows
        // that the file is read during processing and not just at construction.
        QVERIFY(test_support::write_file(
            catalogue, "[[document_types]]\nname = \"Invoice\"\ndescription = 5\n"));

        const ProcessingResult result =
            f.orchestrator->process_single_file(f.input(u"a.pdf"_s), f.out);

        QVERIFY(!result.success);
        // Same wording as check_document_types() gives before a batch, with file, entry and key,
        // here delivered as a result and not as an exception.
        QCOMPARE(q(result.error.value_or("")),
                 u"Could not load document types definition from "_s + catalogue +
                     u": Invalid document type catalogue: document type 1 (\"Invoice\"), key "
                     u"\"description\" must be a text, not a whole number"_s);
        QCOMPARE(f.files_in(f.in), QStringList{u"a.pdf"_s});
    }

    // A record that cannot be written after the move: the file goes back to its old name (a
    // copy is removed) before it is reported failed, so the next batch finds it unprocessed
    // and unrenamed; when its old name was taken meanwhile the failure says both.
    void failed_record_puts_the_file_back_data() {
        QTest::addColumn<bool>("deferred");
        QTest::addColumn<bool>("organise");
        // The last two endings are used only with deferred records, because they need a moment
        // between placing the file and settling its record.
        QTest::addColumn<QString>("ending"); // "finish", "old name taken", "never finished"
        QTest::newRow("rename") << false << false << u"finish"_s;
        QTest::newRow("rename, deferred record") << true << false << u"finish"_s;
        QTest::newRow("organised copy") << false << true << u"finish"_s;
        QTest::newRow("organised copy, deferred record") << true << true << u"finish"_s;
        QTest::newRow("old name taken meanwhile") << true << false << u"old name taken"_s;
        QTest::newRow("batch stopped before the record was taken")
            << true << false << u"never finished"_s;
    }
    void failed_record_puts_the_file_back() {
        QFETCH(bool, deferred);
        QFETCH(bool, organise);
        QFETCH(QString, ending);
        Fixture f;
        f.orchestrator->set_deferred_records(deferred);
        {
            // Writes fail once the file has moved, as on a full disk; failure rows still land.
            auto conn = f.storage->get_connection();
            // Unlike the trigger for b.pdf above, this one refuses the success row of whichever
            // file comes.
            conn.execute("CREATE TRIGGER full_disk BEFORE INSERT ON documents "
                         "WHEN NEW.status = 'success' "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        }
        const QString file = f.input(u"a.pdf"_s, "the document");
        const QString renamed = f.in + u"/Invoice_INV-1.pdf"_s;
        // The year in this path is the default of invoice(), which init() has just put back.
        const QString copied = f.out + u"/Invoice/2024/Invoice_INV-1.pdf"_s;

        ProcessingResult result =
            f.orchestrator->process_single_file(file, f.out, true, organise, std::nullopt);
        if (deferred) {
            QVERIFY(result.success); // placed, its record queued
            // Shows that the file really was placed, so finding it at its old name later means it
            // was put back and had not simply stayed.
            QVERIFY(QFileInfo::exists(organise ? copied : renamed));
            if (ending == u"old name taken"_s)
                QVERIFY(test_support::write_file(file, "another file took the name"));
            if (ending == u"never finished"_s) {
                // Flushing first lets the queued insert run into the trigger. Destroying the
                // orchestrator then ends the batch while result still holds its unfinished record,
                // and after both steps the file must be back.
                f.storage->flush_records();
                f.orchestrator.reset();
            } else {
                result = f.orchestrator->finish_record(std::move(result));
            }
        }

        // No caller took the record in this case, so result still reads as a success and the
        // checks on its error do not apply.
        if (ending == u"never finished"_s) {
            QCOMPARE(f.files_in(f.in), QStringList{u"a.pdf"_s});
            QCOMPARE(test_support::read_file(file), QByteArray("the document"));
            return;
        }
        QVERIFY(!result.success);
        const QString error = q(result.error.value_or(""));
        // Only a prefix is compared, since the case with the old name taken adds the failed move
        // back after it.
        QVERIFY2(error.startsWith(u"database or disk is full"_s), qPrintable(error));
        if (ending == u"old name taken"_s) {
            // Nothing is replaced: the file stays at its new name, and the failure says so.
            QVERIFY2(error.contains(u"; it could not be moved back to "_s + file +
                                    u" and stays at "_s + renamed + u": "_s),
                     qPrintable(error));
            QCOMPARE(test_support::read_file(renamed), QByteArray("the document"));
            QCOMPARE(test_support::read_file(file), QByteArray("another file took the name"));
            return;
        }
        // Exact equality matters: nothing may be appended when the file was put back without
        // trouble.
        QCOMPARE(error, u"database or disk is full"_s);
        QCOMPARE(f.files_in(f.in), QStringList{u"a.pdf"_s});
        QCOMPARE(test_support::read_file(file), QByteArray("the document"));
        QVERIFY(!QFileInfo::exists(copied));
        // A failed row exists at this point, yet the file must not count as processed, or the next
        // batch would pass over it.
        QVERIFY(!f.storage->is_file_processed(file));
        const std::vector<DocumentRecord> rows = f.rows();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(q(rows[0]["status"].get<std::string>()), u"failed"_s);
        QCOMPARE(q(rows[0]["original_filename"].get<std::string>()), u"a.pdf"_s);
        // With the file back under its old name there is no new path to record, so the column is
        // null and not the path it held for a moment.
        QVERIFY(rows[0]["renamed_path"].is_null());
    }

    // A destination that cannot take the file fails it before anything is sent for it, with
    // the error the move or copy would have given.
    void refused_destination_fails_before_any_request_data() {
        QTest::addColumn<bool>("organise");
        QTest::addColumn<QString>("blocked");   // "read-only" or "under a file"
        QTest::addColumn<bool>("working_copy"); // a protected file's copy in a writable folder
        QTest::newRow("rename in a read-only folder") << false << u"read-only"_s << false;
        QTest::newRow("organise into a read-only folder") << true << u"read-only"_s << false;
        QTest::newRow("organise under a regular file") << true << u"under a file"_s << false;
        QTest::newRow("rename a protected file in a read-only folder")
            << false << u"read-only"_s << true;
    }
    void refused_destination_fails_before_any_request() {
        QFETCH(bool, organise);
        QFETCH(QString, blocked);
        QFETCH(bool, working_copy);
        FakeCloudService cloud;
        // The service is running and would accept a credit check, so the count of zero further
        // down means that none was sent.
        cloud.start();
        Fixture f(u"enterprise"_s, u"offline"_s, client_for(cloud.base_url()));
        const QString file = f.input(u"a.pdf"_s, "the document");
        // The original is renamed in its own folder, whatever folder its copy is in.
        std::optional<QString> original;
        // handed is the path given for reading. It equals the original unless the row asks for a
        // working copy.
        QString handed = file;
        if (working_copy) {
            const QString copies = f.home->filePath(u"copies"_s);
            QVERIFY(QDir().mkpath(copies));
            // The processing runs under another user's identity, so others need write access here.
            // With the copy's folder writable, a refusal can only come from the folder of the
            // original.
            QVERIFY(
                QFile::setPermissions(copies, QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                  QFileDevice::ExeOther | QFileDevice::ReadOwner |
                                                  QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            handed = copies + u"/decrypted_a.pdf"_s;
            QVERIFY(test_support::write_file(handed, "the document"));
            original = file;
        }
        QString out = f.out;
        // "plain" is a regular file, so plain/out can never be created, whatever the permissions
        // are.
        if (blocked == u"under a file"_s) {
            QVERIFY(test_support::write_file(f.home->filePath(u"plain"_s), "a file"));
            out = f.home->filePath(u"plain/out"_s);
        } else {
            // The read-only rows need the folder to exist already, since its permissions are
            // changed below.
            QVERIFY(QDir().mkpath(out));
        }
        // The folder that receives the file: the output folder when organising, otherwise the one
        // the file is already in.
        const QString folder = organise ? out : f.in;
        {
            const std::lock_guard lock(g_answer_mutex);
            g_read.clear();
        }

        ProcessingResult result;
        // QTemporaryDir creates its directory for the owner alone, so the home first has to be
        // opened to others for reading and passing through. Otherwise the other identity would be
        // stopped there and not at the folder under test.
        if (blocked == u"read-only"_s) {
            // Permission bits bind root too once its file-system identity is another user's.
            QVERIFY(QFile::setPermissions(f.home->path(),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther));
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                      QFileDevice::ReadOther |
                                                      QFileDevice::ExeOther));
            // Declared inside this block so that the other identity covers the processing call but
            // not the clean-up and checks after it.
            const test_support::ActingAsOtherUser other;
            if (!other.ok())
                QSKIP("cannot take another user's file-system identity");
            result = f.orchestrator->process_single_file(handed, out, true, organise, std::nullopt,
                                                         original);
        } else {
            // The plain file path is enough here, as no row combines a working copy with a blocked
            // parent.
            result = f.orchestrator->process_single_file(file, out, true, organise, std::nullopt);
        }
        // Write access is given back before the first check, because a failing check returns early
        // and QTemporaryDir could not then empty a read-only folder.
        if (blocked == u"read-only"_s)
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner));

        QVERIFY(!result.success);
        const QString error = q(result.error.value_or(""));
        // The three messages differ on purpose: a blocked parent is named as not being a folder, a
        // read-only output folder gives the system's reason, and a plain rename speaks of moving
        // and names the file's own folder.
        if (blocked == u"under a file"_s)
            QCOMPARE(error, u"Cannot create folder: "_s + out + u": "_s +
                                f.home->filePath(u"plain"_s) + u" is not a folder"_s);
        else if (organise)
            QCOMPARE(error, u"Cannot create folder: "_s + out + u": Permission denied"_s);
        else
            QCOMPARE(error, u"Cannot move to "_s + f.in + u": Permission denied"_s);
        // Nothing was sent: no credit check, no analysis; the file is as it was.
        QCOMPARE(cloud.request_count(CloudEndpoint::QuotaCheck), std::size_t(0));
        // The input is not empty, so an analysis would have left bytes in g_read. Still being
        // empty shows that the provider was never asked.
        QVERIFY(g_read.isEmpty());
        QCOMPARE(f.files_in(f.in), QStringList{u"a.pdf"_s});
        QCOMPARE(test_support::read_file(file), QByteArray("the document"));
    }

    // The settings are read for every file: an edit counts from the next one.
    void settings_edits_count_from_the_next_file() {
        Fixture f;
        // The first file has to succeed under the original settings, so that the later failure can
        // be put down to the edit.
        QVERIFY(f.orchestrator->process_single_file(f.input(u"a.pdf"_s), f.out).success);
        const QString path = f.config->config_path();
        QByteArray settings = test_support::read_file(path);
        // The searched text must match what Fixture writes character by character; replace()
        // changes nothing, and reports nothing, when it finds no match.
        settings.replace("provider = \"enterprise\"", "provider = \"gemini\"");
        settings.replace("processing_mode = \"offline\"", "processing_mode = \"cloud\"");
        QVERIFY(test_support::write_file(path, settings));

        const ProcessingResult second =
            f.orchestrator->process_single_file(f.input(u"b.pdf"_s), f.out);

        QVERIFY(!second.success);
        QCOMPARE(
            q(second.error.value_or("")),
            u"Cloud mode requires a backend client. Please configure your Scrivara API key."_s);
        // A third file shows that the new settings stay in force and the orchestrator keeps
        // answering after a failure.
        QVERIFY(f.orchestrator->process_single_file(f.input(u"c.pdf"_s), f.out).error);
    }

    // A folder: progress after every file, with its index and the number of files processed.
    void directory_reports_progress() {
        Fixture f;
        f.input(u"a.pdf"_s);
        f.input(u"b.pdf"_s);
        f.input(u"c.txt"_s);
        // Lies one level down, so it is counted only if the folder is searched with its
        // subfolders. The .txt file before it must be left out, which makes three of the four
        // files.
        f.input(u"sub/d.png"_s);

        const DirectorySummary summary = f.orchestrator->process_directory(f.in, f.out);

        QCOMPARE(summary.total, 3);
        // Each pair is the file's index from 1 and the fixed total. The skipped .txt file leaves
        // no gap in the numbering.
        QCOMPARE(f.progress, (QList<QPair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
        // The log line shows the bare file name, without "sub/", and the nested file comes last.
        QVERIFY(f.log.contains(u"Processing [3/3]: d.png"_s));
    }
};

QTEST_GUILESS_MAIN(TestProcessingOrchestrator)
#include "test_processing_orchestrator.moc"

/*
 * Drives whole ProcessorThread batches against a fake cloud service, a temporary home folder and a
 * credential store of the tests' own, then compares signals, requests, files and database rows
 * with what the batch should have done. A test writes input files and a config, builds a runner,
 * connects a Recorder to it and calls run(), or starts and stops the batch by hand where the
 * moment of the stop matters. The fake service and the home are new for each test, while the
 * credential store, the message handler and the scripted provider serve the whole run and are
 * reset where they carry state.
 */
#include "api/backend_client.h"
#include "api/keychain.h"
#include "core/storage_manager.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"
#include "gui/processor_thread.h"
#include "llm/base_provider.h"
#include "llm/provider_factory.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

using namespace scrivara;
using namespace scrivara::fakes;
using namespace std::chrono_literals;

namespace {

// Passed to set_time_scale(), which shortens the batch's pauses in proportion. The longest
// schedule test waits 4 x 2 s, 7 x 4 s and 2 x 8 s, 52 s in all, and so finishes in about 2.6 s.
constexpr double kFast = 0.05; // poll pause 100 ms, release wait 25 ms, retry 150 ms
// init() stores this key and runner() gives it to the client, so a batch that looks the key up and
// a batch that is handed a client work with the same one.
const std::string kKey = "scrv_sk_test_key_0001";

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Lower-case hex digest of the content alone, so files with equal bytes share it whatever their
// names. A file that cannot be opened yields an empty text instead of a digest.
std::string sha256_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

int mode_of(const QString& path) {
    struct stat info {};
    // The mask drops the file type bits that stat() keeps in the same field: a regular file with
    // 0100600 gives 0600. The -1 of a failed call cannot equal a masked mode, so a missing file
    // fails the comparison.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0
               ? static_cast<int>(info.st_mode & 07777)
               : -1;
}

// Names of this process's threads as the kernel keeps them (15 characters).
int threads_named(const QString& name) {
    int count = 0;
    // Linux lists one folder per live thread here. A thread that ends during the walk leaves a
    // comm file that no longer opens, and it is then not counted.
    QDirIterator it(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile comm(it.next() + QStringLiteral("/comm"));
        // The kernel ends the name with a newline, which has to go before the comparison.
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

// Collects the runner's signals on the test's thread, in arrival order.
class Recorder final : public QObject {
    Q_OBJECT
public:
    // The kind tells which of the other members were filled in; the rest keep their defaults. An
    // "update" event carries only update, a "progress" event only done and total, and "error",
    // "catalogue" and "log" share text.
    struct Event {
        QString kind; // "update", "progress", "complete", "error", "catalogue", "review", "log"
        FileStatusUpdate update;
        BatchSummary summary;
        QList<RenameProposal> proposals;
        QString text;
        int done = 0;
        int total = 0;
    };

    // The recorder belongs to the thread that creates it, so signals emitted on the batch's own
    // threads are queued and reach these handlers only while the test runs its event loop. A test
    // that blocks in QThread::wait() sees nothing new until it processes events again.
    explicit Recorder(ProcessorThread& runner) {
        connect(&runner, &ProcessorThread::file_status_update, this,
                [this](const FileStatusUpdate& u) { add(QStringLiteral("update")).update = u; });
        connect(&runner, &ProcessorThread::progress_updated, this, [this](int done, int total) {
            Event& e = add(QStringLiteral("progress"));
            e.done = done;
            e.total = total;
        });
        connect(&runner, &ProcessorThread::processing_complete, this,
                [this](const BatchSummary& s) {
                    // The event is stored before ended() is emitted, so whoever wakes on ended()
                    // already finds the summary in the list.
                    add(QStringLiteral("complete")).summary = s;
                    emit ended();
                });
        connect(&runner, &ProcessorThread::error_occurred, this, [this](const QString& text) {
            add(QStringLiteral("error")).text = text;
            // A batch that fails at its start reports an error and no completion, so the error has
            // to release the waiting test as well; otherwise run() would sit out its whole
            // timeout.
            emit ended();
        });
        connect(&runner, &ProcessorThread::catalog_unusable, this,
                [this](const QString& text) { add(QStringLiteral("catalogue")).text = text; });
        connect(&runner, &ProcessorThread::review_required, this,
                [this](const QList<RenameProposal>& p) {
                    add(QStringLiteral("review")).proposals = p;
                });
        connect(&runner, &ProcessorThread::log_message, this,
                [this](const QString& line) { add(QStringLiteral("log")).text = line; });
    }

    // Needs no lock, because the handlers that append and the tests that read share one thread.
    QList<Event> events;

    [[nodiscard]] QList<Event> of(const QString& kind) const {
        QList<Event> selected;
        for (const Event& e : events)
            if (e.kind == kind)
                selected.append(e);
        return selected;
    }
    // An empty path selects the updates of all files. Otherwise the path must match exactly, and
    // for a protected file that is the path of its working copy.
    [[nodiscard]] QList<FileStatusUpdate> updates(const QString& path = {}) const {
        QList<FileStatusUpdate> selected;
        for (const Event& e : of(QStringLiteral("update")))
            if (path.isEmpty() || e.update.path == path)
                selected.append(e.update);
        return selected;
    }
    // Returns a default update while none has arrived, which lets the QTRY macros call it
    // repeatedly from the start of a batch.
    [[nodiscard]] FileStatusUpdate last_update(const QString& path) const {
        const QList<FileStatusUpdate> all = updates(path);
        return all.isEmpty() ? FileStatusUpdate{} : all.last();
    }
    // The -1 values stand for a batch that has not completed. They differ from any real count, so
    // comparing with an expected summary fails instead of passing by chance on zeros.
    [[nodiscard]] BatchSummary summary() const {
        const QList<Event> done = of(QStringLiteral("complete"));
        return done.isEmpty() ? BatchSummary{-1, -1, -1, -1} : done.last().summary;
    }

signals:
    // Emitted for a completion and for an error alike; a test that cares which one it was looks at
    // the recorded events.
    void ended();

private:
    // The reference points into the list and holds only until the next append, so callers fill the
    // event in the same statement or directly after it.
    Event& add(const QString& kind) {
        events.append(Event());
        events.last().kind = kind;
        return events.last();
    }
};

// A provider for the provider loop: answers from a table by file name, counts concurrency.
struct ScriptState {
    // Guards both counters, since the provider loop calls analyze_document() from several threads
    // at once.
    std::mutex mutex;
    int running = 0;
    int peak = 0;
};
// Outlives the single batch, so the peak of one data row would still stand in the next. The
// provider loop test sets it back to zero before it starts.
std::shared_ptr<ScriptState> g_script = std::make_shared<ScriptState>();

// Stands in for a model without any network. The fields it returns depend only on the name of the
// file it is given, which shows whether an original or its working copy was analysed.
class ScriptedProvider final : public BaseLLMProvider {
public:
    explicit ScriptedProvider(const ProviderConfig&) { model_ = "scripted-1"; }
    LLMResponse analyze_document(const QString& file_path, const std::string&) override {
        {
            const std::lock_guard lock(g_script->mutex);
            // The increment comes first so that the call counts itself: with two calls running, a
            // third raises running to 3 and the peak to 3.
            g_script->peak = std::max(g_script->peak, ++g_script->running);
        }
        // Sleeps outside the lock to keep the call open while others enter. Without the pause,
        // calls could finish so fast that the peak stayed below the number of workers; with the
        // lock held, they could never overlap.
        std::this_thread::sleep_for(60ms);
        {
            const std::lock_guard lock(g_script->mutex);
            // Counted down before the scripted failure is thrown, so that a failing file does not
            // leave the counter too high for the calls after it.
            --g_script->running;
        }
        // Everything before the last dot: "doc3.pdf" gives "doc3" and ends up in Receipt_doc3.pdf,
        // while the copy "decrypted_locked.pdf" gives "decrypted_locked".
        const QString name = QFileInfo(file_path).completeBaseName();
        if (name.startsWith(QStringLiteral("bad")))
            throw Error("Scripted failure");
        LLMResponse response;
        response.document_type = "Receipt";
        response.matched_fields = Json::object({{"ref", name.toStdString()}});
        response.provider = "scripted";
        return response;
    }
    bool validate_connection() override { return true; }
    std::string provider_name() const override { return "scripted"; }
    std::string processing_mode() const override { return "enterprise"; }
    std::string describe() const override { return "scripted"; }
};

// The thread is kept by its object name, taken when the message is logged, because a poller thread
// may be gone by the time a test looks at the line.
struct LogLine {
    QString category;
    QString message;
    QString thread;
};
// Messages arrive from the batch's threads while the test reads, so both capture_messages() and
// logged() take this lock.
std::mutex g_log_mutex;
QList<LogLine> g_log;
QtMessageHandler g_previous_handler = nullptr;

// Stores each message and then passes it on, so the usual test output is kept. The lock ends
// before the earlier handler is called: the mutex is not recursive, and a message logged from
// inside that handler would otherwise block on it.
void capture_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        const std::lock_guard lock(g_log_mutex);
        g_log.append({QString::fromLatin1(context.category), message,
                      QThread::currentThread()->objectName()});
    }
    if (g_previous_handler)
        g_previous_handler(type, context, message);
}

// Searches for a part of the message, because the tests know the fixed beginning and not the
// detail that follows. It returns copies, so the lock is not held while a test inspects them.
QList<LogLine> logged(const QString& containing) {
    const std::lock_guard lock(g_log_mutex);
    QList<LogLine> lines;
    for (const LogLine& line : g_log)
        if (line.message.contains(containing))
            lines.append(line);
    return lines;
}

} // namespace

namespace scrivara {
// Readable failures of QCOMPARE on a summary.
char* toString(const BatchSummary& s) {
    // QCOMPARE finds this overload through the namespace of BatchSummary, which is why it sits in
    // scrivara. QTest::toString() allocates the text and QtTest deletes it after printing.
    return QTest::toString(QStringLiteral("{total %1, successful %2, failed %3, skipped %4}")
                               .arg(s.total)
                               .arg(s.successful)
                               .arg(s.failed)
                               .arg(s.skipped));
}
} // namespace scrivara

// QtTest runs the private slots as tests, with init() and cleanup() around each one and around
// each row of a _data slot, so rows never share a home folder or a fake service.
class TestProcessorThread final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void poll_pause_schedule_data();
    void poll_pause_schedule();

    void start_failures_end_the_batch_data();
    void start_failures_end_the_batch();
    void recorded_files_are_skipped_after_the_key_check();

    void cloud_batch_renames_and_records_successes_only();
    void ten_uploads_at_a_time_data();
    void ten_uploads_at_a_time();
    void failed_poll_is_retried_by_the_poller_thread();
    void poll_pauses_grow_and_progress_is_sent_on_change();
    void poll_answer_without_a_task_changes_nothing();
    void task_without_offset_shows_no_percentage();
    void earlier_results_are_applied_without_upload();
    void identical_files_share_an_answer_and_never_replace();
    void force_reprocess_uploads_everything();
    void failed_uploads_count_as_failed();
    void refused_destination_is_never_uploaded();
    void review_without_auto_rename();
    void hostile_answers_stay_inside_their_folders();

    void stop_cancels_every_open_task();
    void stop_returns_while_a_poll_is_in_flight();
    void destroying_a_running_runner_waits_for_it();

    void provider_loop_runs_the_orchestrator_on_a_pool_data();
    void provider_loop_runs_the_orchestrator_on_a_pool();

    void working_copies_stand_in_for_their_originals_data();
    void working_copies_stand_in_for_their_originals();
    void working_copies_go_once_their_file_is_settled();

private:
    // A protected file and its decrypted working copy in the private tmp folder.
    struct Protected {
        // Renaming gives this file its new name, organising leaves it alone, and the database
        // record names it in both cases.
        QString original;
        // This path goes to the runner and comes back in its updates and proposals.
        QString copy;
    };
    Protected make_protected(const QString& name);

    // Writes config.toml from the test defaults with `overrides` ("section.key" to a TOML
    // value; an empty value drops the key) and returns the runner's copy of it.
    AppConfig write_config(const QMap<QString, QString>& overrides = {});
    QString make_file(const QString& name, const QByteArray& content = {}, const QString& dir = {});
    std::unique_ptr<ProcessorThread> runner(const QStringList& files, const AppConfig& config,
                                            bool with_client = true);
    // Starts, waits for the end of the batch and of the thread.
    void run(ProcessorThread& runner, Recorder& recorder, int timeout_ms = 20000);
    [[nodiscard]] std::vector<DocumentRecord> records() const;

    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<FakeCloudService> fake_;
    std::shared_ptr<InMemoryCredentialStore> store_;
    // Both folders are plain paths below home_. init() creates the input folder only; the output
    // folder is just named in the config.
    QString in_dir_;
    QString out_dir_;
};

void TestProcessorThread::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.*.debug=false"));
    // The earlier handler must be saved, because capture_messages() forwards to it and
    // cleanupTestCase() puts it back.
    g_previous_handler = qInstallMessageHandler(capture_messages);
    ProviderFactory::register_provider<ScriptedProvider>("scripted");
    store_ = std::make_shared<InMemoryCredentialStore>();
    // A batch without a client looks its key up by itself, so the replacement store has to be in
    // place before the first batch starts.
    set_credential_store_for_tests(store_);
}

void TestProcessorThread::init() {
    home_ = test_support::temporary_home();
    QVERIFY(home_);
    in_dir_ = home_->filePath(QStringLiteral("in"));
    out_dir_ = home_->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(in_dir_));
    // Opening a file does not create its folder, so this has to exist before the catalogue below
    // and the config of write_config() are written.
    QVERIFY(QDir().mkpath(home_->filePath(QStringLiteral(".scrivara"))));
    QFile catalog(home_->filePath(QStringLiteral(".scrivara/document_types.toml")));
    QVERIFY(catalog.open(QIODevice::WriteOnly));
    // A single entry is enough for a batch to start. Types that are not listed still reach the
    // file name, as the tests that expect Receipt and Statement show.
    catalog.write("[[document_types]]\nname = \"Invoice\"\ndescription = \"Purchase bill\"\n");
    catalog.close();
    // Written anew for each test, because one row of the start failure test removes the key.
    store_->write(kKeychainService, kKeychainAccount, kKey);

    fake_ = std::make_unique<FakeCloudService>();
    // The service starts before any config is written, since write_config() puts its base URL into
    // the file.
    fake_->start();
    // Distinct names per file: the stem becomes the only field.
    fake_->set_default_analysis(Json::parse(R"({"document_type": "Invoice", "document_year": "2024",
        "matched_fields": {"ref": "{stem}"}, "confidence": 0.9})"));
    {
        // Leftover lines of an earlier test would count in logged(), and the retry test expects
        // exactly one warning.
        const std::lock_guard lock(g_log_mutex);
        g_log.clear();
    }
}

void TestProcessorThread::cleanup() {
    fake_.reset(); // ends any held answer, so a poller left running finishes its call
    // A stopped batch may leave its poller thread inside a slow request. Waiting for the count to
    // reach zero keeps that thread from reaching into the next test, where it would spoil the
    // poller counts.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessorThread::live_poller_count(), 0, 20000);
    home_.reset();
}

// Undoes the process-wide replacements of initTestCase(), so nothing refers to this test's store
// or handler afterwards.
void TestProcessorThread::cleanupTestCase() {
    set_credential_store_for_tests(nullptr);
    qInstallMessageHandler(g_previous_handler);
}

// Merges the defaults with the overrides, groups them by section and writes them as TOML. Values
// are taken literally, so an override that is a text must bring its own quotes, as
// "\"enterprise\"" does, while numbers and booleans come bare.
AppConfig TestProcessorThread::write_config(const QMap<QString, QString>& overrides) {
    // Adds quotes and escapes nothing, so the text must not contain a quote or a backslash.
    auto text = [](const QString& value) { return QLatin1Char('"') + value + QLatin1Char('"'); };
    QMap<QString, QString> values = {
        {QStringLiteral("ui.output_dir"), text(out_dir_)},
        {QStringLiteral("processing.auto_rename"), QStringLiteral("true")},
        {QStringLiteral("processing.auto_organize"), QStringLiteral("false")},
        {QStringLiteral("llm.provider"), text(QStringLiteral("gemini"))},
        {QStringLiteral("llm.processing_mode"), text(QStringLiteral("cloud"))},
        {QStringLiteral("llm.timeout_seconds"), QStringLiteral("10")},
        {QStringLiteral("llm.processing_modes.cloud.backend_url"), text(q(fake_->base_url()))},
        {QStringLiteral("naming.templates_file"),
         text(QStringLiteral("~/.scrivara/document_types.toml"))},
    };
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        // An empty value removes a default or leaves out a key that has none. The "absent" row of
        // the provider loop uses this to write a config without batch_size.
        if (it.value().isEmpty())
            values.remove(it.key());
        else
            values[it.key()] = it.value();
    }
    // TOML allows a section header only once per file, so the keys of a section are gathered first
    // and written together below.
    QMap<QString, QStringList> sections;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Only the last dot separates the key: "llm.processing_modes.cloud.backend_url" becomes
        // the section "llm.processing_modes.cloud" with the key "backend_url".
        const qsizetype dot = it.key().lastIndexOf(QLatin1Char('.'));
        sections[it.key().left(dot)].append(it.key().mid(dot + 1) + QStringLiteral(" = ") +
                                            it.value());
    }
    QString document;
    for (auto it = sections.begin(); it != sections.end(); ++it)
        document +=
            QStringLiteral("[%1]\n%2\n\n").arg(it.key(), it.value().join(QLatin1Char('\n')));

    const QString path = home_->filePath(QStringLiteral(".scrivara/config.toml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write config.toml");
    file.write(document.toUtf8());
    // Must come before the parse, which reads the file back from disk and would miss bytes still
    // held in the buffer.
    file.close();
    return toml::parse<toml::preserve_comments, tsl::ordered_map>(
        QFile::encodeName(path).toStdString());
}

QString TestProcessorThread::make_file(const QString& name, const QByteArray& content,
                                       const QString& dir) {
    const QString path = QDir(dir.isEmpty() ? in_dir_ : dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write a test file");
    // The default content includes the name, so two files made without content have different
    // hashes and are not taken for the same document. Tests about identical files pass equal bytes
    // themselves.
    file.write(content.isEmpty() ? ("%PDF-1.4 " + name.toUtf8()) : content);
    return path;
}

std::unique_ptr<ProcessorThread>
TestProcessorThread::runner(const QStringList& files, const AppConfig& config, bool with_client) {
    std::shared_ptr<BackendClient> client;
    // With a client the batch uses it as it is. Without one the batch has to find and check the
    // key itself, which the tests of a batch's start rely on; the provider loop needs no client at
    // all.
    if (with_client)
        client = std::make_shared<BackendClient>(kKey, fake_->base_url(), 10);
    auto made = std::make_unique<ProcessorThread>(files, config, client);
    // Set before the start so that it applies from the first pause. The two tests that stop during
    // a slow poll replace it with 0.1.
    made->set_time_scale(kFast);
    return made;
}

void TestProcessorThread::run(ProcessorThread& runner, Recorder& recorder, int timeout_ms) {
    // The spy is attached before the start; attached later, it could miss the end of a very short
    // batch and wait until the timeout.
    QSignalSpy ended(&recorder, &Recorder::ended);
    runner.start();
    // Waiting on the spy runs the event loop, and that is what delivers the queued signals to the
    // recorder.
    QVERIFY(ended.wait(timeout_ms));
    QVERIFY(runner.wait(10000));
    QCoreApplication::processEvents(); // anything queued behind the end
}

// Opens the database through a StorageManager of its own, so the rows come from the file and not
// from anything the runner holds in memory. Tests call it once the batch has ended.
std::vector<DocumentRecord> TestProcessorThread::records() const {
    return StorageManager(home_->filePath(QStringLiteral(".scrivara/Scrivara.db")))
        .get_all_documents({}, {}, {}, {}, 0);
}

// --- pure decisions ------------------------------------------------------------------------

void TestProcessorThread::poll_pause_schedule_data() {
    // The rows sit on both sides of each step: 3 and 4 polls around the change from 2 s to 4 s, 10
    // and 11 around the change to 8 s. The row with 500 shows that the pause stops growing there.
    QTest::addColumn<int>("highest");
    QTest::addColumn<double>("pause");
    QTest::newRow("before any poll") << 0 << 2.0;
    QTest::newRow("one poll") << 1 << 2.0;
    QTest::newRow("three polls") << 3 << 2.0;
    QTest::newRow("four polls") << 4 << 4.0;
    QTest::newRow("ten polls") << 10 << 4.0;
    QTest::newRow("eleven polls") << 11 << 8.0;
    QTest::newRow("long task") << 500 << 8.0;
}

void TestProcessorThread::poll_pause_schedule() {
    QFETCH(int, highest);
    QFETCH(double, pause);
    // The function returns unscaled seconds; the time scale of a runner plays no part here.
    QCOMPARE(cloud_poll_pause_seconds(highest), pause);
}

// --- start of a batch ----------------------------------------------------------------------

void TestProcessorThread::start_failures_end_the_batch_data() {
    // The message is only the beginning of the expected text, because some rows end in a detail
    // that differs from run to run, such as the reason for a failed connection.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    QTest::newRow("no key stored") << "no-key"
                                   << "No Scrivara API key found. Please configure it in Settings.";
    QTest::newRow("key refused") << "refused"
                                 << "Invalid API key.";
    QTest::newRow("service unreachable") << "unreachable"
                                         << "Backend connection failed: ";
    QTest::newRow("no catalogue") << "no-catalogue"
                                  << "Processing error: Could not load document types definition.";
    QTest::newRow("catalogue entry of the wrong type")
        << "bad-catalogue"
        << "Could not load document types definition from ";
}

// Each row plants one cause of failure and expects the same outcome: one error, no completion and
// the input file left in place.
void TestProcessorThread::start_failures_end_the_batch() {
    QFETCH(QString, setup);
    QFETCH(QString, message);
    const QString file = make_file(QStringLiteral("a.pdf"));
    QMap<QString, QString> overrides;
    if (setup == QStringLiteral("no-catalogue"))
        overrides[QStringLiteral("naming.templates_file")] =
            QStringLiteral("\"~/missing/types.toml\"");
    const AppConfig config = write_config(overrides);
    if (setup == QStringLiteral("no-key"))
        QVERIFY(store_->remove(kKeychainService, kKeychainAccount));
    if (setup == QStringLiteral("refused"))
        fake_->set_response(CloudEndpoint::ValidateKey,
                            FakeResponse::json(401, {{"detail", "bad key"}}));
    // Stopped only after the config was written, which needs the URL of the running service; the
    // batch then calls an address where nothing answers.
    if (setup == QStringLiteral("unreachable"))
        fake_->stop();
    const bool bad_catalogue = setup == QStringLiteral("bad-catalogue");
    // Replaces the valid catalogue of init() with one whose description is a number.
    if (bad_catalogue)
        QVERIFY(test_support::write_file(
            home_->filePath(QStringLiteral(".scrivara/document_types.toml")),
            "[[document_types]]\nname = \"Invoice\"\ndescription = 5\n"));

    // Only the missing catalogue row gets a client, so it reaches the catalogue without a key
    // lookup. The key and connection rows need the batch to do that step itself, and the row with
    // the wrong type goes without a client to prove that no key check is sent before the catalogue
    // is refused.
    auto batch = runner({file}, config, /*with_client=*/setup == QStringLiteral("no-catalogue"));
    Recorder recorder(*batch);
    run(*batch, recorder);

    const auto errors = recorder.of(QStringLiteral("error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().text.startsWith(message), qPrintable(errors.first().text));
    // Refused before any request, the key check included; the window shows it in a box.
    const auto catalogue = recorder.of(QStringLiteral("catalogue"));
    // Only a catalogue that is there but wrong raises catalog_unusable. A missing one is reported
    // through the plain error alone.
    QCOMPARE(catalogue.size(), bad_catalogue ? 1 : 0);
    if (bad_catalogue) {
        QCOMPARE(catalogue.first().text,
                 message + home_->filePath(QStringLiteral(".scrivara/document_types.toml")) +
                     QStringLiteral(": Invalid document type catalogue: document type 1 "
                                    "(\"Invoice\"), key \"description\" must be a text, not a "
                                    "whole number"));
        QCOMPARE(errors.first().text, catalogue.first().text);
        QCOMPARE(fake_->request_count(CloudEndpoint::ValidateKey), std::size_t(0));
    }
    // An error takes the place of the completion, so a listener gets one or the other and never a
    // summary of a batch that did not start.
    QVERIFY(recorder.of(QStringLiteral("complete")).isEmpty());
    QVERIFY(QFile::exists(file));
    if (setup != QStringLiteral("unreachable"))
        QCOMPARE(fake_->request_count(CloudEndpoint::ProcessAsync), std::size_t(0));
}

// Both files are already in the database, so the batch has no work left, yet it must still check
// the key and report a complete result.
void TestProcessorThread::recorded_files_are_skipped_after_the_key_check() {
    const QStringList files = {make_file(QStringLiteral("a.pdf")),
                               make_file(QStringLiteral("b.pdf"))};
    {
        StorageManager storage(home_->filePath(QStringLiteral(".scrivara/Scrivara.db")));
        for (const QString& file : files)
            storage.save_document(file, QStringLiteral("Invoice"), Json::object(),
                                  QStringLiteral("cloud"), QStringLiteral("gemini"), 0.0, file,
                                  1.0);
    }
    auto batch = runner(files, write_config(), /*with_client=*/false);
    Recorder recorder(*batch);
    run(*batch, recorder);

    // One key check although nothing will be uploaded, and no dedup request, since skipped files
    // are taken out before the hashes are sent.
    QCOMPARE(fake_->request_count(CloudEndpoint::ValidateKey), std::size_t(1));
    QCOMPARE(fake_->request_count(CloudEndpoint::CheckFiles), std::size_t(0));
    QCOMPARE(recorder.updates().size(), 2);
    for (const FileStatusUpdate& u : recorder.updates()) {
        QCOMPARE(u.status, file_status::skipped);
        QVERIFY(!u.result);
    }
    const auto progress = recorder.of(QStringLiteral("progress"));
    // The skip pass sends a single progress signal for all files together, 2 of 2, instead of one
    // per skipped file.
    QCOMPARE(progress.size(), 1);
    QCOMPARE(progress.first().done, 2);
    QCOMPARE(progress.first().total, 2);
    // The order is total, successful, failed, skipped. Skipped files count in the total but not as
    // successes.
    QCOMPARE(recorder.summary(), (BatchSummary{2, 0, 0, 2}));
}

// --- cloud batch ---------------------------------------------------------------------------

void TestProcessorThread::cloud_batch_renames_and_records_successes_only() {
    const QStringList files = {
        make_file(QStringLiteral("a.pdf")), make_file(QStringLiteral("b.pdf")),
        make_file(QStringLiteral("c.pdf")), make_file(QStringLiteral("bad.pdf"))};
    fake_->set_default_task_plan({FakeTaskPlan::Outcome::Complete, 3});
    fake_->set_task_plan_for_name("bad.pdf", {FakeTaskPlan::Outcome::Fail, 2, "Unreadable scan"});
    Json hashes = Json::array();
    for (const QString& file : files)
        hashes.push_back(sha256_of(file));
    // A batch size of 1 must have no effect on a cloud batch: the dedup check still carries all
    // four hashes, and one poll still carries all four tasks.
    auto batch = runner(
        files, write_config({{QStringLiteral("processing.batch_size"), QStringLiteral("1")}}));
    Recorder recorder(*batch);
    run(*batch, recorder);

    // One dedup check with every hash in file order.
    const auto checks = fake_->requests(CloudEndpoint::CheckFiles);
    QCOMPARE(checks.size(), std::size_t(1));
    // Comparing the dumped arrays checks the order as well as the content, so hashes sent in
    // another order fail.
    QCOMPARE(q(checks.front().json.at("file_hashes").dump()), q(hashes.dump()));

    // Some poll carried all four open tasks, and no poll asked twice for one id.
    bool all_in_one = false;
    for (const RecordedRequest& poll : fake_->requests(CloudEndpoint::TasksPoll)) {
        QSet<QString> ids;
        for (const Json& id : poll.json.at("task_ids"))
            ids.insert(q(id.get<std::string>()));
        // The set drops repeated ids, so a smaller set than the list means that one poll asked for
        // a task twice.
        QCOMPARE(ids.size(), static_cast<qsizetype>(poll.json.at("task_ids").size()));
        // One such poll is enough. Earlier polls may run before all uploads are through, and later
        // ones carry fewer ids as tasks finish.
        all_in_one = all_in_one || ids.size() == 4;
    }
    QVERIFY(all_in_one);

    QCOMPARE(recorder.summary(), (BatchSummary{4, 3, 1, 0}));
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        const QString path = QDir(in_dir_).filePath(name + QStringLiteral(".pdf"));
        const QString renamed = QStringLiteral("Invoice_%1.pdf").arg(name);
        const QList<FileStatusUpdate> rows = recorder.updates(path);
        // Each file passes through the same steps: uploading, then processing with an empty text
        // once the upload is accepted, and at the end its outcome.
        QCOMPARE(rows.first().progress_text, QStringLiteral("(uploading)"));
        QCOMPARE(rows.at(1).status, file_status::processing);
        QCOMPARE(rows.at(1).progress_text, QString());
        const FileStatusUpdate last = rows.last();
        QCOMPARE(last.status, file_status::success);
        QCOMPARE(last.renamed_to, renamed);
        QVERIFY(last.result && last.result->success && !last.result->from_cache);
        QCOMPARE(last.result->new_path.value_or(QString()), QDir(in_dir_).filePath(renamed));
        QVERIFY(QFile::exists(QDir(in_dir_).filePath(renamed)));
        QVERIFY(!QFile::exists(path));
    }
    const FileStatusUpdate failed = recorder.last_update(files.at(3));
    QCOMPARE(failed.status, file_status::error);
    // A failure reported by the service comes without a result, unlike a refused destination,
    // which carries one with its error text.
    QVERIFY(!failed.result);
    QVERIFY(QFile::exists(files.at(3)));
    QVERIFY(!logged(QStringLiteral("  ✗ bad.pdf failed on backend: Unreadable scan")).isEmpty());

    // Done counts rise by one per outcome after the skip pass.
    QList<int> done;
    for (const auto& e : recorder.of(QStringLiteral("progress")))
        done.append(e.done);
    QCOMPARE(done, (QList<int>{0, 1, 2, 3, 4}));

    const auto rows = records();
    // Three rows for four files, because a cloud batch stores no failures. The provider loop does
    // store them, so its test expects a row for the failed file too.
    QCOMPARE(rows.size(), std::size_t(3));
    for (const DocumentRecord& row : rows) {
        QCOMPARE(q(row.at("processed_by_provider").get<std::string>()), QStringLiteral("cloud"));
        // For cloud work the model column holds the provider named in the config, not a model
        // reported by the service.
        QCOMPARE(q(row.at("processed_by_model").get<std::string>()), QStringLiteral("gemini"));
        QCOMPARE(q(row.at("status").get<std::string>()), QStringLiteral("success"));
    }
}

void TestProcessorThread::ten_uploads_at_a_time_data() {
    QTest::addColumn<QString>("batch_size");
    // One value below ten and one above it, to show that the setting neither lowers nor raises the
    // number of parallel uploads.
    QTest::newRow("batch size 1") << "1";
    QTest::newRow("batch size 40") << "40";
}

void TestProcessorThread::ten_uploads_at_a_time() {
    QFETCH(QString, batch_size);
    QStringList files;
    // More than twice the limit, so places have to be given to waiting files again: at least three
    // rounds, for example 10, 10 and 3.
    for (int i = 0; i < 23; ++i)
        files.append(make_file(QStringLiteral("f%1.pdf").arg(i)));
    // Holds each upload open long enough for ten to overlap; instant answers could leave the peak
    // lower.
    fake_->set_delay(CloudEndpoint::ProcessAsync, 150);
    auto batch =
        runner(files, write_config({{QStringLiteral("processing.batch_size"), batch_size}}));
    Recorder recorder(*batch);
    QSignalSpy ended(&recorder, &Recorder::ended);
    batch->start();
    int most_pollers = 0;
    while (ended.isEmpty() && batch->isRunning()) {
        // The kernel cuts thread names to 15 characters, so "cloud-batch-poller" shows up as
        // "cloud-batch-pol". The wait below both paces the sampling and delivers signals.
        most_pollers = std::max(most_pollers, threads_named(QStringLiteral("cloud-batch-pol")));
        ended.wait(20);
    }
    QVERIFY(batch->wait(10000));
    QCoreApplication::processEvents();

    QCOMPARE(recorder.summary(), (BatchSummary{23, 23, 0, 0}));
    // The peak has to be exactly ten: a lower number means that uploads are held back, a higher
    // one that the limit is broken.
    QCOMPARE(fake_->peak_in_flight(CloudEndpoint::ProcessAsync), 10);
    QCOMPARE(fake_->peak_in_flight(CloudEndpoint::TasksPoll), 1);
    QCOMPARE(most_pollers, 1);
    // The thread list is read again after the batch has ended, so a poller that outlives a normal
    // batch fails the test.
    QCOMPARE(threads_named(QStringLiteral("cloud-batch-pol")), 0);
}

void TestProcessorThread::failed_poll_is_retried_by_the_poller_thread() {
    const QString file = make_file(QStringLiteral("a.pdf"));
    // Applies to one poll only; the next one gets the regular answer of the fake service.
    fake_->queue_response(CloudEndpoint::TasksPoll, FakeResponse::json(500, {{"detail", "busy"}}));
    auto batch = runner({file}, write_config());
    Recorder recorder(*batch);
    run(*batch, recorder);

    QCOMPARE(recorder.summary(), (BatchSummary{1, 1, 0, 0}));
    const auto warnings = logged(QStringLiteral("Batch poll failed, retrying: "));
    QCOMPARE(warnings.size(), 1);
    // This is the full Qt object name, not the shortened name in the kernel's list. It proves that
    // the retry happens on the poller thread and not on one that waits for a file.
    QCOMPARE(warnings.first().thread, QStringLiteral("cloud-batch-poller"));
    const auto polls = fake_->requests(CloudEndpoint::TasksPoll);
    QCOMPARE(polls.size(), std::size_t(2));
    // Measured from the end of the failed answer to the start of the next request, so the time of
    // the request itself does not count as pause.
    const auto gap = polls.at(1).started_at - polls.at(0).finished_at;
    // 3 s times 0.05 is 150 ms; the limit of 140 ms leaves some room for the clock.
    QVERIFY2(gap >= 140ms, "the retry waits its pause (3 s scaled)");
}

void TestProcessorThread::poll_pauses_grow_and_progress_is_sent_on_change() {
    const QString file = make_file(QStringLiteral("long.pdf"));
    // The task never finishes, so polling goes on until the test stops it, while the reported
    // progress grows with each poll.
    fake_->set_default_task_plan({FakeTaskPlan::Outcome::Stay, 1, {}, 25.0});
    auto batch = runner({file}, write_config());
    Recorder recorder(*batch);
    QSignalSpy ended(&recorder, &Recorder::ended);
    batch->start();
    // 14 polls have 13 gaps between them, one for each entry of the expected list below.
    QVERIFY(fake_->wait_for_requests(CloudEndpoint::TasksPoll, 14, 10s));
    batch->stop();
    QVERIFY(ended.wait(5000));
    QVERIFY(batch->wait(5000));
    QCoreApplication::processEvents();

    // Scaled 1:20, the schedule is 2 s four times, 4 s seven times, then 8 s.
    const auto polls = fake_->requests(CloudEndpoint::TasksPoll);
    // Entry i equals cloud_poll_pause_seconds(i): 0 to 3 give 2 s, 4 to 10 give 4 s, and 11 and 12
    // give 8 s. The first pause thus belongs to a count of zero, which makes four short pauses and
    // not three.
    const double expected[] = {2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 8, 8};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const double gap =
            std::chrono::duration<double>(polls.at(i + 1).started_at - polls.at(i).finished_at)
                .count();
        const double want = expected[i] * kFast;
        // The upper bound allows for a slow machine and still ends below the next step: a 2 s
        // pause scales to 0.1 s and may last up to 0.19 s, while the 4 s pause would be 0.2 s.
        QVERIFY2(
            gap >= want * 0.9 && gap < want * 1.6 + 0.03,
            qPrintable(QStringLiteral("pause %1: %2 s, expected %3 s").arg(i).arg(gap).arg(want)));
    }

    QStringList texts;
    for (const FileStatusUpdate& u : recorder.updates(file))
        if (u.progress_text.endsWith(QStringLiteral("%)")))
            texts.append(u.progress_text);
    // Many more polls ran than texts were sent, so an unchanged percentage is not repeated. The
    // last value is 99, because a task that is still running never shows 100.
    QCOMPARE(texts, (QStringList{QStringLiteral("(25%)"), QStringLiteral("(50%)"),
                                 QStringLiteral("(75%)"), QStringLiteral("(99%)")}));
    QCOMPARE(fake_->request_count(CloudEndpoint::TaskDelete), std::size_t(1));
    // A file stopped midway counts in the total only, neither as successful nor as failed or
    // skipped.
    QCOMPARE(recorder.summary(), (BatchSummary{1, 0, 0, 0}));
}

void TestProcessorThread::task_without_offset_shows_no_percentage() {
    const QString file = make_file(QStringLiteral("quiet.pdf"));
    // Every poll answers the task as running, without current_offset.
    fake_->set_handler(CloudEndpoint::TasksPoll, [](const RecordedRequest& request) {
        Json tasks = Json::array();
        for (const Json& id : request.json.value("task_ids", Json::array()))
            tasks.push_back({{"id", id}, {"status", "PROCESSING"}});
        return FakeResponse::json(200, {{"tasks", tasks}});
    });
    auto batch = runner({file}, write_config());
    Recorder recorder(*batch);
    QSignalSpy ended(&recorder, &Recorder::ended);
    batch->start();
    // Three answers give a percentage three chances to appear before the batch is stopped.
    QVERIFY(fake_->wait_for_requests(CloudEndpoint::TasksPoll, 3, 10s));
    batch->stop();
    QVERIFY(ended.wait(5000));
    QVERIFY(batch->wait(5000));
    QCoreApplication::processEvents();

    for (const FileStatusUpdate& u : recorder.updates(file))
        QVERIFY2(!u.progress_text.endsWith(QStringLiteral("%)")), qPrintable(u.progress_text));
}

void TestProcessorThread::poll_answer_without_a_task_changes_nothing() {
    const QString file = make_file(QStringLiteral("a.pdf"));
    // An object without id, then an answer that leaves the task out; then the real answers.
    fake_->queue_response(
        CloudEndpoint::TasksPoll,
        FakeResponse::json(200, {{"tasks", Json::array({{{"status", "COMPLETED"}}})}}));
    fake_->queue_response(CloudEndpoint::TasksPoll,
                          FakeResponse::json(200, {{"tasks", Json::array()}}));
    auto batch = runner({file}, write_config());
    Recorder recorder(*batch);
    run(*batch, recorder);

    // Two queued answers and the regular one that completes the task. Neither odd answer may end
    // the file, nor may it count as an error.
    QCOMPARE(fake_->request_count(CloudEndpoint::TasksPoll), std::size_t(3));
    QCOMPARE(recorder.summary(), (BatchSummary{1, 1, 0, 0}));
    QCOMPARE(recorder.last_update(file).renamed_to, QStringLiteral("Invoice_a.pdf"));
}

// Covers both ways to an earlier result: three files are answered by the dedup check, and the
// fourth is recognised only when it is uploaded.
void TestProcessorThread::earlier_results_are_applied_without_upload() {
    const QString named = make_file(QStringLiteral("named.pdf"));
    const QString anonymous = make_file(QStringLiteral("anon.pdf"));
    const QString started = make_file(QStringLiteral("started.pdf"));
    const QString broken = make_file(QStringLiteral("broken.pdf"));
    // Builds one entry of a dedup answer. Its own document_type is null, so the type has to come
    // from the extracted data, or the name begins with Unknown.
    auto entry = [](const QString& path, Json data, Json first_name) {
        return Json{{"file_hash", sha256_of(path)},
                    {"processed", true},
                    {"extracted_data", std::move(data)},
                    {"document_type", nullptr},
                    {"processed_by_first_name", std::move(first_name)}};
    };
    const Json receipt =
        Json::parse(R"({"document_type": "Receipt", "matched_fields": {"shop": "Kiosk"}})");
    Json results = Json::array();
    results.push_back(entry(named, receipt, "Asha"));
    // Neither a type nor a first name is given, so this file becomes Unknown_7.pdf and its text
    // says "you" instead of a name.
    results.push_back(entry(anonymous, Json::parse(R"({"matched_fields": {"n": "7"}})"), nullptr));
    // A list where a map of fields is expected makes applying the result fail. Only this file may
    // be lost; the other three must go through.
    results.push_back(
        entry(broken, Json::parse(R"({"matched_fields": ["not", "a", "map"]})"), nullptr));
    fake_->queue_response(CloudEndpoint::CheckFiles,
                          FakeResponse::json(200, {{"results", results}}));
    // Not in the dedup answer, but the service recognises it at upload.
    fake_->add_known_file({sha256_of(started), receipt, std::string("Statement"), std::nullopt});

    auto batch = runner({named, anonymous, started, broken}, write_config());
    Recorder recorder(*batch);
    run(*batch, recorder);

    const auto uploads = fake_->requests(CloudEndpoint::ProcessAsync);
    // Only the file missing from the dedup answer is sent. The broken one is not uploaded as a
    // second attempt.
    QCOMPARE(uploads.size(), std::size_t(1));
    QCOMPARE(q(uploads.front().files.at(0).file_name), QStringLiteral("started.pdf"));
    QCOMPARE(fake_->request_count(CloudEndpoint::TaskGet), std::size_t(1));

    struct Want {
        QString path, renamed, text;
    };
    for (const Want& want : {Want{named, QStringLiteral("Receipt_Kiosk.pdf"),
                                  QStringLiteral("Already processed by Asha")},
                             Want{anonymous, QStringLiteral("Unknown_7.pdf"),
                                  QStringLiteral("Already processed by you")},
                             Want{started, QStringLiteral("Statement_Kiosk.pdf"),
                                  QStringLiteral("Already processed by you")}}) {
        const FileStatusUpdate last = recorder.last_update(want.path);
        QCOMPARE(last.status, file_status::success);
        QCOMPARE(last.renamed_to, want.renamed);
        QCOMPARE(last.progress_text, want.text);
        QVERIFY(last.result && last.result->from_cache);
        QVERIFY(QFile::exists(QDir(in_dir_).filePath(want.renamed)));
    }
    const FileStatusUpdate failed = recorder.last_update(broken);
    QCOMPARE(failed.status, file_status::error);
    QCOMPARE(failed.progress_text, QStringLiteral("(dedup error)"));
    QVERIFY(!logged(QStringLiteral("Failed to apply dedup result for broken.pdf: ")).isEmpty());
    // The result that could not be applied counts as failed, so three successes and one failure
    // make up the total of 4.
    QCOMPARE(recorder.summary(), (BatchSummary{4, 3, 1, 0}));
    QCOMPARE(records().size(), std::size_t(3));
}

void TestProcessorThread::identical_files_share_an_answer_and_never_replace() {
    // Equal bytes give equal hashes, so both files receive the same answer and ask for the same
    // new name, which the third file already holds.
    const QString first = make_file(QStringLiteral("scan1.pdf"), "same bytes");
    const QString second = make_file(QStringLiteral("scan2.pdf"), "same bytes");
    const QString occupant = make_file(QStringLiteral("Receipt_Kiosk.pdf"), "already here");
    fake_->add_known_file({sha256_of(first), Json::parse(R"({"document_type": "Receipt",
        "matched_fields": {"shop": "Kiosk"}})"),
                           std::nullopt, std::nullopt});

    auto batch = runner({first, second}, write_config());
    Recorder recorder(*batch);
    run(*batch, recorder);

    const auto checks = fake_->requests(CloudEndpoint::CheckFiles);
    QCOMPARE(checks.size(), std::size_t(1));
    // The hash is sent once per file and not once per content, so the list keeps both equal
    // entries.
    QCOMPARE(checks.front().json.at("file_hashes").size(), std::size_t(2));
    QCOMPARE(fake_->request_count(CloudEndpoint::ProcessAsync), std::size_t(0));
    // Applied one at a time in finishing order: one takes _1, the other _2.
    const QSet<QString> names = {recorder.last_update(first).renamed_to,
                                 recorder.last_update(second).renamed_to};
    QCOMPARE(names, (QSet<QString>{QStringLiteral("Receipt_Kiosk_1.pdf"),
                                   QStringLiteral("Receipt_Kiosk_2.pdf")}));
    QFile kept(occupant);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // Neither rename may overwrite the file that had the name before the batch.
    QCOMPARE(kept.readAll(), QByteArray("already here"));
    QCOMPARE(recorder.summary(), (BatchSummary{2, 2, 0, 0}));
}

void TestProcessorThread::force_reprocess_uploads_everything() {
    const QString file = make_file(QStringLiteral("a.pdf"));
    // The temporary StorageManager is gone at the end of this statement, before the batch opens
    // the database. The file is now recorded locally and, one line further, known to the service,
    // so the batch has both shortcuts at hand and must take neither.
    StorageManager(home_->filePath(QStringLiteral(".scrivara/Scrivara.db")))
        .save_document(file, QStringLiteral("Invoice"), Json::object(), QStringLiteral("cloud"),
                       QStringLiteral("gemini"), 0.0, file, 1.0);
    fake_->add_known_file({sha256_of(file), Json(), std::nullopt, std::nullopt});
    auto batch = runner({file}, write_config({{QStringLiteral("processing.force_reprocess"),
                                               QStringLiteral("true")}}));
    Recorder recorder(*batch);
    run(*batch, recorder);

    QCOMPARE(fake_->request_count(CloudEndpoint::CheckFiles), std::size_t(0));
    const auto uploads = fake_->requests(CloudEndpoint::ProcessAsync);
    QCOMPARE(uploads.size(), std::size_t(1));
    // The flag has to travel with the upload; otherwise the service would answer from its earlier
    // result although the local checks were passed over.
    QCOMPARE(q(uploads.front().field("force_reprocess").value_or("")), QStringLiteral("true"));
    QCOMPARE(recorder.summary(), (BatchSummary{1, 1, 0, 0}));
    QVERIFY(
        !recorder.last_update(QDir(in_dir_).filePath(QStringLiteral("a.pdf"))).result->from_cache);
}

void TestProcessorThread::failed_uploads_count_as_failed() {
    const QStringList files = {make_file(QStringLiteral("a.pdf")),
                               make_file(QStringLiteral("b.pdf")),
                               make_file(QStringLiteral("c.pdf"))};
    fake_->set_credits(1); // the second and third uploads are refused with 402
    auto batch = runner(files, write_config());
    Recorder recorder(*batch);
    run(*batch, recorder);

    QCOMPARE(recorder.summary(), (BatchSummary{3, 1, 2, 0}));
    // The uploads run side by side, so which file gets the single credit is open. The test counts
    // the failures instead of naming them.
    int errors = 0;
    for (const QString& file : files) {
        const FileStatusUpdate last = recorder.last_update(file);
        if (last.status == file_status::error) {
            ++errors;
            QVERIFY(!last.result);
            QCOMPARE(last.progress_text, QString());
            QVERIFY(QFile::exists(file));
        }
    }
    QCOMPARE(errors, 2);
    QCOMPARE(records().size(), std::size_t(1));
}

void TestProcessorThread::refused_destination_is_never_uploaded() {
    const QString file = make_file(QStringLiteral("a.pdf"));
    const QString plain = home_->filePath(QStringLiteral("plain"));
    QVERIFY(test_support::write_file(plain, "a file, not a folder"));
    auto batch = runner(
        {file}, write_config({{QStringLiteral("processing.auto_organize"), QStringLiteral("true")},
                              {QStringLiteral("processing.organize_base_dir"),
                               QStringLiteral("\"%1/tree\"").arg(plain)}}));
    Recorder recorder(*batch);
    run(*batch, recorder);

    QCOMPARE(recorder.summary(), (BatchSummary{1, 0, 1, 0}));
    const FileStatusUpdate last = recorder.last_update(file);
    QCOMPARE(last.status, file_status::error);
    QVERIFY(last.result);
    // The message names the folder that was wanted and the part of its path that stands in the
    // way.
    QCOMPARE(QString::fromStdString(last.result->error.value_or("")),
             QStringLiteral("Cannot create folder: %1/tree: %1 is not a folder").arg(plain));
    // The destination is tried before the upload, so no document is sent, and no credit spent, for
    // a file that could not be filed.
    QCOMPARE(fake_->request_count(CloudEndpoint::ProcessAsync), std::size_t(0));
    QVERIFY(QFile::exists(file));
}

void TestProcessorThread::review_without_auto_rename() {
    const QString a = make_file(QStringLiteral("a.pdf"));
    // The upper-case extension has to survive in the proposal, Invoice_b.PDF.
    const QString b = make_file(QStringLiteral("b.PDF"));
    // Takes the name that a.pdf would get, so the proposal has to move on to Invoice_a_1.pdf
    // although nothing is renamed yet.
    make_file(QStringLiteral("Invoice_a.pdf"), "taken");
    auto batch =
        runner({a, b},
               write_config({{QStringLiteral("processing.auto_rename"), QStringLiteral("false")}}));
    Recorder recorder(*batch);
    run(*batch, recorder);

    const auto& events = recorder.events;
    QCOMPARE(events.last().kind, QStringLiteral("complete"));
    // The review comes directly before the completion, so a listener that reacts to the end
    // already holds the proposals.
    QCOMPARE(events.at(events.size() - 2).kind, QStringLiteral("review"));
    QList<RenameProposal> proposals = events.at(events.size() - 2).proposals;
    // Files finish in no fixed order, so the list is sorted by path before it is compared.
    std::sort(
        proposals.begin(), proposals.end(),
        [](const RenameProposal& x, const RenameProposal& y) { return x.file_path < y.file_path; });
    QCOMPARE(proposals, (QList<RenameProposal>{
                            {a, QStringLiteral("a.pdf"), QStringLiteral("Invoice_a_1.pdf")},
                            {b, QStringLiteral("b.PDF"), QStringLiteral("Invoice_b.PDF")}}));
    QVERIFY(QFile::exists(a));
    QVERIFY(QFile::exists(b));
    QVERIFY(!recorder.last_update(a).result->new_path);
    // The database stays empty as long as no rename is carried out, although both files count as
    // successful in the summary.
    QCOMPARE(records().size(), std::size_t(0));
    QCOMPARE(recorder.summary(), (BatchSummary{2, 2, 0, 0}));
}

void TestProcessorThread::hostile_answers_stay_inside_their_folders() {
    const QString plain = make_file(QStringLiteral("plain.pdf"));
    const QString filed = make_file(QStringLiteral("filed.pdf"));
    // Path separators and parent steps, in both slash styles, in each value that can become part
    // of a file or folder name.
    const Json hostile = Json::parse(R"({"document_type": "../../../outside",
        "document_year": "../..", "matched_fields": {"a": "../../x/y", "b": "..\\..\\z", "c": "/etc/passwd"}})");
    fake_->set_analysis_for_name("plain.pdf", hostile);
    fake_->set_analysis_for_name("filed.pdf", hostile);
    const QString organised = home_->filePath(QStringLiteral("tree"));

    auto rename = runner({plain}, write_config());
    Recorder renamed(*rename);
    run(*rename, renamed);
    auto organise = runner(
        {filed}, write_config({{QStringLiteral("processing.auto_organize"), QStringLiteral("true")},
                               {QStringLiteral("processing.organize_base_dir"),
                                QStringLiteral("\"%1\"").arg(organised)}}));
    Recorder organised_rec(*organise);
    run(*organise, organised_rec);

    const QString renamed_path = renamed.last_update(plain).result->new_path.value_or(QString());
    QCOMPARE(QFileInfo(renamed_path).absolutePath(), QFileInfo(in_dir_).absoluteFilePath());
    const QString copied = organised_rec.last_update(filed).result->new_path.value_or(QString());
    // The slash at the end matters: without it a neighbouring folder such as "tree2" would match
    // as well.
    QVERIFY2(QFileInfo(copied).absoluteFilePath().startsWith(organised + QLatin1Char('/')),
             qPrintable(copied));
    QVERIFY(QFile::exists(copied));
    QVERIFY(QFile::exists(filed)); // organising copies
    // Nothing landed anywhere but the two folders.
    QDirIterator all(home_->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (all.hasNext()) {
        const QString path = all.next();
        QVERIFY2(path.startsWith(in_dir_) || path.startsWith(organised) ||
                     path.startsWith(home_->filePath(QStringLiteral(".scrivara"))),
                 qPrintable(path));
    }
}

// --- stop ----------------------------------------------------------------------------------

void TestProcessorThread::stop_cancels_every_open_task() {
    const QStringList files = {
        make_file(QStringLiteral("a.pdf")), make_file(QStringLiteral("b.pdf")),
        make_file(QStringLiteral("c.pdf")), make_file(QStringLiteral("quick.pdf"))};
    // Three tasks stay open for good while quick.pdf completes, so the stop meets a batch with
    // finished and unfinished files.
    fake_->set_default_task_plan({FakeTaskPlan::Outcome::Stay, 1, {}, 10.0});
    fake_->set_task_plan_for_name("quick.pdf", {FakeTaskPlan::Outcome::Complete, 1});
    auto batch = runner(files, write_config());
    Recorder recorder(*batch);
    QSignalSpy ended(&recorder, &Recorder::ended);
    batch->start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.last_update(files.at(3)).status == file_status::success,
                             10000);
    QVERIFY(fake_->wait_for_requests(CloudEndpoint::TasksPoll, 3, 10s));
    // Taken before the stop, because cancelling may change the state of the tasks and the open
    // ones could no longer be told apart.
    const std::set<std::string> open = [&] {
        std::set<std::string> ids;
        for (const std::string& id : fake_->task_ids())
            if (fake_->task(id)->status == "PROCESSING")
                ids.insert(id);
        return ids;
    }();
    QCOMPARE(open.size(), std::size_t(3));

    QElapsedTimer timer;
    timer.start();
    batch->stop();
    // Blocks the test's thread, so signals sent meanwhile stay queued until the QTRY check below
    // runs the event loop.
    QVERIFY(batch->wait(5000));
    QVERIFY2(timer.elapsed() < 2000, "waiters notice the stop within their release wait");
    QTRY_VERIFY(!ended.isEmpty());
    QCoreApplication::processEvents();

    std::set<std::string> cancelled;
    for (const RecordedRequest& r : fake_->requests(CloudEndpoint::TaskDelete))
        cancelled.insert(r.task_id);
    // Equal sets mean that each open task was deleted and the finished one was left alone.
    QCOMPARE(cancelled, open);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(recorder.last_update(files.at(i)).status, file_status::processing);
    QCOMPARE(recorder.summary(), (BatchSummary{4, 1, 0, 0}));
    QCOMPARE(recorder.of(QStringLiteral("complete")).size(), 1);
    QVERIFY(recorder.of(QStringLiteral("error")).isEmpty());
    QCOMPARE(recorder.events.last().kind, QStringLiteral("complete"));
}

void TestProcessorThread::stop_returns_while_a_poll_is_in_flight() {
    const QString file = make_file(QStringLiteral("a.pdf"));
    // Holds the poll far longer than the stop may take, so a stop that waited for the answer would
    // be noticed.
    fake_->set_delay(CloudEndpoint::TasksPoll, 4000);
    auto batch = runner({file}, write_config());
    batch->set_time_scale(0.1); // the poller is awaited 0.5 s at most
    Recorder recorder(*batch);
    QSignalSpy ended(&recorder, &Recorder::ended);
    batch->start();
    QTRY_VERIFY_WITH_TIMEOUT(fake_->in_flight() > 0 && ProcessorThread::live_poller_count() == 1,
                             5000);
    // Gives the batch a moment to settle, with its poll under way, before the stop.
    QTest::qWait(100);

    QElapsedTimer timer;
    timer.start();
    batch->stop();
    QVERIFY(batch->wait(5000));
    // The answer still needs nearly 4 s at this point, so returning within 1.5 s shows that the
    // poller was left behind and not waited for.
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    QTRY_VERIFY(!ended.isEmpty());
    QCOMPARE(recorder.summary(), (BatchSummary{1, 0, 0, 0}));
    // The open task is cancelled even though the poll that asks for it has not returned.
    QCOMPARE(fake_->request_count(CloudEndpoint::TaskDelete), std::size_t(1));
    QCOMPARE(ProcessorThread::live_poller_count(), 1); // still inside its call; ends on its own
}

void TestProcessorThread::destroying_a_running_runner_waits_for_it() {
    const QString file = make_file(QStringLiteral("a.pdf"));
    fake_->set_delay(CloudEndpoint::TasksPoll, 3000);
    auto batch = runner({file}, write_config());
    batch->set_time_scale(0.1);
    batch->start();
    QTRY_VERIFY_WITH_TIMEOUT(fake_->in_flight() > 0 && ProcessorThread::live_poller_count() == 1,
                             5000);
    QElapsedTimer timer;
    timer.start();
    batch.reset(); // a running QThread destroyed would abort the process
    // Below the 3 s delay of the poll, so the destructor stops the batch and waits for the
    // runner's own thread, not for the answer.
    QVERIFY(timer.elapsed() < 2000);
}

// --- provider loop -------------------------------------------------------------------------

void TestProcessorThread::provider_loop_runs_the_orchestrator_on_a_pool_data() {
    // An empty batch size leaves the key out of the config. Both that and zero must fall back to
    // one worker instead of a pool without threads.
    QTest::addColumn<QString>("batch_size");
    QTest::addColumn<int>("workers");
    QTest::newRow("three workers") << "3" << 3;
    QTest::newRow("absent") << "" << 1;
    QTest::newRow("zero") << "0" << 1;
}

void TestProcessorThread::provider_loop_runs_the_orchestrator_on_a_pool() {
    QFETCH(QString, batch_size);
    QFETCH(int, workers);
    // The config names this variable and does not hold the key itself, so it must be set before
    // the batch starts.
    qputenv("SCRIVARA_TEST_ENTERPRISE_KEY", "secret");
    QStringList files;
    for (int i = 0; i < 6; ++i)
        files.append(make_file(QStringLiteral("doc%1.pdf").arg(i)));
    files.append(make_file(QStringLiteral("bad.pdf")));
    {
        const std::lock_guard lock(g_script->mutex);
        g_script->peak = 0;
    }
    const AppConfig config =
        write_config({{QStringLiteral("processing.batch_size"), batch_size},
                      {QStringLiteral("llm.processing_mode"), QStringLiteral("\"enterprise\"")},
                      {QStringLiteral("llm.provider"), QStringLiteral("\"scripted\"")},
                      {QStringLiteral("llm.processing_modes.enterprise.api_key_env"),
                       QStringLiteral("\"SCRIVARA_TEST_ENTERPRISE_KEY\"")}});
    auto batch = runner(files, config, /*with_client=*/false);
    Recorder recorder(*batch);
    run(*batch, recorder);

    QCOMPARE(recorder.summary(), (BatchSummary{7, 6, 1, 0}));
    // Exact on purpose. Seven files that each take 60 ms keep three workers busy together, and a
    // single worker never lets two calls overlap.
    QCOMPARE(g_script->peak, workers);
    // Counts all endpoints, so not even a key check goes to the cloud service in this mode.
    QCOMPARE(fake_->request_count(), std::size_t(0));
    for (int i = 0; i < 6; ++i) {
        const QList<FileStatusUpdate> rows = recorder.updates(files.at(i));
        QCOMPARE(rows.first().status, file_status::processing);
        QCOMPARE(rows.last().renamed_to, QStringLiteral("Receipt_doc%1.pdf").arg(i));
    }
    const FileStatusUpdate failed = recorder.last_update(files.last());
    QCOMPARE(failed.status, file_status::error);
    QVERIFY(failed.result && failed.result->error.value_or("") == "Scripted failure");
    QVERIFY(!recorder.of(QStringLiteral("log")).isEmpty());
    // The orchestrator records failures too in this loop.
    QCOMPARE(records().size(), std::size_t(7));
}

// --- decrypted working copies ----------------------------------------------------------

TestProcessorThread::Protected TestProcessorThread::make_protected(const QString& name) {
    const QString tmp = home_->filePath(QStringLiteral(".scrivara/tmp"));
    QDir().mkpath(tmp);
    // Access for the owner alone, 0700, and 0600 for the copy below. A later test checks that both
    // modes still hold while a batch runs.
    QFile::setPermissions(tmp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Protected p;
    // The original and its copy get different bytes, so a test can tell from the content which of
    // them was moved or copied.
    p.original = make_file(name, "ENCRYPTED " + name.toUtf8());
    p.copy = make_file(QStringLiteral("decrypted_") + name, "%PDF-1.4 plain " + name.toUtf8(), tmp);
    QFile::setPermissions(p.copy, QFile::ReadOwner | QFile::WriteOwner);
    return p;
}

void TestProcessorThread::working_copies_stand_in_for_their_originals_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("organise");
    QTest::addColumn<QString>("new_name");
    // The cloud answer has no fields, so the name falls back on the file's own stem.
    QTest::newRow("cloud, renaming") << "cloud" << false << "Invoice_locked.pdf";
    QTest::newRow("cloud, organising") << "cloud" << true << "Invoice_locked.pdf";
    // The scripted model reads its field from the file it was given: the copy.
    QTest::newRow("enterprise, renaming") << "enterprise" << false << "Receipt_decrypted_locked.pdf";
    QTest::newRow("enterprise, organising") << "enterprise" << true
                                            << "Receipt_decrypted_locked.pdf";
}

// The copy is analysed; renaming gives the original its new name in its own folder, organising
// copies the decrypted copy into the tree; the record names the original either way.
void TestProcessorThread::working_copies_stand_in_for_their_originals() {
    QFETCH(QString, mode);
    QFETCH(bool, organise);
    QFETCH(QString, new_name);
    qputenv("SCRIVARA_TEST_ENTERPRISE_KEY", "secret");
    fake_->set_default_analysis(
        Json::parse(R"({"document_type": "Invoice", "document_year": "2024", "matched_fields": {}})"));
    const Protected locked = make_protected(QStringLiteral("locked.pdf"));
    const QByteArray original_bytes = test_support::read_file(locked.original);
    const QByteArray copy_bytes = test_support::read_file(locked.copy);
    const QString tree = home_->filePath(QStringLiteral("tree"));
    QMap<QString, QString> settings{
        {QStringLiteral("processing.auto_organize"),
         organise ? QStringLiteral("true") : QStringLiteral("false")},
        {QStringLiteral("processing.organize_base_dir"), QStringLiteral("\"%1\"").arg(tree)}};
    if (mode == QLatin1String("enterprise"))
        settings.insert({{QStringLiteral("llm.processing_mode"), QStringLiteral("\"enterprise\"")},
                         {QStringLiteral("llm.provider"), QStringLiteral("\"scripted\"")},
                         {QStringLiteral("llm.processing_modes.enterprise.api_key_env"),
                          QStringLiteral("\"SCRIVARA_TEST_ENTERPRISE_KEY\"")}});
    // The runner is given the copy, not the original. A client is built for the cloud rows only,
    // since the enterprise rows use the scripted provider.
    auto batch = runner({locked.copy}, write_config(settings), mode == QLatin1String("cloud"));
    // Maps each copy to its original. It is set before the start, because the batch needs the
    // original as soon as it settles a file.
    batch->set_working_copies({{locked.copy, locked.original}});
    Recorder recorder(*batch);
    run(*batch, recorder);

    QCOMPARE(recorder.summary(), (BatchSummary{1, 1, 0, 0}));
    const FileStatusUpdate done = recorder.last_update(locked.copy);
    QCOMPARE(done.renamed_to, new_name);
    QVERIFY(done.result && done.result->new_path);
    const QString placed = *done.result->new_path;
    QCOMPARE(QFileInfo(placed).fileName(), new_name);
    if (organise) {
        QVERIFY2(placed.startsWith(tree + QLatin1Char('/')), qPrintable(placed));
        // The tree receives the readable content, while the protected original stays where it is,
        // byte for byte.
        QCOMPARE(test_support::read_file(placed), copy_bytes);
        QCOMPARE(test_support::read_file(locked.original), original_bytes);
    } else {
        QCOMPARE(placed, QDir(in_dir_).filePath(new_name));
        // Here the protected bytes move to the new name. The copy lends only its content to the
        // analysis and never takes the place of the original.
        QCOMPARE(test_support::read_file(placed), original_bytes);
        QVERIFY(!QFile::exists(locked.original));
    }
    // Whichever way the file was filed, the decrypted copy must not remain afterwards.
    QVERIFY(!QFile::exists(locked.copy));
    if (mode == QLatin1String("cloud")) {
        const std::vector<RecordedRequest> uploads = fake_->requests(CloudEndpoint::ProcessAsync);
        QCOMPARE(uploads.size(), std::size_t(1));
        QCOMPARE(uploads.front().files.at(0).file_name, std::string("decrypted_locked.pdf"));
    }
    const std::vector<DocumentRecord> rows = records();
    QCOMPARE(rows.size(), std::size_t(1));
    // The record has to name the original, because the copy is already deleted and its path would
    // lead nowhere.
    QCOMPARE(q(rows.front().at("original_path").get<std::string>()), locked.original);
    QCOMPARE(q(rows.front().at("original_filename").get<std::string>()),
             QStringLiteral("locked.pdf"));
    QCOMPARE(q(rows.front().at("renamed_path").get<std::string>()), placed);
}

// Success and failure remove their copies at once, a stopped file's goes with the batch, a
// skipped file's as it is skipped, and a proposal's stays for the review.
void TestProcessorThread::working_copies_go_once_their_file_is_settled() {
    const Protected done = make_protected(QStringLiteral("done.pdf"));
    const Protected failing = make_protected(QStringLiteral("failing.pdf"));
    const Protected waiting = make_protected(QStringLiteral("waiting.pdf"));
    // The service sees the name that was uploaded, which is the copy's, so the plans need the
    // "decrypted_" prefix to match.
    fake_->set_task_plan_for_name("decrypted_failing.pdf", {FakeTaskPlan::Outcome::Fail, 1});
    fake_->set_task_plan_for_name("decrypted_waiting.pdf", {FakeTaskPlan::Outcome::Stay, 1});
    const QHash<QString, QString> copies{{done.copy, done.original},
                                         {failing.copy, failing.original},
                                         {waiting.copy, waiting.original}};
    auto batch = runner({done.copy, failing.copy, waiting.copy}, write_config());
    batch->set_working_copies(copies);
    Recorder recorder(*batch);
    QSignalSpy ended(&recorder, &Recorder::ended);
    batch->start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.last_update(done.copy).status == file_status::success &&
                                 recorder.last_update(failing.copy).status == file_status::error,
                             20000);
    // A wait of its own, because the status update may arrive before the copy is removed.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(done.copy) && !QFile::exists(failing.copy), 5000);
    // The third file keeps the batch running, which proves that the two copies went with their own
    // files and not in a clean-up at the end.
    QVERIFY(batch->isRunning());
    QVERIFY(QFile::exists(waiting.copy));
    QCOMPARE(mode_of(waiting.copy), 0600);
    QCOMPARE(mode_of(QFileInfo(waiting.copy).absolutePath()), 0700);
    batch->stop();
    QVERIFY(ended.wait(20000));
    QVERIFY(batch->wait(10000));
    QVERIFY(!QFile::exists(waiting.copy));

    // The original is recorded under its own content: a fresh copy of it is skipped.
    const QString renamed = *recorder.last_update(done.copy).result->new_path;
    // The new copy has other bytes than the first one, so a skip can only come from recognising
    // the original it belongs to.
    const Protected again{renamed, make_file(QStringLiteral("decrypted_again.pdf"), "%PDF-1.4 new",
                                             QFileInfo(done.copy).absolutePath())};
    auto second = runner({again.copy}, write_config());
    second->set_working_copies({{again.copy, again.original}});
    Recorder skipped(*second);
    run(*second, skipped);
    QCOMPARE(skipped.summary(), (BatchSummary{1, 0, 0, 1}));
    QVERIFY(!QFile::exists(again.copy));

    // Without auto-rename the proposal names the original, and its copy waits for the review.
    const Protected reviewed = make_protected(QStringLiteral("reviewed.pdf"));
    auto third = runner({reviewed.copy},
                        write_config({{QStringLiteral("processing.auto_rename"), QStringLiteral("false")}}));
    third->set_working_copies({{reviewed.copy, reviewed.original}});
    Recorder review(*third);
    run(*third, review);
    const QList<Recorder::Event> proposals = review.of(QStringLiteral("review"));
    QCOMPARE(proposals.size(), 1);
    // The proposal is keyed by the copy, as the updates are, but shows the user the name of the
    // original.
    QCOMPARE(proposals.first().proposals.first().file_path, reviewed.copy);
    QCOMPARE(proposals.first().proposals.first().current_name, QStringLiteral("reviewed.pdf"));
    QVERIFY(QFile::exists(reviewed.copy));
    QVERIFY(QFile::exists(reviewed.original));
}

// Supplies main() with a QCoreApplication, whose event loop the queued signals need, and no
// display. The moc output is included below because the Q_OBJECT classes are defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestProcessorThread)
#include "test_processor_thread.moc"

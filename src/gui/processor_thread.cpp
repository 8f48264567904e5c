/*
 * Runs one batch of documents on a QThread: it skips files already recorded, sends the rest
 * through a worker pool and reports each outcome by signal. In cloud mode the pool's workers
 * upload files and then sleep on a shared board, while a single poller thread asks the service
 * about the waiting tasks and releases the workers; in any other mode the workers call the
 * orchestrator directly. Workers do the slow part and hand a FileOutcome back, and only the runner
 * thread changes the counts and proposals. A shared atomic flag carries the stop request, which
 * the loops check between steps. Decrypted working copies are deleted as their files are settled
 * and swept again at the end, except those whose rename proposal awaits review.
 */
#include "gui/processor_thread.h"

#include "api/backend_client.h"
#include "api/keychain.h"
#include "core/document_catalog.h"
#include "core/storage_manager.h"
#include "llm/base_provider.h"
#include "utils/errors.h"
#include "utils/filename_builder.h"
#include "utils/paths.h"
#include "utils/platform.h"
#include "utils/supported_extensions.h"
#include "utils/worker_pool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace scrivara {

Q_LOGGING_CATEGORY(lcProcessor, "scrivara.gui.processor_thread")

namespace {

using Seconds = std::chrono::duration<double>;

// How long a waiting worker sleeps before it looks at the stop flag again. stop() only stores the
// flag and wakes nobody, so this bounds a worker's delay in noticing a stop.
constexpr double kReleaseWaitSeconds = 0.5;
constexpr double kIdlePollerWaitSeconds = 0.5;
constexpr double kPollRetrySeconds = 3.0;
// The longest the runner waits for the poller at the end of a batch; past it the thread is
// detached.
constexpr double kPollerJoinSeconds = 5.0;
// Files are hashed in pieces of this size, so a large document is never held in memory whole.
constexpr qint64 kHashChunkBytes = 65536;

// Process-wide count, raised before a poller thread starts and lowered as it ends, so a detached
// poller still counts until its last call returns.
std::atomic<int> g_live_pollers{0};

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The argument must be an unsigned char: toupper is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Compares without regard to case. These two words are the only ones that release a waiting
// worker; any other status keeps its task on the poll list.
bool is_final_status(const std::string& status) {
    const std::string word = upper(status);
    return word == "COMPLETED" || word == "FAILED";
}

// Turns a wait in seconds into a duration after applying the batch's time factor: 3.0 s at a scale
// of 0.01 becomes 30 ms.
std::chrono::nanoseconds scaled(double seconds, double scale) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds * scale));
}

QString file_name_of(const QString& path) {
    return QFileInfo(path).fileName();
}

// A flag that wakes every one of its waiters at once when it is set.
class Event {
public:
    void set() {
        {
            // The flag changes under the mutex, so a waiter cannot test it, miss the change and
            // then sleep through the notification.
            const std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] bool is_set() const {
        const std::lock_guard lock(mutex_);
        return set_;
    }
    // True when the flag is set, at once or within the wait.
    bool wait_for(std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(mutex_);
        // The predicate covers a flag set before the wait began as well as spurious wake-ups, so a
        // late caller returns at once with true.
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

// The poller's tables, guarded by the poll lock. Taken by the poller and the waiters only,
// and never held together with another lock or across a network call or an emit.
struct PollBoard {
    // Also guards the bool behind each release flag, which the poller writes and a worker reads.
    std::mutex mutex;                // the poll lock
    std::condition_variable changed; // a poll answer arrived
    // Release flags of the workers that wait for each task.
    std::map<std::string, std::vector<std::shared_ptr<bool>>> waiting;
    // The last answer for each task. Entries stay for the whole batch, since a released worker
    // reads its final status from here after its waiting entry is gone.
    std::map<std::string, CloudTaskStatus> latest;
    // Answers received per task, finished ones included; the highest of them sets the pause
    // between polls.
    std::map<std::string, int> poll_counts;
};

// Everything a poller touches. Shared, so a poller left running past its bound never
// reaches into a finished batch.
struct PollerState {
    std::shared_ptr<BackendClient> client;
    // The user's stop request, shared with the runner. It differs from stop_signal, which is set
    // at the end of every cloud batch, stopped or not, and can interrupt a sleep.
    std::shared_ptr<std::atomic<bool>> stop_flag;
    double time_scale = 1.0;
    PollBoard board;
    Event stop_signal; // from the runner once the pool has ended
    Event ended;       // set by the poller as it leaves
};

void poller_body(const std::shared_ptr<PollerState>& state) {
    // The kernel keeps 15 characters of a thread name; Qt's object name keeps it whole.
    platform::set_current_thread_name(ProcessorThread::kPollerThreadName);
    QThread::currentThread()->setObjectName(
        QString::fromLatin1(ProcessorThread::kPollerThreadName));
    PollBoard& board = state->board;
    while (!state->stop_signal.is_set()) {
        // The ids are copied under the lock and the lock is dropped before the request, so workers
        // can register or leave while the network call runs.
        std::vector<std::string> ids;
        int highest = 0;
        {
            const std::lock_guard lock(board.mutex);
            for (const auto& [id, waiters] : board.waiting)
                ids.push_back(id);
            for (const auto& [id, count] : board.poll_counts)
                highest = std::max(highest, count);
        }
        // Nobody is waiting yet, or all current tasks are finished: sleep briefly rather than send
        // an empty request. A new task is picked up on the next round.
        if (ids.empty()) {
            state->stop_signal.wait_for(scaled(kIdlePollerWaitSeconds, state->time_scale));
            continue;
        }
        std::vector<CloudTaskStatus> tasks;
        try {
            tasks = state->client->poll_tasks_batch(ids);
        } catch (const std::exception& e) {
            qCWarning(lcProcessor).noquote() << "Batch poll failed, retrying:" << e.what();
            // A failed poll releases no one; the tasks stay on the list and are asked for again.
            // Waiting on the signal rather than sleeping lets the end of the batch cut the pause
            // short.
            state->stop_signal.wait_for(scaled(kPollRetrySeconds, state->time_scale));
            continue;
        }
        {
            const std::lock_guard lock(board.mutex);
            for (CloudTaskStatus& task : tasks) {
                if (task.id.empty())
                    continue;
                // The id is copied and the status judged before the task is moved into the table,
                // because the moved-from task can no longer be read for them.
                const std::string id = task.id;
                const bool final_status = is_final_status(task.status);
                // Stored before any flag is raised, within the same lock. wait_for_task relies on
                // this order: a released worker is sure to find its final answer here.
                board.latest[id] = std::move(task);
                ++board.poll_counts[id];
                if (final_status) {
                    // Several workers can wait for the same id, so all their flags are raised
                    // together. Erasing the entry also takes the task off the next poll.
                    if (const auto it = board.waiting.find(id); it != board.waiting.end()) {
                        for (const std::shared_ptr<bool>& released : it->second)
                            *released = true;
                        board.waiting.erase(it);
                    }
                }
            }
        }
        // Wakes all waiting workers, not just released ones, since those still running may have
        // new progress to show.
        board.changed.notify_all();
        // After a stop no further request is sent. Workers see the same flag themselves and leave
        // without a release.
        if (state->stop_flag->load())
            break;
        // The highest count was read before this round's answers were added. For a single task it
        // is 0, 1, 2, 3 in the first four rounds, which pause 2 s each, and 4 in the fifth, which
        // pauses 4 s.
        state->stop_signal.wait_for(scaled(cloud_poll_pause_seconds(highest), state->time_scale));
    }
}

// The poller thread of one cloud batch. Leaving scope stops it and waits for it up to
// the bound; a poller still inside its call then ends on its own after that call.
class Poller {
public:
    explicit Poller(std::shared_ptr<PollerState> state) : state_(std::move(state)) {
        // Counted before the thread exists, so the count never misses a running poller; if the
        // thread cannot be created, the handler below takes it back.
        g_live_pollers.fetch_add(1);
        try {
            // The thread holds its own reference to the state, which keeps the board, the client
            // and the signals alive if the poller is detached and outlasts the batch.
            thread_ = std::thread([state = state_] {
                // An exception leaving a std::thread would terminate the process, so all of them
                // end here. The lines after the handlers therefore run on every way out, and the
                // destructor's wait is answered even when the poller failed.
                try {
                    poller_body(state);
                } catch (const std::exception& e) {
                    qCCritical(lcProcessor).noquote() << "Batch poller failed:" << e.what();
                } catch (...) {
                    qCCritical(lcProcessor) << "Batch poller failed";
                }
                state->ended.set();
                g_live_pollers.fetch_sub(1);
            });
        } catch (...) {
            g_live_pollers.fetch_sub(1);
            throw;
        }
    }
    ~Poller() {
        // The signal must come before the wait: it is what ends the poller's sleep and its loop.
        // Once ended is set the thread has almost nothing left to do, so the join is brief.
        state_->stop_signal.set();
        if (state_->ended.wait_for(scaled(kPollerJoinSeconds, state_->time_scale)))
            thread_.join();
        else
            thread_.detach();
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

private:
    std::shared_ptr<PollerState> state_;
    std::thread thread_;
};

// One file's outcome, handed from a worker to the runner.
struct FileOutcome {
    enum class Kind { Stopped, Success, Failed, Earlier };
    // Failed is the default, so an outcome abandoned halfway counts as a failure rather than a
    // success.
    Kind kind = Kind::Failed;
    ProcessingResult result; // Success; Failed in the provider loop or before an upload
    Json earlier_analysis;   // Earlier: the analysis the service already held
    std::optional<std::string> earlier_type;
    std::optional<std::string> processed_by;
};

// The batch pool with the runner's policy: a worker's failure is logged and counts its file
// as failed.
void run_pool(int workers, int count, const std::atomic<bool>& stop,
              const std::function<FileOutcome(int)>& work,
              const std::function<void(int, FileOutcome&)>& handle) {
    run_worker_pool<FileOutcome>(
        workers, count, stop,
        [&](int index) {
            // A thrown failure must become an outcome here, so that the handler is still called
            // for the file and the done count moves on.
            FileOutcome outcome;
            try {
                outcome = work(index);
            } catch (const std::exception& e) {
                qCCritical(lcProcessor).noquote() << "Worker failed:" << e.what();
                outcome.kind = FileOutcome::Kind::Failed;
            } catch (...) {
                outcome.kind = FileOutcome::Kind::Failed;
            }
            return outcome;
        },
        handle);
}

// A DocumentAnalysis read into a response through the providers' reader: defaults for absent
// keys, InvalidData for a value of the wrong kind.
LLMResponse response_from_analysis(const QString& path, const Json& analysis,
                                   const std::optional<std::string>& own_type) {
    // Anything but an object, such as null or an array, is read as an empty object, so the file
    // gets default values instead of an error.
    Json data = analysis.is_object() ? analysis : Json::object();
    LLMResponse response;
    response.file_name = file_name_of(path).toStdString();
    // The type given beside the analysis wins, then the one inside it, then "Unknown". An own type
    // of "" with a null document_type in the data therefore ends as "Unknown".
    if (own_type && !own_type->empty())
        response.document_type = *own_type;
    else if (data.contains("document_type") && !data.at("document_type").is_null())
        response.document_type = read_document_type(data);
    else
        response.document_type = "Unknown";
    read_analysis_fields(data, response);
    response.provider = "gemini";
    response.processing_mode = "cloud";
    response.processing_time = 0.0;
    return response;
}

struct BatchSettings {
    bool auto_rename = true;
    bool auto_organize = false;
    bool force_reprocess = false;
    QString output_dir;
    std::optional<QString> organize_base_dir;
    QHash<QString, QString> originals; // decrypted working copy -> protected original

    // Returns nothing for a path that is not a decrypted copy, so callers can tell an ordinary
    // file from a protected one.
    [[nodiscard]] std::optional<QString> original_of(const QString& path) const {
        const auto it = originals.constFind(path);
        return it == originals.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    // The user's own file behind a path of the batch.
    [[nodiscard]] QString owner_of(const QString& path) const {
        // An ordinary file is its own owner. With /tmp/x.pdf mapped to /docs/x.pdf, the first
        // gives the second, and /docs/y.pdf gives itself.
        return originals.value(path, path);
    }
};

// Removes a decrypted working copy: the plain text of a protected file stays on disk no longer
// than its file needs it. A copy already gone is fine.
void remove_working_copy(const QString& path) {
    // A missing file counts as done because a copy may be removed twice: once when its file is
    // settled and again by the sweep.
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return;
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    qCWarning(lcProcessor).noquote()
        << QStringLiteral("Could not remove the decrypted copy %1: %2").arg(path, reason);
}

// Once a file of the batch is settled, its working copy goes, unless its proposal still
// awaits the review.
void settle_working_copy(const BatchSettings& settings, const QString& path, bool awaiting_review) {
    // The lookup in originals is essential: an ordinary path of the batch is the user's own
    // document and must never reach the removal.
    if (!awaiting_review && settings.originals.contains(path))
        remove_working_copy(path);
}

// Counts, done count and proposals: touched by the runner thread alone.
struct BatchTally {
    BatchSummary summary;
    // Files finished so far, skipped ones included, whether they succeeded or failed.
    int done = 0;
    QList<RenameProposal> proposals;
};

class BatchReporter {
public:
    // Holds only a reference to the runner, so the runner must outlive it. Upload workers and the
    // runner both call update, so its signal can be emitted from different threads.
    explicit BatchReporter(ProcessorThread& runner) : runner_(runner) {}

    void update(const QString& path, const FileStatus& status, const QString& renamed_to = {},
                std::optional<ProcessingResult> result = std::nullopt,
                const QString& progress_text = {}) const {
        emit runner_.file_status_update(
            FileStatusUpdate{path, status, renamed_to, std::move(result), progress_text});
    }
    void progress(int done, int total) const { emit runner_.progress_updated(done, total); }

private:
    ProcessorThread& runner_;
};

// The cloud batch: dedup check, ten upload workers, one poller, outcomes on the runner.
class CloudBatch {
public:
    CloudBatch(ProcessorThread& runner, ProcessingOrchestrator& orchestrator,
               std::shared_ptr<BackendClient> client, BatchSettings settings,
               std::shared_ptr<std::atomic<bool>> stop_flag, double time_scale)
        : report_(runner), orchestrator_(orchestrator), client_(std::move(client)),
          settings_(std::move(settings)), stop_flag_(std::move(stop_flag)),
          time_scale_(time_scale) {}

    // The order matters. The catalogue and the earlier results are written before the pool starts,
    // because workers read them without a lock, and the poller is declared before the pool runs,
    // so its destructor stops it only after the last worker has left.
    void run(const QStringList& kept, BatchTally& tally, int total) {
        catalog_ = orchestrator_._load_document_types();
        // With a forced run the table of earlier results stays empty, so no file is answered from
        // it.
        if (!settings_.force_reprocess)
            check_earlier_results(kept);

        auto poller_state = std::make_shared<PollerState>();
        poller_state->client = client_;
        poller_state->stop_flag = stop_flag_;
        poller_state->time_scale = time_scale_;
        poller_ = poller_state;
        const Poller poller(poller_state);

        run_pool(
            ProcessorThread::kCloudUploadWorkers, static_cast<int>(kept.size()), *stop_flag_,
            [&](int index) { return process_file(kept.at(index)); },
            [&](int index, FileOutcome& outcome) {
                take_outcome(kept.at(index), outcome, tally, total);
            });
    }

private:
    [[nodiscard]] bool stopped() const { return stop_flag_->load(); }

    void check_earlier_results(const QStringList& kept) {
        std::vector<std::string> hashes;
        for (const QString& path : kept) {
            QFile file(path);
            // A file that cannot be hashed is only left out of the check. It has no entry in
            // hashes_, so process_file treats it as new and goes on to the upload.
            if (!file.open(QIODevice::ReadOnly)) {
                qCWarning(lcProcessor).noquote()
                    << QStringLiteral("Could not hash %1: %2")
                           .arg(file_name_of(path), file.errorString());
                continue;
            }
            QCryptographicHash hash(QCryptographicHash::Sha256);
            bool read_ok = true;
            while (!file.atEnd()) {
                const QByteArray chunk = file.read(kHashChunkBytes);
                // An empty read alone is not a failure; only together with a file error does it
                // end the loop, which could otherwise go on without reaching the end of the file.
                if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
                    read_ok = false;
                    break;
                }
                hash.addData(chunk);
            }
            if (!read_ok) {
                qCWarning(lcProcessor).noquote()
                    << QStringLiteral("Could not hash %1: %2")
                           .arg(file_name_of(path), file.errorString());
                continue;
            }
            const std::string hex = hash.result().toHex().toStdString();
            hashes_[path] = hex;
            hashes.push_back(hex);
        }
        if (hashes.empty())
            return;
        // The check only saves uploads, so its failure does not end the batch: with no earlier
        // results every file goes the normal way.
        try {
            earlier_ = client_->check_files(hashes);
        } catch (const std::exception& e) {
            qCWarning(lcProcessor).noquote() << "Dedup pre-flight check failed:" << e.what();
            earlier_.clear();
        }
    }

    // One file on a worker thread: upload, wait for the task, apply a fresh result.
    FileOutcome process_file(const QString& path) {
        FileOutcome outcome;
        if (stopped()) {
            outcome.kind = FileOutcome::Kind::Stopped;
            return outcome;
        }
        // Two lookups, path to hash and hash to the service's entry. find is used because
        // operator[] could insert into maps that other workers are reading at the same time.
        if (const auto hash = hashes_.find(path); hash != hashes_.end()) {
            if (const auto entry = earlier_.find(hash->second);
                entry != earlier_.end() && entry->second.processed) {
                // The analysis is only passed on here; the runner applies it in
                // take_counted_outcome, where it can also say who processed the file.
                outcome.kind = FileOutcome::Kind::Earlier;
                outcome.earlier_analysis = entry->second.extracted_data.is_null()
                                               ? Json::object()
                                               : entry->second.extracted_data;
                outcome.earlier_type = entry->second.document_type;
                outcome.processed_by = entry->second.processed_by_first_name;
                return outcome;
            }
        }

        if (settings_.auto_rename) {
            // An upload whose result could not be moved or copied would be paid for in vain.
            // A protected file is renamed as its original, in the original's folder.
            const QString placed =
                settings_.auto_organize ? path : settings_.original_of(path).value_or(path);
            if (const std::optional<std::string> problem = orchestrator_.destination_problem(
                    placed, settings_.output_dir, settings_.auto_organize,
                    settings_.organize_base_dir)) {
                qCCritical(lcProcessor).noquote() << QStringLiteral("Failed to process %1: %2")
                                                         .arg(file_name_of(path), q(*problem));
                // The kind stays Failed, and the error set here makes the runner send the result
                // along, so that the receiver gets the reason. Failures without it are reported by
                // status alone.
                outcome.result.file_path = path;
                outcome.result.error = *problem;
                return outcome; // Failed
            }
        }
        report_.update(path, file_status::processing, {}, std::nullopt,
                       QStringLiteral("(uploading)"));
        AsyncTaskStart start;
        try {
            start = client_->start_async_processing(path, catalog_, settings_.force_reprocess);
        } catch (const std::exception&) {
            outcome.kind = FileOutcome::Kind::Failed; // the row shows it; nothing to log
            return outcome;
        }
        const std::string task_id = start.task_id;
        // The service already holds a finished answer for this upload, so it is fetched once and
        // treated like an earlier result. A deduplicated task that is still running falls through
        // and is waited for like a new one.
        if (start.deduplicated && upper(start.status) == "COMPLETED") {
            try {
                const CloudTaskStatus task = client_->poll_task_status(task_id);
                outcome.kind = FileOutcome::Kind::Earlier;
                outcome.earlier_analysis =
                    task.extracted_data.is_null() ? Json::object() : task.extracted_data;
                outcome.earlier_type = task.document_type;
                outcome.processed_by = start.processed_by_first_name;
            } catch (const std::exception&) {
                outcome.kind = FileOutcome::Kind::Failed;
            }
            return outcome;
        }

        // The same status without a text replaces the "(uploading)" note now that the upload has
        // ended.
        if (!stopped())
            report_.update(path, file_status::processing);
        const std::optional<CloudTaskStatus> final_status = wait_for_task(task_id, path);
        // No status means the batch was stopped, so the service is told to drop the task and the
        // file is left uncounted.
        if (!final_status) {
            (void)client_->cancel_task(task_id); // its answer and failures do not matter
            outcome.kind = FileOutcome::Kind::Stopped;
            return outcome;
        }
        // A released task is either completed or failed, so past this branch it is completed.
        if (upper(final_status->status) == "FAILED") {
            qCCritical(lcProcessor).noquote()
                << QStringLiteral("  ✗ %1 failed on backend: %2")
                       .arg(file_name_of(path),
                            q(final_status->error_message.value_or("Unknown backend error")));
            outcome.kind = FileOutcome::Kind::Failed;
            return outcome;
        }
        try {
            // A fresh result is applied on this worker's thread, so several apply_analysis calls
            // can run at once, next to the runner's own for earlier results. No separate type is
            // passed; it comes from the analysis.
            outcome.result = materialise(path, final_status->extracted_data, std::nullopt, false);
            outcome.kind = FileOutcome::Kind::Success;
        } catch (const std::exception& e) {
            qCCritical(lcProcessor).noquote()
                << QStringLiteral("Failed to process %1: %2").arg(file_name_of(path), q(e.what()));
            outcome.kind = FileOutcome::Kind::Failed;
        }
        return outcome;
    }

    // Waits on the worker's thread until the poller releases the task or the batch stops.
    // Sends each new progress of a running task. Returns the final status, none on a stop.
    std::optional<CloudTaskStatus> wait_for_task(const std::string& task_id, const QString& path) {
        PollBoard& board = poller_->board;
        // Shared with the board, so the flag stays valid for the poller whichever side lets go
        // first. It is read and written under the board's mutex only.
        auto released = std::make_shared<bool>(false);
        std::optional<double> shown_offset;
        std::unique_lock lock(board.mutex);
        board.waiting[task_id].push_back(released);
        // Tested before the first sleep and again after each one, so neither a spurious wake-up
        // nor a release that arrived while the lock was dropped can be missed.
        while (!*released && !stopped()) {
            board.changed.wait_for(lock, scaled(kReleaseWaitSeconds, time_scale_));
            if (*released || stopped())
                break;
            const auto latest = board.latest.find(task_id);
            if (latest == board.latest.end() || upper(latest->second.status) != "PROCESSING")
                continue;
            const std::optional<double> offset = latest->second.current_offset;
            // A repeated value is not sent again: the answers 40, 40 and 55 lead to two updates.
            if (!offset || shown_offset == offset)
                continue; // nothing is shown until the service reports progress
            shown_offset = offset;
            lock.unlock(); // never emit under the poll lock
            // The shortest exact form of the number is shown, so 42.5 reads "(42.5%)" without
            // trailing zeros.
            report_.update(path, file_status::processing, {}, std::nullopt,
                           QStringLiteral("(%1%)").arg(
                               QString::number(*offset, 'g', QLocale::FloatingPointShortest)));
            lock.lock();
        }
        // Checked before the stop path: a task that finished just as the batch was stopped still
        // returns its final status instead of being cancelled. The lookup cannot fail, since the
        // answer was stored before the release.
        if (*released)
            return board.latest.at(task_id);
        // On a stop only this worker's own flag is withdrawn, as others may wait for the same id.
        // An emptied entry is erased so that the poller no longer asks for the task.
        if (const auto it = board.waiting.find(task_id); it != board.waiting.end()) {
            std::erase(it->second, released);
            if (it->second.empty())
                board.waiting.erase(it);
        }
        return std::nullopt;
    }

    // Names, places and records one answer; throws on any failure.
    ProcessingResult materialise(const QString& path, const Json& analysis,
                                 const std::optional<std::string>& own_type, bool from_cache) {
        // Called by upload workers for fresh results and by the runner for earlier ones, so it
        // must not touch the tally. Each caller catches what it throws and fails that file alone.
        const LLMResponse response = response_from_analysis(path, analysis, own_type);
        ProcessingResult result = orchestrator_.apply_analysis(
            path, response, settings_.output_dir, settings_.auto_rename, settings_.auto_organize,
            settings_.organize_base_dir, QStringLiteral("cloud"), QStringLiteral("gemini"),
            settings_.original_of(path));
        result.processing_time = 0.0;
        result.from_cache = from_cache;
        return result;
    }

    void take_outcome(const QString& path, FileOutcome& outcome, BatchTally& tally, int total) {
        if (outcome.kind == FileOutcome::Kind::Stopped)
            return; // only after a stop, when nothing is taken any more
        // Comparing the size before and after shows whether this file added a proposal. If it grew
        // from 2 to 3, the review still needs the working copy and it stays.
        const qsizetype proposals = tally.proposals.size();
        take_counted_outcome(path, outcome, tally, total);
        settle_working_copy(settings_, path, tally.proposals.size() > proposals);
    }

    void take_counted_outcome(const QString& path, FileOutcome& outcome, BatchTally& tally,
                              int total) {
        ++tally.done;
        report_.progress(tally.done, total);
        switch (outcome.kind) {
        case FileOutcome::Kind::Success:
            succeed(path, std::move(outcome.result), {}, tally);
            break;
        case FileOutcome::Kind::Earlier: {
            ProcessingResult result;
            // A failure here belongs to this file only. It must be caught, because this code runs
            // on the runner outside the worker's own handler in run_pool.
            try {
                result = materialise(path, outcome.earlier_analysis, outcome.earlier_type, true);
            } catch (const std::exception& e) {
                qCCritical(lcProcessor).noquote()
                    << QStringLiteral("Failed to apply dedup result for %1: %2")
                           .arg(file_name_of(path), q(e.what()));
                ++tally.summary.failed;
                report_.update(path, file_status::error, {}, std::nullopt,
                               QStringLiteral("(dedup error)"));
                break;
            }
            const std::string by = outcome.processed_by.value_or("");
            succeed(path, std::move(result),
                    QStringLiteral("Already processed by ") +
                        (by.empty() ? QStringLiteral("you") : q(by)),
                    tally);
            break;
        }
        case FileOutcome::Kind::Failed:
        // take_outcome has already filtered stopped files out; the label only completes the
        // switch.
        case FileOutcome::Kind::Stopped:
            ++tally.summary.failed;
            if (outcome.result.error)
                report_.update(path, file_status::error, {}, std::move(outcome.result));
            else
                report_.update(path, file_status::error);
            break;
        }
    }

    void succeed(const QString& path, ProcessingResult result, const QString& progress_text,
                 BatchTally& tally) {
        ++tally.summary.successful;
        // Taken out before the result is moved into the update below. It is empty when no new name
        // was produced.
        const QString new_name = result.new_filename.value_or(QString());
        // Without automatic renaming the name is only a proposal. It keeps the batch path but
        // shows the owner's file name, since the working copy's name may mean nothing to the user.
        if (!settings_.auto_rename)
            tally.proposals.append({path, file_name_of(settings_.owner_of(path)), new_name});
        report_.update(path, file_status::success, new_name, std::move(result), progress_text);
    }

    BatchReporter report_;
    ProcessingOrchestrator& orchestrator_;
    // Shared with the poller, which may still be inside a call when this object is gone.
    std::shared_ptr<BackendClient> client_;
    BatchSettings settings_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    double time_scale_;
    std::string catalog_;
    // Written before the workers start, read-only after.
    std::map<QString, std::string> hashes_;
    std::map<std::string, FileCheckEntry> earlier_;
    std::shared_ptr<PollerState> poller_;
};

// Any mode other than cloud: the orchestrator over the files on a pool.
void run_provider_loop(ProcessorThread& runner, ProcessingOrchestrator& orchestrator,
                       const BatchSettings& settings, int batch_size, const QStringList& kept,
                       const std::atomic<bool>& stop, BatchTally& tally, int total) {
    const BatchReporter report(runner);
    run_pool(
        batch_size, static_cast<int>(kept.size()), stop,
        [&](int index) {
            const QString& path = kept.at(index);
            report.update(path, file_status::processing);
            FileOutcome outcome;
            // An exception from this call is caught in run_pool and reaches the handler as a
            // failure with a default result.
            outcome.result = orchestrator.process_single_file(
                path, settings.output_dir, settings.auto_rename, settings.auto_organize,
                settings.organize_base_dir, settings.original_of(path));
            outcome.kind =
                outcome.result.success ? FileOutcome::Kind::Success : FileOutcome::Kind::Failed;
            return outcome;
        },
        [&](int index, FileOutcome& outcome) {
            const QString& path = kept.at(index);
            ++tally.done;
            report.progress(tally.done, total);
            if (outcome.kind == FileOutcome::Kind::Success) {
                const QString new_name = outcome.result.new_filename.value_or(QString());
                if (!settings.auto_rename)
                    tally.proposals.append({path, file_name_of(settings.owner_of(path)), new_name});
                // Only the result is moved away; the kind stays readable for the working copy
                // decision below.
                report.update(path, file_status::success, new_name, std::move(outcome.result));
                ++tally.summary.successful;
            } else {
                report.update(path, file_status::error, {}, std::move(outcome.result));
                ++tally.summary.failed;
            }
            settle_working_copy(settings, path,
                                !settings.auto_rename &&
                                    outcome.kind == FileOutcome::Kind::Success);
        });
}

} // namespace

// Pauses grow with the age of the longest-polled task: counts up to 3 give 2 s, 4 to 10 give 4 s,
// and 11 or more give 8 s.
double cloud_poll_pause_seconds(int highest_poll_count) {
    if (highest_poll_count <= 3)
        return 2.0;
    if (highest_poll_count <= 10)
        return 4.0;
    return 8.0;
}

QVariantMap BatchSummary::to_variant_map() const {
    return {{QStringLiteral("total"), total},
            {QStringLiteral("successful"), successful},
            {QStringLiteral("failed"), failed},
            {QStringLiteral("skipped"), skipped}};
}

ProcessorThread::ProcessorThread(QStringList files, AppConfig config,
                                 std::shared_ptr<BackendClient> backend_client, QObject* parent,
                                 std::optional<QString> resume_job_id)
    : QThread(parent), files_(std::move(files)), config_(std::move(config)),
      backend_client_(std::move(backend_client)), resume_job_id_(std::move(resume_job_id)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)) {
    // Qt must know these types at run time to copy them into queued signals, which carry them from
    // the batch's threads to receivers living in another one.
    qRegisterMetaType<FileStatusUpdate>();
    qRegisterMetaType<BatchSummary>();
    qRegisterMetaType<RenameProposal>();
    qRegisterMetaType<QList<RenameProposal>>();
}

ProcessorThread::~ProcessorThread() {
    // Destroying a running QThread aborts the process: end the batch first.
    if (isRunning()) {
        // The wait has no time limit, so destruction can block until calls already in progress
        // have returned.
        stop();
        wait();
    }
}

void ProcessorThread::stop() {
    // Only a request: it returns at once and interrupts no running call. Files in progress end at
    // their next check of the flag.
    stop_flag_->store(true);
}

int ProcessorThread::live_poller_count() {
    return g_live_pollers.load();
}

// No exception may leave run(), as it would terminate the process; a failure becomes an error
// signal instead. The sweep after the handlers also covers early returns and failures before the
// review copies were noted, when all the working copies are removed.
void ProcessorThread::run() {
    try {
        run_batch();
    } catch (const std::exception& e) {
        qCCritical(lcProcessor).noquote() << "Processing error in thread:" << e.what();
        emit error_occurred(QStringLiteral("Processing error: ") + q(e.what()));
    } catch (...) {
        qCCritical(lcProcessor) << "Processing error in thread: unknown failure";
        emit error_occurred(QStringLiteral("Processing error: unknown failure"));
    }
    sweep_working_copies();
}

void ProcessorThread::sweep_working_copies() const {
    for (auto it = originals_.constBegin(); it != originals_.constEnd(); ++it) {
        // Keeps just the copies noted for review and removes the rest, including those whose files
        // were never reached.
        if (!review_copies_.contains(it.key()))
            remove_working_copy(it.key());
    }
}

void ProcessorThread::run_batch() {
    auto config_manager = std::make_shared<ConfigManager>();
    try {
        // Before any request: a catalogue that cannot be used would fail every file after
        // its upload was paid for.
        check_document_types(config_manager->read());
    } catch (const CatalogError& e) {
        emit catalog_unusable(q(e.what()));
        emit error_occurred(q(e.what()));
        return;
    }
    auto storage = std::make_shared<StorageManager>();
    const std::string mode = config_string(config_, {"llm", "processing_mode"}, "cloud");
    const bool cloud = mode == "cloud";

    std::shared_ptr<BackendClient> client = backend_client_;
    // A client handed in by the caller is used as it is; the key is looked up and validated only
    // when a new client has to be built.
    if (cloud && !client) {
        const std::optional<std::string> key = get_api_key();
        if (!key || key->empty()) {
            emit error_occurred(
                QStringLiteral("No Scrivara API key found. Please configure it in Settings."));
            return;
        }
        try {
            const AppConfig* url =
                config_find(config_, {"llm", "processing_modes", "cloud", "backend_url"});
            // Stays unset when the configuration has no such entry, which lets the client tell a
            // missing address from one that was configured.
            std::optional<std::string> base_url;
            if (url)
                base_url =
                    config_string(config_, {"llm", "processing_modes", "cloud", "backend_url"}, "");
            client = std::make_shared<BackendClient>(*key, base_url,
                                                     config_timeout_seconds(config_, 180));
            if (!client->validate_key().valid) {
                emit error_occurred(QStringLiteral("Invalid API key."));
                return;
            }
        } catch (const std::exception& e) {
            emit error_occurred(QStringLiteral("Backend connection failed: ") + q(e.what()));
            return;
        }
    }

    ProcessingOrchestrator orchestrator(
        config_manager, storage, [this](const std::string& line) { emit log_message(q(line)); },
        [this](int current, int total) { emit progress_updated(current, total); }, client);

    BatchSettings settings;
    settings.auto_rename = config_bool(config_, {"processing", "auto_rename"}, true);
    settings.auto_organize = config_bool(config_, {"processing", "auto_organize"}, false);
    settings.force_reprocess = config_bool(config_, {"processing", "force_reprocess"}, false);
    settings.output_dir = config_output_dir(config_);
    if (settings.auto_organize)
        settings.organize_base_dir = config_organize_base_dir(config_);
    // The thrown error is caught in run() and sent as error_occurred, so this way out gives no
    // processing_complete.
    if (!QDir().mkpath(settings.output_dir))
        throw Error("Cannot create the output folder " + settings.output_dir.toStdString());

    settings.originals = originals_;

    const int total = static_cast<int>(files_.size());
    BatchTally tally;
    tally.summary.total = total;
    QStringList kept;
    for (const QString& path : files_) {
        // A protected file is recorded under its original; its copy is new at every batch.
        if (!settings.force_reprocess && storage->is_file_processed(settings.owner_of(path))) {
            ++tally.summary.skipped;
            emit file_status_update(
                FileStatusUpdate{path, file_status::skipped, {}, std::nullopt, {}});
            // A skipped file has no proposal, so its copy can go at once.
            settle_working_copy(settings, path, false);
        } else {
            kept.append(path);
        }
    }
    // Skipped files count as done from the start: with 10 files and 4 skipped, progress begins at
    // 4 of 10 and the first finished file makes it 5.
    tally.done = tally.summary.skipped;
    emit progress_updated(tally.summary.skipped, total);

    if (!kept.isEmpty()) {
        if (cloud) {
            CloudBatch(*this, orchestrator, client, settings, stop_flag_, time_scale_)
                .run(kept, tally, total);
        } else {
            const int batch_size = config_batch_size(config_);
            run_provider_loop(*this, orchestrator, settings, batch_size, kept, *stop_flag_, tally,
                              total);
        }
    }
    // Copies of files that were stopped, or never taken, are settled with the batch.
    for (const RenameProposal& proposal : std::as_const(tally.proposals))
        review_copies_.insert(proposal.file_path);
    sweep_working_copies();
    // Proposals are announced before the completion signal, so a receiver has them when the batch
    // is reported as finished.
    if (!settings.auto_rename && !tally.proposals.isEmpty())
        emit review_required(tally.proposals);
    // Sent after a stop as well. Files that were stopped or never taken are in no count, so
    // successful, failed and skipped can then add up to less than the total.
    emit processing_complete(tally.summary);
}

} // namespace scrivara

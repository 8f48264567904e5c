#pragma once

// Qt Core only: the command line and the tests use the batch runner without a display.

#include "core/config_manager.h"
#include "core/processing_orchestrator.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

namespace scrivara {

class BackendClient;

// The status word of a file in the window. A text outside the five below shows as "queued".
using FileStatus = QString;
namespace file_status {
inline const FileStatus queued = QStringLiteral("queued");
inline const FileStatus processing = QStringLiteral("processing");
inline const FileStatus success = QStringLiteral("success");
inline const FileStatus error = QStringLiteral("error");
inline const FileStatus skipped = QStringLiteral("skipped");
} // namespace file_status

// One file's progress report from the batch runner, fields in report order.
struct FileStatusUpdate {
    QString path; // as handed to the batch
    FileStatus status;
    QString renamed_to; // the new file name on success, else ""
    std::optional<ProcessingResult> result;
    QString progress_text;
};

// The counts of a finished batch; total is every file given, also after a stop.
struct BatchSummary {
    int total = 0;
    int successful = 0;
    int failed = 0;
    int skipped = 0;

    bool operator==(const BatchSummary&) const = default;
    // {"total", "successful", "failed", "skipped"} as integers.
    [[nodiscard]] QVariantMap to_variant_map() const;
};

// A proposed rename that the batch has neither made nor recorded.
struct RenameProposal {
    QString file_path;     // as handed to the batch
    QString current_name;  // the file's name now
    QString proposed_name; // with its suffix and the clash counter already applied

    bool operator==(const RenameProposal&) const = default;
};

// The poller's pause after a poll, from the highest poll count that any task of the batch
// had before that poll: up to 3 polls 2 s, 4 to 10 polls 4 s, more 8 s.
[[nodiscard]] double cloud_poll_pause_seconds(int highest_poll_count);

// Runs one batch of the window on its own thread. Files already recorded are skipped; in
// cloud mode the others go through the service's background tasks (one dedup check, ten
// uploads at a time, one poller thread for all open tasks), in any other mode through the
// orchestrator on a pool of processing.batch_size workers. Reports reach the receivers as
// queued signals; a batch ends with exactly one of processing_complete or error_occurred.
//
// Connect before start(). stop() only sets a flag: the batch then ends on its own within a
// few seconds (an upload already sent is finished first), reporting what it had reached.
// Destroying a running runner stops it and waits for the end of its thread.
class ProcessorThread final : public QThread {
    Q_OBJECT

public:
    static constexpr int kCloudUploadWorkers = 10;
    static constexpr const char* kPollerThreadName = "cloud-batch-poller";

    ProcessorThread(QStringList files, AppConfig config,
                    std::shared_ptr<BackendClient> backend_client = {}, QObject* parent = nullptr,
                    std::optional<QString> resume_job_id = std::nullopt);
    ~ProcessorThread() override;
    Q_DISABLE_COPY_MOVE(ProcessorThread)

    // Sets the stop flag and returns at once; safe from any thread.
    void stop();
    [[nodiscard]] bool is_stopped() const { return stop_flag_->load(); }

    // Multiplies every pause and wait of the cloud batch (poll pauses, release and retry
    // waits, the bound on waiting for the poller). For tests; call before start().
    void set_time_scale(double scale) { time_scale_ = scale; }
    [[nodiscard]] double time_scale() const { return time_scale_; }

    // The decrypted working copies among the files, each mapped to its protected original;
    // call before start(). A copy is what gets analysed and uploaded; the original is what the
    // skip test, the new name, the proposal and the record are about, and what renaming moves
    // (organising copies the working copy into the tree). Each copy is removed as soon as its
    // file is settled, the rest when the batch ends, except copies whose proposal still awaits
    // the review: the window places and removes those.
    void set_working_copies(QHash<QString, QString> copy_to_original) {
        originals_ = std::move(copy_to_original);
    }

    [[nodiscard]] const std::optional<QString>& resume_job_id() const { return resume_job_id_; }
    [[nodiscard]] const QStringList& files() const { return files_; }

    // Poller threads of any batch still running in this process. A poller whose call
    // outlasts the runner's bound is left to finish on its own; tests wait for zero.
    [[nodiscard]] static int live_poller_count();

signals:
    void progress_updated(int done, int total);
    void log_message(const QString& line);
    void processing_complete(const scrivara::BatchSummary& summary);
    void error_occurred(const QString& message);
    // The catalogue of document types cannot be used: sent before any request, just before
    // error_occurred with the same text, so that the window can show it in a message box.
    void catalog_unusable(const QString& message);
    void review_required(const QList<scrivara::RenameProposal>& proposals);
    void file_status_update(const scrivara::FileStatusUpdate& update);

protected:
    void run() override;

private:
    void run_batch();
    // Removes the working copies, except those whose proposal awaits the review.
    void sweep_working_copies() const;

    QStringList files_;
    AppConfig config_;
    std::shared_ptr<BackendClient> backend_client_;
    std::optional<QString> resume_job_id_;
    QHash<QString, QString> originals_;
    QSet<QString> review_copies_; // runner thread only
    // Shared with the workers and a poller that may outlive this object.
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    double time_scale_ = 1.0;
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::FileStatusUpdate)
Q_DECLARE_METATYPE(scrivara::BatchSummary)
Q_DECLARE_METATYPE(scrivara::RenameProposal)
Q_DECLARE_METATYPE(QList<scrivara::RenameProposal>)

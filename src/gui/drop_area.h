#pragma once

#include "gui/file_list_widget.h"

#include <QFrame>
#include <QHash>
#include <QSet>
#include <QStackedWidget>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QMouseEvent;
class QPushButton;

namespace scrivara {

// What one intake scan found: supported files in walk order, each once and none already
// accepted, with each file's protection and size (-1 when unreadable).
struct IntakeResult {
    QStringList files;
    QHash<QString, bool> protection;
    QHash<QString, qint64> sizes;
};

// The folder walk, the protection tests and the size reads of one intake, off the GUI
// thread; the protection tests run on a pool. Unparented: it deletes itself after finished.
class IntakeScan final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IntakeScan)

public:
    IntakeScan(QStringList paths, QSet<QString> accepted,
               std::shared_ptr<std::atomic<bool>> cancel);

    // The scan itself, on the calling thread (the worker's body; tests and benchmarks).
    [[nodiscard]] static IntakeResult scan(const QStringList& paths, const QSet<QString>& accepted,
                                           const std::atomic<bool>& cancel);

signals:
    void scanned(const scrivara::IntakeResult& result);

protected:
    void run() override;

private:
    QStringList paths_;
    QSet<QString> accepted_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Page 0 of the intake panel: an invitation to drop files or click to browse.
class EmptyState final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmptyState)

public:
    explicit EmptyState(QWidget* parent = nullptr);
    [[nodiscard]] QPushButton* browse_button() const { return browse_; }
    // At least 260 high, and never less than its column needs.
    [[nodiscard]] QSize minimumSizeHint() const override;
    void set_drag_active(bool active);

signals:
    void browse_clicked();
    void drag_active_changed(bool active);
    void paths_dropped(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QPushButton* browse_ = nullptr;
};

// The file intake panel of the Process page: collects the files of the next batch by drop
// or dialog and shows their rows. Walks and protection tests run on a worker; additions
// made meanwhile wait their turn, so rows keep the order in which paths were given.
class DropArea final : public QStackedWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DropArea)

public:
    explicit DropArea(const QString& input_dir = QStringLiteral("~"), QWidget* parent = nullptr);
    ~DropArea() override;

    void clear_files();
    [[nodiscard]] QStringList get_files() const { return accepted_; }
    void set_file_status(const QString& path, const FileStatus& status,
                         const QString& renamed_to = {}, const QString& progress_text = {},
                         const std::optional<ProcessingResult>& result = std::nullopt);
    void mark_file_unlocked(const QString& path);
    void set_tally_config(SharedTallyConfig config);
    void set_controls_enabled(bool enabled);
    void lock();
    void unlock();

    void _open_dialog();
    // Takes paths (drops, the dialog, a resumed batch); the rows follow when the scan ends.
    void _handle_paths(const QStringList& paths);

    // The protection found at intake; none for a path that is not listed.
    [[nodiscard]] std::optional<bool> is_protected(const QString& path) const;
    [[nodiscard]] bool is_scanning() const { return scanning_; }
    [[nodiscard]] QString input_dir() const { return input_dir_; }
    [[nodiscard]] EmptyState* empty_state() const { return empty_; }
    [[nodiscard]] FileListWidget* file_list() const { return list_; }

    // Local paths of a drop's URLs; links that are not local files give empty entries.
    [[nodiscard]] static QStringList paths_from_urls(const QList<QUrl>& urls);

signals:
    void files_selected(const QStringList& files);
    void files_cleared();
    // After each intake has been handled (also when it found nothing).
    void intake_finished();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void start_next_scan();
    void on_scanned(const QStringList& given, const IntakeResult& result);
    void on_file_removed(const QString& path);

    EmptyState* empty_ = nullptr;
    FileListWidget* list_ = nullptr;
    QString input_dir_;
    QStringList accepted_;
    QSet<QString> accepted_set_;
    QList<QStringList> pending_;
    bool scanning_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace scrivara

Q_DECLARE_METATYPE(scrivara::IntakeResult)

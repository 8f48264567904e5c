/*
 * Turns dropped or chosen paths into the list of accepted files and shows it as rows. Paths from
 * either source end in _handle_paths, which queues them in pending_; start_next_scan hands one
 * queued list to a worker thread, and on_scanned takes the result back on the GUI thread. The
 * worker gets a copy of the accepted set, so the only state it shares with the panel is the atomic
 * cancel flag. accepted_ keeps the order and accepted_set_ answers lookups, so both must change
 * together. Page 0 shows while nothing is accepted, page 1 once files are listed.
 */
#include "gui/drop_area.h"

#include "gui/dialog_service.h"
#include "gui/theme_manager.h"
#include "utils/encryption.h"
#include "utils/paths.h"
#include "utils/supported_extensions.h"

#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>
#include <vector>

namespace scrivara {
namespace {

// Labels for the empty page only. What is accepted is decided by has_supported_extension in the
// scan, so a change here does not change the filter.
const QStringList kTypePills{QStringLiteral("PDF"),  QStringLiteral("JPG"),
                             QStringLiteral("PNG"),  QStringLiteral("TIFF"),
                             QStringLiteral("HEIC"), QStringLiteral("WEBP")};

// Runs during static initialisation. The meta type lets the scanned signal carry its result
// through a queued connection from the worker to the GUI thread.
[[maybe_unused]] const int kIntakeResultType = qRegisterMetaType<IntakeResult>();

} // namespace

// ---- scan ----

IntakeScan::IntakeScan(QStringList paths, QSet<QString> accepted,
                       std::shared_ptr<std::atomic<bool>> cancel)
    : paths_(std::move(paths)), accepted_(std::move(accepted)), cancel_(std::move(cancel)) {
    setObjectName(QStringLiteral("intake-scan"));
    // The thread object belongs to the thread that created it, so the deferred delete runs there,
    // after run() has returned.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// Works in two passes: the first collects paths on the calling thread, the second reads size and
// protection on a pool. Cancelling gives an empty result, not a partial one.
IntakeResult IntakeScan::scan(const QStringList& paths, const QSet<QString>& accepted,
                              const std::atomic<bool>& cancel) {
    IntakeResult result;
    // Starting from the accepted files lets one lookup drop both listed files and repeats. With
    // a.pdf accepted, the input a.pdf, b.pdf, b.pdf gives just b.pdf.
    QSet<QString> seen = accepted;
    const auto take = [&](const QString& file) {
        if (has_supported_extension(file) && !seen.contains(file)) {
            seen.insert(file);
            result.files << file;
        }
    };
    for (const QString& given : paths) {
        if (cancel.load())
            return {};
        // Links that are not local files arrive as empty strings from paths_from_urls.
        if (given.isEmpty())
            continue;
        const QString path = QDir::cleanPath(given);
        const QFileInfo info(path);
        if (info.isDir()) {
            // Hidden and system files are included. Linked folders are not entered, since
            // FollowSymlinks is not set, so a link cycle cannot trap the walk.
            QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext() && !cancel.load())
                take(it.next());
        } else if (info.isFile()) {
            take(path);
        }
    }

    // Protection tests open every file: spread them over a pool, results kept by index.
    const std::size_t count = static_cast<std::size_t>(result.files.size());
    // Char rather than bool: vector<bool> packs its elements into shared words, so two threads
    // writing neighbouring entries would race. Here each index is its own memory location.
    std::vector<char> protection(count, 0);
    std::vector<qint64> sizes(count, -1);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            // fetch_add gives each index to exactly one thread, so no lock is needed. The counter
            // may run past count, which is why the bound is tested on the value taken.
            const std::size_t i = next.fetch_add(1);
            if (i >= count || cancel.load())
                return;
            const QString& file = result.files.at(static_cast<qsizetype>(i));
            const QFileInfo info(file);
            sizes[i] = info.exists() && info.isReadable() ? info.size() : -1;
            protection[i] = is_file_encrypted(file) ? 1 : 0;
        }
    };
    // hardware_concurrency may return 0, which becomes 2. On 16 cores the limit is 8, and with 3
    // files just 3 threads start; with no files none do.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < std::min(threads, count); ++t)
        pool.emplace_back(work);
    // The threads write to local vectors by reference, so all must end before these are read or go
    // out of scope.
    for (std::thread& thread : pool)
        thread.join();
    if (cancel.load())
        return {};
    result.protection.reserve(static_cast<qsizetype>(count));
    result.sizes.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const QString& file = result.files.at(static_cast<qsizetype>(i));
        result.protection.insert(file, protection[i] != 0);
        result.sizes.insert(file, sizes[i]);
    }
    return result;
}

void IntakeScan::run() {
    IntakeResult result;
    try {
        result = scan(paths_, accepted_, *cancel_);
    } catch (...) {
        // A scan that fails finds nothing; the user sees "No Files Found".
    }
    // An empty result is still sent after a failure, because on_scanned is what clears scanning_
    // and starts the next queued list. After a cancel nothing is sent.
    if (!cancel_->load())
        emit scanned(result);
}

// ---- empty state ----

// A fixed minimum would override the column's own, and squeeze the glyph and the button.
QSize EmptyState::minimumSizeHint() const {
    // expandedTo takes the larger value per dimension: a layout needing 300 stays at 300, one
    // needing 200 gets 260.
    return QFrame::minimumSizeHint().expandedTo(QSize(0, 260));
}

EmptyState::EmptyState(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("dropArea"));
    setAcceptDrops(true);
    setProperty("dragActive", false);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(0);
    column->addStretch();
    auto* glyph = new QLabel(QStringLiteral("⬡"), this);
    glyph->setObjectName(QStringLiteral("dropGlyph"));
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setStyleSheet(QStringLiteral("color: %1; font-size: 52px; background: transparent;")
                             .arg(ThemeManager::color(QStringLiteral("ACCENT"))));
    column->addWidget(glyph);
    column->addSpacing(16);
    auto* title = new QLabel(QStringLiteral("Drop documents here"), this);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(ThemeManager::font_section_header());
    column->addWidget(title);
    column->addSpacing(6);
    auto* hint = new QLabel(QStringLiteral("or click anywhere to browse files"), this);
    hint->setObjectName(QStringLiteral("mutedLabel"));
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint);
    column->addSpacing(24);
    browse_ = new QPushButton(QStringLiteral("Browse Files…"), this);
    browse_->setObjectName(QStringLiteral("secondaryBtn"));
    browse_->setFixedWidth(160);
    column->addWidget(browse_, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    auto* pills = new QHBoxLayout;
    pills->setSpacing(6);
    pills->addStretch();
    const QString pill_style =
        QStringLiteral("color: %1; font-size: 10px; font-weight: bold; border: 1px solid %2; "
                       "border-radius: 8px; padding: 2px 8px; background: transparent;")
            .arg(ThemeManager::color(QStringLiteral("TEXT_TERTIARY")),
                 palette().color(QPalette::Mid).name());
    for (const QString& text : kTypePills) {
        auto* pill = new QLabel(text, this);
        pill->setStyleSheet(pill_style);
        pills->addWidget(pill);
    }
    pills->addStretch();
    column->addLayout(pills);
    column->addStretch();

    connect(browse_, &QPushButton::clicked, this, &EmptyState::browse_clicked);
}

// Emits only on a real change, so repeated calls with the same value cost nothing.
void EmptyState::set_drag_active(bool active) {
    if (property("dragActive").toBool() == active)
        return;
    setProperty("dragActive", active);
    // Style sheet rules that test a dynamic property are not evaluated again when it changes;
    // removing and reapplying the style forces that.
    style()->unpolish(this);
    style()->polish(this);
    update();
    emit drag_active_changed(active);
}

// Labels pass mouse presses on to their parent, so a left press on the text or glyph also lands
// here. The button handles its own and reaches the same signal through its clicked connection.
void EmptyState::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit browse_clicked();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void EmptyState::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        set_drag_active(true);
    } else {
        event->ignore();
    }
}

void EmptyState::dragLeaveEvent(QDragLeaveEvent* event) {
    set_drag_active(false);
    QFrame::dragLeaveEvent(event);
}

void EmptyState::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the highlight has to be cleared here, also when
    // the drop is refused.
    set_drag_active(false);
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit paths_dropped(DropArea::paths_from_urls(event->mimeData()->urls()));
}

// ---- panel ----

DropArea::DropArea(const QString& input_dir, QWidget* parent)
    : QStackedWidget(parent), input_dir_(expand_user(input_dir)) {
    setAcceptDrops(true);
    empty_ = new EmptyState(this);
    list_ = new FileListWidget(this);
    addWidget(empty_);
    addWidget(list_);
    setCurrentIndex(0);

    connect(empty_, &EmptyState::browse_clicked, this, &DropArea::_open_dialog);
    connect(empty_, &EmptyState::paths_dropped, this, &DropArea::_handle_paths);
    connect(list_, &FileListWidget::add_more_requested, this, &DropArea::_open_dialog);
    connect(list_, &FileListWidget::clear_requested, this, &DropArea::clear_files);
    connect(list_, &FileListWidget::file_removed, this, &DropArea::on_file_removed);
}

// Does not wait for a running scan, which stops at its next check of the flag. The scan shares
// ownership of the flag, so it can still read it after the panel is gone.
DropArea::~DropArea() {
    cancel_->store(true);
}

QStringList DropArea::paths_from_urls(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls)
        paths << (url.isLocalFile() ? url.toLocalFile() : QString());
    return paths;
}

void DropArea::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void DropArea::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    _handle_paths(paths_from_urls(event->mimeData()->urls()));
}

void DropArea::_open_dialog() {
    const QStringList files = dialog_service().open_files(this, QStringLiteral("Select Documents"),
                                                          input_dir_, FILE_TYPES_FORMATED);
    // A cancelled dialog gives no files; scanning an empty list would bring up the "No Files
    // Found" box.
    if (!files.isEmpty())
        _handle_paths(files);
}

// The whole list is queued as one entry, so one drop or dialog is one scan and one
// intake_finished.
void DropArea::_handle_paths(const QStringList& paths) {
    pending_.append(paths);
    if (!scanning_)
        start_next_scan();
}

void DropArea::start_next_scan() {
    if (pending_.isEmpty())
        return;
    scanning_ = true;
    const QStringList given = pending_.takeFirst();
    // accepted_set_ is copied now, not when the paths were queued, so files accepted by earlier
    // scans are already filtered out.
    auto* scan = new IntakeScan(given, accepted_set_, cancel_);
    // Connected before start() so that the result cannot be missed. Having the panel as context
    // delivers the call in its thread and drops it once the panel is destroyed.
    connect(scan, &IntakeScan::scanned, this,
            [this, given](const IntakeResult& result) { on_scanned(given, result); });
    scan->start();
}

void DropArea::on_scanned(const QStringList& given, const IntakeResult& result) {
    scanning_ = false;
    QStringList fresh;
    fresh.reserve(result.files.size());
    // The scan filtered against the set as it was at its start; the current set decides here.
    for (const QString& file : result.files) {
        if (!accepted_set_.contains(file))
            fresh << file;
    }
    if (fresh.isEmpty()) {
        dialog_service().information(this, QStringLiteral("No Files Found"),
                                     QStringLiteral("No supported files found."));
    } else {
        for (const QString& file : fresh)
            accepted_set_.insert(file);
        accepted_ += fresh;
        // The next dialog opens in the parent of the first non-empty path: /a/scans/x.pdf gives
        // /a/scans, and the folder /a/scans/ gives /a. Without cleanPath the trailing slash would
        // make that /a/scans.
        const auto first =
            std::find_if(given.begin(), given.end(), [](const QString& p) { return !p.isEmpty(); });
        if (first != given.end())
            input_dir_ = QFileInfo(QDir::cleanPath(*first)).absolutePath();
        list_->add_files(fresh, result.protection, result.sizes);
        setCurrentIndex(1);
        emit files_selected(accepted_);
    }
    // Comes before the next scan starts, so is_scanning() is still false for directly connected
    // slots even when more lists are waiting.
    emit intake_finished();
    start_next_scan();
}

// Removing the last file reports files_cleared instead of files_selected with an empty list, and
// goes back to page 0.
void DropArea::on_file_removed(const QString& path) {
    if (accepted_set_.remove(path))
        accepted_.removeOne(path);
    if (accepted_.isEmpty()) {
        setCurrentIndex(0);
        emit files_cleared();
    } else {
        emit files_selected(accepted_);
    }
}

// Both containers are emptied before the signal, so a slot that calls get_files() sees no files.
void DropArea::clear_files() {
    accepted_.clear();
    accepted_set_.clear();
    list_->clear_files();
    setCurrentIndex(0);
    emit files_cleared();
}

void DropArea::set_file_status(const QString& path, const FileStatus& status,
                               const QString& renamed_to, const QString& progress_text,
                               const std::optional<ProcessingResult>& result) {
    list_->set_file_status(path, status, renamed_to, progress_text, result);
}

void DropArea::mark_file_unlocked(const QString& path) {
    list_->mark_file_unlocked(path);
}
void DropArea::set_tally_config(SharedTallyConfig config) {
    list_->set_tally_config(std::move(config));
}
void DropArea::set_controls_enabled(bool enabled) {
    list_->set_controls_enabled(enabled);
}
void DropArea::lock() {
    list_->lock_all();
}
void DropArea::unlock() {
    list_->unlock_all();
}

// Three answers: no value for an unlisted path, otherwise the row's current flag, true or false.
// Test for a value before reading it.
std::optional<bool> DropArea::is_protected(const QString& path) const {
    const FileRowState* row = list_->row(path);
    if (!row)
        return std::nullopt;
    return row->is_protected;
}

} // namespace scrivara

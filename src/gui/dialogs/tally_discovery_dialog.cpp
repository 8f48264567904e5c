/*
 * Scans the local network for a Tally server on a background thread and shows the progress in a
 * modal dialog. The dialog's constructor starts the worker, whose run() makes one blocking scan
 * and turns the scan's callbacks into signals; the dialog's slots handle these in the GUI thread.
 * The final signal either stores the address and accepts, or leaves the dialog open with a Close
 * button. Once closed_ is set, late signals change nothing, so the dialog can go away without
 * waiting for the scan.
 */
#include "gui/dialogs/tally_discovery_dialog.h"

#include "gui/theme_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcDiscoveryDialog, "scrivara.gui.dialogs.tally_discovery_dialog")

namespace scrivara {
namespace {

// Registers the optional address with Qt's type system at program start, so that a queued signal
// can carry it. Only the call's side effect matters, not the constant.
[[maybe_unused]] const int kResultType = qRegisterMetaType<OptionalDiscoveredAddress>();

QString address_text(const QString& host, int port) {
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace

// ---- DiscoveryWorker ----

DiscoveryWorker::DiscoveryWorker(std::vector<int> ports, std::optional<std::string> local_address)
    : ports_(std::move(ports)), local_address_(std::move(local_address)) {
    // Nobody owns the worker, so it deletes itself in its creator's thread after run() has ended.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

DiscoveryWorker::~DiscoveryWorker() {
    // Only reached after finished (deleteLater) or when the thread never started.
    cancel();
    // Destroying a QThread that still runs aborts the program, so the destructor waits; for a
    // thread never started this returns at once.
    wait();
}

void DiscoveryWorker::cancel() {
    // This flag is set before the one the scan watches. In the opposite order the scan could stop
    // and run() could check this flag before it was set, letting a result through.
    cancelled_by_caller_.store(true);
    cancel_.store(true);
}

void DiscoveryWorker::run() {
    OptionalDiscoveredAddress result;
    try {
        tally::DiscoveryOptions options;
        options.ports = ports_;
        // The scan gets the flag's address, which stays valid because the worker outlives run().
        options.cancel = &cancel_;
        options.local_address = local_address_;
        // The receivers live in the GUI thread, so signals emitted from a scanning thread are
        // queued to it.
        options.on_progress = [this](int checked, int total) { emit progress(checked, total); };
        options.on_found = [this](const std::string& host, int port) {
            emit found(QString::fromStdString(host), port);
        };
        // An exception leaving run() would end the program, so both handlers log it and report no
        // server instead.
        result = tally::discover_tally(options);
    } catch (const std::exception& e) {
        qCCritical(lcDiscoveryDialog).noquote()
            << QStringLiteral("Tally discovery worker crashed\nTraceback: %1: %2")
                   .arg(QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
        result.reset();
    } catch (...) {
        qCCritical(lcDiscoveryDialog).noquote()
            << QStringLiteral("Tally discovery worker crashed\nTraceback: unknown exception type");
        result.reset();
    }
    // A scan stopped by its caller reports none, even when a probe answered meanwhile.
    if (cancelled_by_caller_.load())
        result.reset();
    // Sent after success, failure and cancellation alike, because the dialog relies on it to leave
    // its scanning state.
    emit finished_with_result(result);
}

// ---- percentage ----

std::optional<int> discovery_percentage(int checked, int total) {
    if (total <= 0)
        return std::nullopt;
    // Widened before multiplying, as checked * 100 overflows a 32-bit int above 21,474,836. For
    // example, 253 of 254 gives 25300 / 254 = 99, so 100 is not shown early, and 260 of 254 gives
    // 102, cut to 100.
    const long long pct = static_cast<long long>(checked) * 100 / total;
    return static_cast<int>(std::clamp<long long>(pct, 0, 100));
}

// ---- TallyDiscoveryDialog ----

TallyDiscoveryDialog::TallyDiscoveryDialog(std::vector<int> ports, QWidget* parent,
                                           std::optional<std::string> local_address)
    : QDialog(parent), ports_(ports.empty() ? tally::DEFAULT_PORTS : std::move(ports)) {
    setWindowTitle(QStringLiteral("Searching for Tally"));
    setModal(true);
    setMinimumWidth(440);

    auto* root = new QVBoxLayout(this);
    root->setSpacing(12);

    auto* intro = new QLabel(QStringLiteral("Searching the local network for a Tally instance.\n"
                                            "This usually takes a few seconds."),
                             this);
    intro->setObjectName(QStringLiteral("discoveryIntro"));
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    root->addWidget(intro);

    auto* progress_row = new QHBoxLayout;
    progress_row->setSpacing(10);
    progress_bar_ = new QProgressBar(this);
    progress_bar_->setObjectName(QStringLiteral("discoveryProgress"));
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setTextVisible(false);
    progress_bar_->setFixedHeight(6);
    progress_row->addWidget(progress_bar_, 1);
    percent_label_ = new QLabel(QStringLiteral("0%"), this);
    percent_label_->setObjectName(QStringLiteral("discoveryPercent"));
    percent_label_->setTextFormat(Qt::PlainText);
    percent_label_->setMinimumWidth(40);
    percent_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_row->addWidget(percent_label_);
    root->addLayout(progress_row);

    status_label_ = ThemeManager::make_muted_label(QStringLiteral("Starting scan…"), this);
    // Carries addresses the scan found: never read as markup.
    status_label_->setTextFormat(Qt::PlainText);
    root->addWidget(status_label_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    action_button_ = new QPushButton(QStringLiteral("Cancel"), this);
    action_button_->setObjectName(QStringLiteral("discoveryActionBtn"));
    action_button_->setAutoDefault(false);
    buttons->addWidget(action_button_);
    root->addLayout(buttons);
    // The same button serves as Cancel and later as Close; both reject.
    connect(action_button_, &QPushButton::clicked, this, &TallyDiscoveryDialog::reject);

    // The worker gets a copy of the ports because ports() still returns them. Signals are
    // connected before start(), so none is missed.
    auto* worker = new DiscoveryWorker(ports_, std::move(local_address));
    worker_ = worker;
    connect(worker, &DiscoveryWorker::progress, this, &TallyDiscoveryDialog::on_progress);
    connect(worker, &DiscoveryWorker::found, this, &TallyDiscoveryDialog::on_found);
    connect(worker, &DiscoveryWorker::finished_with_result, this,
            &TallyDiscoveryDialog::on_finished);
    worker->start();
}

TallyDiscoveryDialog::~TallyDiscoveryDialog() {
    stop_scan();
}

// worker_ turns null once the worker has deleted itself. This only sets flags and does not wait,
// so the GUI stays responsive.
void TallyDiscoveryDialog::stop_scan() {
    if (worker_)
        worker_->cancel();
}

void TallyDiscoveryDialog::reject() {
    // Setting the flag is enough: the worker owns itself and its late result lands nowhere.
    closed_ = true;
    stop_scan();
    QDialog::reject();
}

void TallyDiscoveryDialog::on_progress(int checked, int total) {
    if (closed_)
        return;
    const auto pct = discovery_percentage(checked, total);
    // Without a usable total the display keeps its last values.
    if (!pct)
        return;
    progress_bar_->setValue(*pct);
    percent_label_->setText(QStringLiteral("%1%").arg(*pct));
    status_label_->setText(QStringLiteral("Scanning… %1/%2").arg(checked).arg(total));
}

// Only the status text changes here; the address that callers get is taken from the final result.
void TallyDiscoveryDialog::on_found(const QString& host, int port) {
    if (closed_)
        return;
    status_label_->setText(QStringLiteral("Found Tally at ") + address_text(host, port));
}

void TallyDiscoveryDialog::on_finished(const OptionalDiscoveredAddress& result) {
    if (closed_)
        return;
    result_ = result;
    // A scan may end before its last progress step, so the bar is filled explicitly.
    progress_bar_->setValue(100);
    percent_label_->setText(QStringLiteral("100%"));
    if (result_) {
        status_label_->setText(QStringLiteral("Connected to Tally at ") +
                               address_text(QString::fromStdString(result_->host), result_->port));
        // Signals still queued must not overwrite the final text, so the dialog counts as closed
        // before accept(). result_ is already stored for the caller by then.
        closed_ = true;
        accept();
        return;
    }
    // closed_ stays false here: the dialog remains open with the message until the user closes it
    // through reject().
    status_label_->setText(QStringLiteral("No Tally instance found on the local network."));
    action_button_->setText(QStringLiteral("Close"));
}

} // namespace scrivara

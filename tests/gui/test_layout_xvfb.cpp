// Every page of the window and every dialog laid out on a real X server at the window's
// minimum, first and a roomy size, in both themes: no child widget outside its parent, no
// two siblings overlapping, nothing squeezed below the size it needs, and where a page is
// taller than the window it scrolls. Check boxes are sampled for a visible box in both
// palettes. Screenshots are kept under <build>/test_output.

#include "api/keychain.h"
#include "core/storage_manager.h"
#include "fakes/support.h"
#include "gui/about.h"
#include "gui/dialogs/api_key_dialog.h"
#include "gui/dialogs/ledger_picker_dialog.h"
#include "gui/dialogs/password_prompt_dialog.h"
#include "gui/dialogs/tally_discovery_dialog.h"
#include "gui/document_types_editor.h"
#include "gui/drop_area.h"
#include "gui/gui_support.h"
#include "gui/main_window.h"
#include "gui/option_card.h"
#include "gui/process_page.h"
#include "gui/processed_documents_page.h"
#include "gui/results_screen.h"
#include "gui/review_dialog.h"
#include "gui/settings_page.h"
#include "gui/sidebar.h"
#include "gui/tally_page.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"
#include "utils/decryption.h"
#include "utils/paths.h"
#include "gui/xvfb_support.h"

#include <QAbstractSpinBox>
#include <QBoxLayout>
#include <QGroupBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// Puts the main window and the dialogs into many states and measures the real widget geometry in
// each. The measuring is a recursive walk, check_tree(), which compares each widget with
// needed_size() and with its siblings and adds plain text lines to a list of faults. The tests
// gather these lines over all states and fail once at the end, so a single run reports everything
// it found. Check boxes are judged from screenshot pixels instead, by the contrast between their
// outline and the colour beside them. The theme and the configuration are global, so each test
// sets the theme, and pages() writes the configuration, before building a window.
const char* const kCatalog = R"(version = "1.0"

[[document_types]]
name = "Invoice"
description = "A bill from a supplier"

[[document_types.fields]]
name = "invoice number"
description = "The supplier's number"
required = true
example = "INV-7"

[[document_types.fields]]
name = "total"
example = "1,200.00"

[document_types.naming]
template = "{DocumentType}_{InvoiceNumber}"
)";

// A readable name for a widget in a failure message: class, object name, text.
QString describe(const QWidget* w) {
    // A button with the object name collapseBtn and no text reads QPushButton#collapseBtn. Text is
    // added for buttons, labels and group boxes only, with labels cut to 30 characters to keep
    // fault lines short.
    QString text = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        text += QLatin1Char('#') + w->objectName();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty())
        text += QStringLiteral(" \"%1\"").arg(button->text());
    else if (const auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty())
        text += QStringLiteral(" \"%1\"").arg(label->text().left(30));
    else if (const auto* group = qobject_cast<const QGroupBox*>(w))
        text += QStringLiteral(" \"%1\"").arg(group->title());
    return text;
}

// The sidebar's collapse button placed at the origin would read (0,0 22x22).
QString rect_text(const QRect& r) {
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The size a layout would give the widget at the least: the rule Qt's layouts follow.
QSize needed_size(const QWidget* w) {
    const QSizePolicy policy = w->sizePolicy();
    const QSize hint = w->sizeHint();
    const QSize min_hint = w->minimumSizeHint();
    QSize need(0, 0);
    // A policy with the shrink flag may go down to the minimum hint; one without it must keep its
    // size hint. With a hint of 120 and a minimum hint of 80, Preferred needs 80 and Fixed needs
    // 120. Ignored leaves the need at 0. The height below follows the same rule.
    if (policy.horizontalPolicy() != QSizePolicy::Ignored)
        need.setWidth((policy.horizontalPolicy() & QSizePolicy::ShrinkFlag)
                          ? min_hint.width()
                          : qMax(hint.width(), min_hint.width()));
    if (policy.verticalPolicy() != QSizePolicy::Ignored)
        need.setHeight((policy.verticalPolicy() & QSizePolicy::ShrinkFlag)
                           ? min_hint.height()
                           : qMax(hint.height(), min_hint.height()));
    // An explicit minimum replaces the hint even when it is smaller: a minimum of 50 over a hint
    // of 120 gives 50. A value of 0 means none was set.
    if (w->minimumWidth() > 0)
        need.setWidth(w->minimumWidth());
    if (w->minimumHeight() > 0)
        need.setHeight(w->minimumHeight());
    // A sheet's min-width replaces a widget's own minimum; a button's text needs its hint.
    if (const auto* button = qobject_cast<const QPushButton*>(w); button && !button->text().isEmpty())
        need.setWidth(qMax(need.width(), w->sizeHint().width()));
    // Wrapped text needs its height at the width it got; a column of such widgets the least
    // its layout can give them at that width.
    if (w->hasHeightForWidth() && w->minimumHeight() == 0) {
        // For a wrapped label the height at its actual width replaces the earlier value, whose
        // hint was worked out for another width. For a box layout the height is only ever raised.
        if (const auto* label = qobject_cast<const QLabel*>(w); label && label->wordWrap())
            need.setHeight(w->heightForWidth(w->width()));
        else if (auto* box = qobject_cast<QBoxLayout*>(w->layout()))
            need.setHeight(qMax(need.height(), box->minimumHeightForWidth(w->width())));
    }
    // The maximum wins over everything before it, so a widget of fixed size is not asked for more
    // than it can have. The lower bound of 0 turns the -1 of an invalid hint into no need at all.
    return need.boundedTo(w->maximumSize()).expandedTo(QSize(0, 0));
}

// Widgets whose insides are Qt's own business.
bool is_leaf(const QWidget* w) {
    // Lists, tables and text views are scroll areas with inner parts of their own, so they stop
    // the walk. A plain QScrollArea holds our widgets and is walked. A leaf still has its own size
    // checked, since check_tree() asks only after that.
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QTabBar*>(w) || qobject_cast<const QScrollBar*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractButton*>(w) ||
           qobject_cast<const QProgressBar*>(w) || qobject_cast<const QLabel*>(w) ||
           (qobject_cast<const QAbstractScrollArea*>(w) && !qobject_cast<const QScrollArea*>(w));
}

bool shown(const QWidget* w) {
    // isHidden() tells whether the widget itself was hidden, as a stacked widget does with its
    // other pages. Windows are left out because their geometry is in screen coordinates, not the
    // parent's.
    return !w->isHidden() && !w->isWindow();
}

// Walks the tree below `w` and lists what lies outside, overlaps or is squeezed.
void check_tree(const QWidget* w, const QString& where, QStringList& faults) {
    // The size check comes before the leaf test, so that buttons, labels and fields are measured
    // too.
    const QSize need = needed_size(w);
    if (w->width() < need.width() || w->height() < need.height())
        faults << QStringLiteral("%1: %2 is %3x%4, needs %5x%6")
                      .arg(where, describe(w))
                      .arg(w->width())
                      .arg(w->height())
                      .arg(need.width())
                      .arg(need.height());
    if (is_leaf(w))
        return;
    // A body larger than its view is the normal case for scrolling, so it is not compared with the
    // viewport as a child with its parent. Only a body too wide where the horizontal bar is
    // switched off is a fault, because that part can never be reached.
    if (const auto* scroll = qobject_cast<const QScrollArea*>(w)) {
        const QWidget* body = scroll->widget();
        if (!body || body->isHidden())
            return;
        if (scroll->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff &&
            body->width() > scroll->viewport()->width())
            faults << QStringLiteral("%1: %2 is %3 wide in a %4 wide view without a scroll bar")
                          .arg(where, describe(body))
                          .arg(body->width())
                          .arg(scroll->viewport()->width());
        check_tree(body, where, faults);
        return;
    }
    // Only the current tab is walked. A caller that wants all tabs has to switch through them, as
    // pages() does for the Tally page.
    if (const auto* tabs = qobject_cast<const QTabWidget*>(w)) {
        if (tabs->currentWidget())
            check_tree(tabs->currentWidget(), where, faults);
        return;
    }
    QList<const QWidget*> children;
    // Direct children only; deeper ones are reached through the recursion below. Layouts and other
    // objects that are not widgets drop out in the cast.
    for (const QObject* object : w->children()) {
        const auto* child = qobject_cast<const QWidget*>(object);
        if (child && shown(child))
            children << child;
    }
    // A child's geometry is given in its parent's coordinates, and rect() starts at 0,0, so the
    // two can be compared directly.
    const QRect inside = w->rect();
    for (qsizetype i = 0; i < children.size(); ++i) {
        const QWidget* child = children[i];
        if (!inside.contains(child->geometry()))
            faults << QStringLiteral("%1: %2 %3 lies outside %4 %5")
                          .arg(where, describe(child), rect_text(child->geometry()), describe(w),
                               rect_text(inside));
        // Starting at i + 1 compares each pair once: three children give three comparisons.
        // Widgets that only touch do not intersect; one at x 0 with width 100 ends at pixel 99,
        // and its neighbour may start at 100.
        for (qsizetype j = i + 1; j < children.size(); ++j) {
            if (child->geometry().intersects(children[j]->geometry()))
                faults << QStringLiteral("%1: %2 %3 overlaps %4 %5")
                              .arg(where, describe(child), rect_text(child->geometry()),
                                   describe(children[j]), rect_text(children[j]->geometry()));
        }
        check_tree(child, where, faults);
    }
}

QStringList layout_faults(QWidget* top, const QString& where) {
    // Layout changes are posted as events, so the geometry is read only after the loop has run.
    // The short wait covers events that follow from the first ones.
    QCoreApplication::processEvents();
    QTest::qWait(30);
    QStringList faults;
    check_tree(top, where, faults);
    return faults;
}

// The indicator of a check box in window coordinates.
QRect indicator_rect(QCheckBox* box, QWidget* window) {
    // The style reports the indicator in the check box's own coordinates. Mapping its corner to
    // the window makes the result usable as pixel positions in a screenshot of that window.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect rect = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    return {box->mapTo(window, rect.topLeft()), rect.size()};
}

// How far the strongest pixel of the indicator's outline stands from the colour beside the box.
int indicator_contrast(const QImage& shot, const QRect& indicator, const QColor& background) {
    const QRect& ring = indicator;
    // Looks at the two outermost pixels on each side, so an outline drawn one pixel further in is
    // still met. An indicator 16 wide from x 10 is sampled in columns 10, 11, 24 and 25. One
    // strong pixel is enough, because the largest distance counts.
    int best = 0;
    for (int x = ring.left(); x <= ring.right(); ++x)
        for (int y : {ring.top(), ring.top() + 1, ring.bottom() - 1, ring.bottom()})
            best = qMax(best, distance(shot.pixelColor(x, y), background));
    for (int y = ring.top(); y <= ring.bottom(); ++y)
        for (int x : {ring.left(), ring.left() + 1, ring.right() - 1, ring.right()})
            best = qMax(best, distance(shot.pixelColor(x, y), background));
    return best;
}

QList<RenameProposal> review_proposals() {
    return {{QStringLiteral("/tmp/a.pdf"), QStringLiteral("a.pdf"),
             QStringLiteral("Invoice_Acme_2024.pdf")},
            {QStringLiteral("/tmp/b.pdf"), QStringLiteral("b.pdf"),
             QStringLiteral("Invoice_Acme_2024_1.pdf")}};
}

} // namespace

// The home, the catalog and the recorded document are prepared once and shared by all tests.
// pages(), dialogs() and check_boxes() each run once per row of their _data slot and build their
// own windows.
class LayoutXvfbTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // On another platform the geometry would not come from an X server. A failure in
        // initTestCase() keeps all the tests from running, so this shows up once and clearly.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        home_ = temporary_home();
        QVERIFY(home_);
        set_credential_store_for_tests(std::make_shared<InMemoryCredentialStore>());
        dialogs_ = install_scripted_dialogs();
        ThemeManager::initialize(qApp);
        // The catalog's single type gives the document types page its row 0, which pages()
        // selects. It is written before any window is built.
        QVERIFY(write_file(home_->path() + QStringLiteral("/.scrivara/document_types.toml"),
                           kCatalog));
        // One recorded document, so History can show its detail panel.
        const QString file = home_->path() + QStringLiteral("/Invoice_Acme_2024.pdf");
        // The file really exists because pages() also hands it to the drop area, not only to the
        // storage.
        QVERIFY(write_file(file, "%PDF-1.4 layout"));
        StorageManager storage;
        storage.save_document(file, QStringLiteral("Invoice"),
                              Json::parse(R"({"vendor": "Acme Traders", "total": "1,200.00"})"),
                              QStringLiteral("cloud"), QStringLiteral("model"), 1.5, file, 0.9,
                              QStringLiteral("success"), std::nullopt, true,
                              QStringLiteral("2024"), QStringLiteral("An invoice from Acme."));
    }
    void cleanupTestCase() { ThemeManager::apply_theme(false); }

    void pages_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("tally");
        // Three sizes, two themes and two modes make 12 rows, named for example "960x600 dark
        // tally".
        for (const QSize size : {QSize(960, 600), QSize(960, 700), QSize(1280, 800)})
            for (const bool dark : {false, true})
                for (const bool tally : {false, true}) {
                    const QString name = QStringLiteral("%1x%2 %3 %4")
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                             .arg(tally ? QStringLiteral("tally") : QStringLiteral("cloud"));
                    QTest::newRow(qPrintable(name)) << size << dark << tally;
                }
    }

    // Takes one window through its pages in stack order: 0 process, 1 results, 2 history, 3
    // document types, 4 Tally, 5 settings. The states build on each other, so a step that changes
    // something lasting, such as the batch state, undoes it before the next page.
    void pages() {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        QFETCH(bool, tally);
        ThemeManager::apply_theme(dark);
        {
            // Written before the window is created, so that it starts out in the wanted mode. The
            // Tally rows also switch to enterprise mode.
            ConfigManager manager;
            AppConfig config = manager.read();
            config_set(config, {"tally", "enabled"}, AppConfig(tally));
            // No host: the Tally page asks nothing of the network.
            config_set(config, {"tally", "host"}, AppConfig(std::string()));
            config_set(config, {"llm", "processing_mode"},
                       AppConfig(std::string(tally ? "enterprise" : "cloud")));
            manager.write(config);
        }
        MainWindow window;
        window.move(0, 0);
        window.resize(size);
        window.show();
        // The X server applies sizes asynchronously, so the test waits until the window really has
        // the requested size. A window whose minimum is larger than 960x600 would fail here.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(window.size(), size);
        const QString tag = QStringLiteral("%1x%2_%3_%4")
                                .arg(size.width())
                                .arg(size.height())
                                .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                .arg(tally ? QStringLiteral("tally") : QStringLiteral("cloud"));

        QStringList faults;
        // Shows a page, lets it settle and walks the whole window, so the sidebar is measured
        // again with each page. The same index is visited more than once when the page's content
        // has changed, and `what` then tells the states apart in the fault lines.
        const auto visit = [&](int index, const QString& what) {
            window.stack()->setCurrentIndex(index);
            QTest::qWait(60);
            faults << layout_faults(&window, what);
            // Screenshots of the tightest size only: grabs are slow on a loaded X server.
            if (size == QSize(960, 600))
                grab(&window, QStringLiteral("layout_") + what + QLatin1Char('_') + tag);
        };

        // Records a fault and carries on, unlike QVERIFY, which would end the test and hide what
        // comes later. QVERIFY is kept for conditions without which the following lines could not
        // run.
        const auto expect = [&](bool ok, const QString& fault) {
            if (!ok)
                faults << fault;
        };

        // Process: the cards keep their width; five do not fit one row at 960.
        ProcessPage* process = window.process_page();
        const QList<OptionCard*> cards{process->card_rename, process->card_organize,
                                       process->card_skip_hidden, process->card_auto_push_tally,
                                       process->card_force_reprocess};
        visit(0, QStringLiteral("process"));
        int visible_cards = 0;
        for (OptionCard* card : cards) {
            if (card->isHidden())
                continue;
            ++visible_cards;
            expect(card->width() >= 160, QStringLiteral("card %1 wide").arg(card->width()));
        }
        // Tally mode shows one card more than cloud mode. The count also shows that the width
        // check above did not pass merely because the cards were hidden.
        QCOMPARE(visible_cards, tally ? 5 : 4);
        // Every part of the page can be reached: the main button comes into view once the
        // page is scrolled to it.
        auto* process_scroll = process->findChild<QScrollArea*>();
        expect(process_scroll != nullptr, QStringLiteral("process page does not scroll"));
        if (process_scroll) {
            // Scrolls first and then compares in viewport coordinates: after scrolling, the button
            // must lie wholly inside the visible part. A button that is merely below the fold
            // before scrolling is no fault.
            process_scroll->ensureWidgetVisible(process->main_button);
            QTest::qWait(30);
            const QRect button(process->main_button->mapTo(process_scroll->viewport(), QPoint()),
                               process->main_button->size());
            expect(process_scroll->viewport()->rect().contains(button),
                   QStringLiteral("main button out of reach at %1").arg(rect_text(button)));
        }

        // With files listed, during a batch.
        {
            DropArea* area = process->drop_area;
            // The spy is set up before the paths are handed over, so the signal cannot be missed.
            // wait() counts only emissions that arrive while it waits, which means the intake has
            // to finish from the event loop.
            QSignalSpy intake(area, &DropArea::intake_finished);
            const QStringList files{home_->path() + QStringLiteral("/Invoice_Acme_2024.pdf")};
            area->_handle_paths(files);
            QVERIFY(intake.wait(20000));
            process->set_processing_state(true);
            visit(0, QStringLiteral("process_files"));
            // Set back because the same window is used for all the pages that follow.
            process->set_processing_state(false);
        }

        visit(1, QStringLiteral("results"));
        {
            // One record for each status shown here, with the two that gained no new name left
            // empty. The numbers passed along agree: three files, one of each kind.
            const QList<FileStatusRecord> records{
                {QStringLiteral("scan.pdf"), QStringLiteral("Invoice_Acme_2024.pdf"),
                 file_status::success, std::nullopt},
                {QStringLiteral("broken.pdf"), QString(), file_status::error, std::nullopt},
                {QStringLiteral("seen.pdf"), QString(), file_status::skipped, std::nullopt}};
            window.results_screen()->show_results({3, 1, 1, 1}, records);
            visit(1, QStringLiteral("results_filled"));
        }
        visit(2, QStringLiteral("history"));
        ProcessedDocumentsPage* history = window.history_page();
        // The rows may arrive after the page is shown, so the test waits for the document recorded
        // in initTestCase() before selecting it.
        QTRY_VERIFY_WITH_TIMEOUT(history->table->rowCount() > 0, 20000);
        history->table->selectRow(0);
        // The detail panel takes room from the rest of the page, so the layout is checked again
        // once it is visible.
        QTRY_VERIFY(history->detail_panel->isVisible());
        visit(2, QStringLiteral("history_detail"));
        expect(history->status_combo->width() >= 120,
               QStringLiteral("status drop-down %1 wide").arg(history->status_combo->width()));

        DocumentTypesPage* types = window.document_types_page();
        visit(3, QStringLiteral("types_empty"));
        types->type_list()->setCurrentRow(0);
        visit(3, QStringLiteral("types_selected"));

        // The stack returns a plain QWidget. The cast gives null if another page sits at index 4,
        // and the check after it stops the test before that is used. The page is there in cloud
        // mode as well, since every row visits it.
        auto* tally_page = qobject_cast<TallyPage*>(window.stack()->widget(4));
        QVERIFY(tally_page);
        for (int tab = 0; tab < tally_page->tabs()->count(); ++tab) {
            // Each tab has to be made current, because check_tree() looks into the current one
            // only.
            tally_page->tabs()->setCurrentIndex(tab);
            visit(4, QStringLiteral("tally_tab%1").arg(tab));
            for (auto* combo : tally_page->tabs()->currentWidget()->findChildren<QComboBox*>())
                expect(combo->width() >= 200,
                       QStringLiteral("tally tab %1: selector %2 wide").arg(tab).arg(combo->width()));
        }

        SettingsPage* settings = window.settings_page();
        // Set explicitly, so that the first visit shows the short form of the page whatever state
        // it opened in.
        settings->advanced_check->setChecked(false);
        visit(5, QStringLiteral("settings"));
        settings->advanced_check->setChecked(true);
        visit(5, QStringLiteral("settings_advanced"));
        settings->advanced_check->setChecked(false);

        // Date fields show the whole date: with the cursor at its end, its start is not
        // scrolled out of the field.
        for (QDateEdit* edit : window.findChildren<QDateEdit*>()) {
            // The text of a date field sits in an inner line edit, which scrolls its content when
            // the field is too narrow.
            auto* line = edit->findChild<QLineEdit*>();
            QVERIFY(line);
            // The cursor at the end minus the width of the text gives the x where the text starts.
            // With a text of 70 pixels and the cursor at 66, the start is at -4 and cut off; at 74
            // it starts at 4 and fits, if the line edit is at least 74 wide.
            const int text = line->fontMetrics().horizontalAdvance(line->text());
            line->setCursorPosition(static_cast<int>(line->text().size()));
            const int end = line->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            expect(end - text >= 0 && end <= line->width(),
                   QStringLiteral("%1 is %2 wide for \"%3\"")
                       .arg(describe(edit))
                       .arg(edit->width())
                       .arg(edit->text()));
        }

        // The sidebar's own sizes.
        SidebarWidget* sidebar = window.sidebar();
        auto* bar = sidebar->findChild<QProgressBar*>();
        QVERIFY(bar);
        expect(bar->height() == 4, QStringLiteral("success bar %1 high").arg(bar->height()));
        auto* collapse = sidebar->findChild<QPushButton*>(QStringLiteral("collapseBtn"));
        QVERIFY(collapse);
        expect(collapse->size() == QSize(22, 22),
               QStringLiteral("collapse button %1x%2").arg(collapse->width()).arg(collapse->height()));

        // Each fault gets its own line in the output; the check after it then fails once with
        // their number.
        for (const QString& fault : faults)
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 layout faults").arg(faults.size())));
        window.close();
    }

    // Each dialog lays out cleanly at its first size and at its minimum.
    void dialogs_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void dialogs() {
        QFETCH(bool, dark);
        ThemeManager::apply_theme(dark);
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        AppConfig config = ConfigManager::defaults();
        QStringList faults;
        // At its opening size and at its own minimum.
        const auto check = [&](QDialog& dialog, const QString& name) {
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QTest::qWait(60);
            faults << layout_faults(&dialog, name);
            grab(&dialog, QStringLiteral("layout_dialog_") + name + suffix);
            // Takes the larger value in each direction: a hint of 300x200 with a minimum of
            // 400x150 gives 400x200. That is the smallest size the dialog should have to cope
            // with.
            dialog.resize(dialog.minimumSizeHint().expandedTo(dialog.minimumSize()));
            QTest::qWait(60);
            faults << layout_faults(&dialog, name + QStringLiteral(" at its minimum"));
            dialog.close();
        };
        {
            // Each dialog lives in its own block, so it is gone before the next one is built.
            APIKeyDialog dialog(nullptr, std::string("http://127.0.0.1:9"));
            check(dialog, QStringLiteral("api_key"));
        }
        {
            AboutDialog dialog(QStringLiteral("1.3.0"));
            check(dialog, QStringLiteral("about"));
        }
        {
            // Scans loopback only, on a port where nothing listens.
            TallyDiscoveryDialog dialog({closed_loopback_port()}, nullptr,
                                        std::string("127.0.0.5"));
            check(dialog, QStringLiteral("tally_discovery"));
        }
        {
            LedgerPickerOptions options;
            options.prompt = QStringLiteral("Pick the supplier's ledger");
            options.suggested_name = QStringLiteral("Acme Traders");
            LedgerPickerDialog dialog(options);
            check(dialog, QStringLiteral("ledger_picker"));
        }
        {
            ReviewDialog dialog(review_proposals());
            check(dialog, QStringLiteral("review"));
        }
        {
            const QString fixtures = qEnvironmentVariable("SCRIVARA_FIXTURES_DIR");
            // Without the variable the paths below would start at the root directory, so the test
            // stops here instead.
            QVERIFY(!fixtures.isEmpty());
            QStringList files;
            for (const char* f : {"office/rc4.doc", "pdf/user_aes256.pdf"})
                files << fixtures + QLatin1Char('/') + QLatin1String(f);
            const QString tmp = app_data_dir() + QStringLiteral("/tmp");
            // The directory is prepared before the dialog is given its path.
            prepare_private_tmp_dir(tmp);
            PasswordPromptDialog dialog(files, tmp);
            check(dialog, QStringLiteral("password_prompt"));
        }
        for (const QString& fault : faults)
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 layout faults").arg(faults.size())));
    }

    // Unticked boxes stand out from what lies around them, in both palettes.
    void check_boxes_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    // Measures unticked boxes only, because the fill of a ticked one would stand out even where
    // the outline does not. Weak spots are gathered as in the other tests and reported together at
    // the end.
    void check_boxes() {
        QFETCH(bool, dark);
        ThemeManager::apply_theme(dark);
        MainWindow window;
        window.resize(960, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QStringList weak;
        // Expects the box to be on the page currently shown and to be unticked. The screenshot is
        // of the whole window, which is why the indicator is mapped to window coordinates.
        const auto sample = [&](QCheckBox* box, const QString& name) {
            QVERIFY2(box && !box->isChecked(), qPrintable(name));
            QTest::qWait(80);
            const QImage shot =
                grab(&window, QStringLiteral("layout_checkbox_") + name +
                                  (dark ? QStringLiteral("_dark") : QStringLiteral("_light")));
            const QRect indicator = indicator_rect(box, &window);
            // A very small indicator would leave little outline to sample, so anything under 12
            // pixels wide fails outright.
            QVERIFY2(indicator.width() >= 12, qPrintable(name));
            // The colour just left of the box: what the box must stand out from.
            const QColor around = shot.pixelColor(indicator.left() - 2, indicator.center().y());
            const int contrast = indicator_contrast(shot, indicator, around);
            // An outline whose strongest pixel is 59 away from its surroundings counts as weak; 60
            // passes.
            if (contrast < 60)
                weak << QStringLiteral("%1: outline %2 from %3").arg(name).arg(contrast).arg(around.name());
        };
        // Index 5 is the settings page; it must be showing before the first box is sampled.
        window.stack()->setCurrentIndex(5);
        SettingsPage* settings = window.settings_page();
        settings->advanced_check->setChecked(false);
        sample(settings->advanced_check, QStringLiteral("advanced"));
        // The box is found by its label, so a change of that text has to be made here too. It is
        // unticked first because sample() insists on it.
        for (QCheckBox* box : settings->findChildren<QCheckBox*>()) {
            if (box->text() == QStringLiteral("Organize files by document type and year")) {
                box->setChecked(false);
                sample(box, QStringLiteral("organize"));
            }
        }
        // The sidebar's statistics block lies on the sidebar's own face.
        {
            const QImage shot = grab(&window, QStringLiteral("layout_sidebar") +
                                                  (dark ? QStringLiteral("_dark")
                                                        : QStringLiteral("_light")));
            // The block is found through its heading: the parent of the label with that text.
            QWidget* stats = nullptr;
            for (QLabel* label : window.sidebar()->findChildren<QLabel*>())
                if (label->text() == QStringLiteral("THIS MONTH"))
                    stats = label->parentWidget();
            // If the heading lay directly on the sidebar, the comparison below would only hold the
            // sidebar's colour against itself.
            QVERIFY(stats && stats != window.sidebar());
            // Sampled near the right edge at half height, away from the text: in a block of 200 by
            // 100 this is the point 196,50.
            const QColor face = shot.pixelColor(
                stats->mapTo(&window, QPoint(stats->width() - 4, stats->height() / 2)));
            // Must match exactly, unlike the outlines: any difference would show the block as a
            // patch of another colour.
            if (distance(face, key("SIDEBAR_BG")) > 0)
                weak << QStringLiteral("statistics block: %1 on the sidebar's %2")
                            .arg(face.name(), key("SIDEBAR_BG").name());
        }
        window.close();
        // A box on the window background of a dialog.
        ReviewDialog review(review_proposals());
        review.show();
        QVERIFY(QTest::qWaitForWindowExposed(&review));
        QTest::qWait(80);
        {
            // The same measurement as in sample(), written out because that lambda takes its
            // screenshot from the main window.
            QCheckBox* box = review.conflicts_filter();
            QVERIFY(box && !box->isChecked());
            const QImage shot = grab(&review, QStringLiteral("layout_checkbox_conflicts") +
                                                  (dark ? QStringLiteral("_dark")
                                                        : QStringLiteral("_light")));
            const QRect indicator = indicator_rect(box, &review);
            const QColor around = shot.pixelColor(indicator.left() - 2, indicator.center().y());
            const int contrast = indicator_contrast(shot, indicator, around);
            if (contrast < 60)
                weak << QStringLiteral("conflicts: outline %1 from %2").arg(contrast).arg(around.name());
        }
        QVERIFY2(weak.isEmpty(), qPrintable(weak.join(QStringLiteral("; "))));
    }

private:
    // Holds the catalog, the recorded file and the configuration for the whole run; the directory
    // goes when the test object does.
    std::unique_ptr<QTemporaryDir> home_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

// Written by hand instead of QTEST_MAIN because the platform is chosen while QApplication is
// constructed, so the variable has to be set before that.
int main(int argc, char** argv) {
    // The test environment selects the offscreen platform; this suite needs the X server.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    LayoutXvfbTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_layout_xvfb.moc"

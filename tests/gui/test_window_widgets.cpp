// The Process page's widgets, the intake panel, the sidebar and the overlays, offscreen.

#include "fakes/support.h"
#include "gui/about.h"
#include "gui/activity_feed.h"
#include "gui/confetti.h"
#include "gui/drop_area.h"
#include "gui/file_list_widget.h"
#include "gui/gui_support.h"
#include "gui/option_card.h"
#include "gui/process_page.h"
#include "gui/rename_pattern_bar.h"
#include "gui/shortcuts_overlay.h"
#include "gui/sidebar.h"
#include "gui/tally_hooks.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace scrivara;
using namespace scrivara::test_support;

// Lets a QVariant hold this type, which QSignalSpy needs in order to record a signal argument of
// it.
Q_DECLARE_METATYPE(std::optional<ProcessingResult>)

namespace {

// Paths are relative to the directory in the environment variable. If that is unset, the result
// starts at the file system root.
QString fixture(const char* rel) {
    return qEnvironmentVariable("SCRIVARA_FIXTURES_DIR") + QLatin1Char('/') + QLatin1String(rel);
}

// Success is set for every result, even in the "error" row of the Tally table, where the failure
// comes only from the separate status string.
ProcessingResult result_of(const char* type, bool from_cache = false) {
    ProcessingResult r;
    r.success = true;
    r.document_type = type;
    r.from_cache = from_cache;
    return r;
}

// Call this straight after starting an intake, before the event loop runs again. The spy is
// attached only here, so a signal sent earlier is missed and the wait ends with false after ten
// seconds.
bool wait_intake(DropArea& area) {
    QSignalSpy spy(&area, &DropArea::intake_finished);
    return spy.wait(10000);
}

} // namespace

// Receives the URLs that QDesktopServices would open.
class UrlSink final : public QObject {
    Q_OBJECT
public:
    // Only a reference is kept, so the list has to outlive the sink.
    explicit UrlSink(QStringList& urls) : urls_(urls) {}
    // QDesktopServices calls the handler by its name, so it must be known to the meta-object
    // system.
    Q_INVOKABLE void open(const QUrl& url) { urls_ << url.toString(); }

private:
    QStringList& urls_;
};

// All test functions share one temporary home and one set of scripted dialogs, made once in
// initTestCase. Each function builds its own widgets, so no widget state passes from one to the
// next.
class WindowWidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        home_ = temporary_home();
        QVERIFY(home_);
        dialogs_ = install_scripted_dialogs();
    }
    // Runs before every test function and every data row, so checks on shown dialogs see only
    // their own. Queued file answers are not cleared here: a test that queues one has to use it
    // up.
    void init() { dialogs_->shown.clear(); }

    // The signal means a change of state, not a call or a click: setting the present value and a
    // right click are both silent.
    void option_card_reports_changes_only() {
        OptionCard card(QStringLiteral("T"), QStringLiteral("D"), true);
        QSignalSpy spy(&card, &OptionCard::toggled);
        QCOMPARE(card.property("selected").toBool(), true);
        card.setChecked(true);
        QCOMPARE(spy.count(), 0);
        QTest::mouseClick(card.description_label(), Qt::RightButton);
        QCOMPARE(spy.count(), 0);
        // The explicit size puts the point (5, 70) inside the card, near its lower left corner.
        // The press alone toggles it, with no release needed.
        card.resize(200, 80);
        QTest::mousePress(&card, Qt::LeftButton, {}, QPoint(5, 70));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), false);
        QCOMPARE(card.property("selected").toBool(), false);
    }

    // Both names have a length limit, and the rows sit on its edges. A 30-character original is
    // cut to 21 characters plus an ellipsis. A new name of 28 characters is kept whole, while one
    // of 29 is cut to 25 plus an ellipsis.
    void pattern_bar_example_data() {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short") << "a.pdf"
                               << "b.pdf"
                               << "a.pdf  →  b.pdf";
        QTest::newRow("30-char original")
            << QString(30, QLatin1Char('o')) << "b.pdf"
            << QString(21, QLatin1Char('o')) + QStringLiteral("…  →  b.pdf");
        QTest::newRow("28-char new") << "a" << QString(28, QLatin1Char('n'))
                                     << QStringLiteral("a  →  ") + QString(28, QLatin1Char('n'));
        QTest::newRow("29-char new")
            << "a" << QString(29, QLatin1Char('n'))
            << QStringLiteral("a  →  ") + QString(25, QLatin1Char('n')) + QStringLiteral("…");
        // Without a new name there is nothing to preview, so the whole text goes, including the
        // original name and the arrow.
        QTest::newRow("empty new") << "a"
                                   << ""
                                   << "";
    }
    void pattern_bar_example() {
        QFETCH(QString, original);
        QFETCH(QString, renamed);
        QFETCH(QString, expected);
        RenamePatternBar bar;
        // A first example is set so that the row with the empty name proves that old text is
        // removed, not merely that a new bar starts empty.
        bar.set_example(QStringLiteral("x"), QStringLiteral("y"));
        bar.set_example(original, renamed);
        QCOMPARE(bar.example_text(), expected);
    }

    // One button serves every phase, and its text, object name and click meaning follow the state
    // set last. The object name matters beyond the test as a selector that style sheets can use.
    void process_page_button_states_and_progress() {
        AppConfig config = ConfigManager::defaults();
        ProcessPage page(config);
        QCOMPARE(page.main_button->text(), QStringLiteral("Select files to begin"));
        QVERIFY(!page.main_button->isEnabled());
        page.set_files_ready(1);
        QCOMPARE(page.main_button->text(), QStringLiteral("Process 1 File"));
        page.set_files_ready(2);
        QCOMPARE(page.main_button->text(), QStringLiteral("Process 2 Files"));
        QSignalSpy start(&page, &ProcessPage::start_requested);
        QSignalSpy stop(&page, &ProcessPage::stop_requested);
        page.set_processing_state(true);
        QCOMPARE(page.main_button->text(), QStringLiteral("Stop Processing"));
        QCOMPARE(page.main_button->objectName(), QStringLiteral("dangerBtn"));
        // While processing, a click asks to stop. After set_done_state the same button asks to
        // start, so the two spies tell the meanings apart.
        page.main_button->click();
        QCOMPARE(stop.count(), 1);
        page.set_done_state(3);
        QCOMPARE(page.main_button->text(), QStringLiteral("Process Again"));
        page.main_button->click();
        QCOMPARE(start.count(), 1);
        page.set_no_files();
        QCOMPARE(page.main_button->objectName(), QStringLiteral("ghostBtn"));
        QVERIFY(!page.main_button->isEnabled());

        // Percentages are cut, not rounded: 2 of 3 gives 66. The last row pins the floating-point
        // path, since 0.29 * 100 is slightly below 29 as a double and becomes 28, where pure
        // integer arithmetic would give 29. A total of zero must give 0% without a division.
        const std::vector<std::tuple<int, int, int, QString>> rows{
            {0, 0, 0, QStringLiteral("0/0  (0%)")},
            {1, 3, 33, QStringLiteral("1/3  (33%)")},
            {2, 3, 66, QStringLiteral("2/3  (66%)")},
            {29, 100, 28, QStringLiteral("29/100  (28%)")}};
        for (const auto& [cur, total, pct, text] : rows) {
            page.update_progress(cur, total);
            QCOMPARE(page.progress_bar->value(), pct);
            QCOMPARE(page.status_label->text(), text);
        }
        page.reset_progress();
        QCOMPARE(page.status_label->text(), QStringLiteral("Ready"));
    }

    // Ticking a card changes the caller's own configuration object at once, so that object has to
    // stay alive as long as the page.
    void process_page_cards_write_configuration() {
        AppConfig config = ConfigManager::defaults();
        ProcessPage page(config);
        // The page is never shown, so isVisible would be false for every card. isHidden tells
        // whether this card was hidden explicitly.
        QVERIFY(page.card_auto_push_tally->isHidden());
        page.card_force_reprocess->setChecked(true);
        page.card_organize->setChecked(true);
        QVERIFY(config_bool_or(config, {"processing", "force_reprocess"}, false));
        QVERIFY(config_bool_or(config, {"processing", "auto_organize"}, false));
        // Auto-rename reaches the configuration only through get_options.
        page.card_rename->setChecked(false);
        QVERIFY(config_bool_or(config, {"processing", "auto_rename"}, false));
        QCOMPARE(page.get_options().value(QStringLiteral("auto_rename")), false);

        AppConfig fresh = ConfigManager::defaults();
        config_set(fresh, {"tally", "enabled"}, AppConfig(true));
        config_set(fresh, {"tally", "auto_push"}, AppConfig(true));
        // Synchronising goes the other way, from configuration to cards. It reveals the auto-push
        // card because Tally is enabled, and ticks auto-rename again from the default in the fresh
        // configuration, undoing the change made above.
        page.sync_from_config(fresh);
        QVERIFY(!page.card_auto_push_tally->isHidden());
        QVERIFY(page.card_auto_push_tally->isChecked());
        QVERIFY(page.card_rename->isChecked());
    }

    // A key of the wrong type and a missing key are treated alike: a warning is logged and the
    // default is used, so a damaged configuration still gives a working window.
    void missing_window_keys_fall_back_to_defaults() {
        AppConfig config = parse_toml("[processing]\nauto_rename = \"yes\"\n");
        // The expected warning has to be registered before the call that logs it. The test also
        // fails if the message never arrives, so this checks the warning as well as hiding it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "processing.auto_rename is not a boolean")));
        QCOMPARE(window_bool(config, {"processing", "auto_rename"}), true);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("ui.output_dir is missing")));
        QCOMPARE(window_string(config, {"ui", "output_dir"}), QStringLiteral("~/Scrivara/"));
        ProcessPage page(config); // builds without throwing
        QVERIFY(page.card_rename->isChecked());
    }

    void sizes_and_badges() {
        QCOMPARE(format_size(1023), QStringLiteral("1023 B"));
        QCOMPARE(format_size(1024), QStringLiteral("1.0 KB"));
        // The unit is chosen before rounding. 1048575 bytes is one short of a megabyte, so it
        // stays in KB, and 1023.999 then rounds up to 1024.0.
        QCOMPARE(format_size(1048575), QStringLiteral("1024.0 KB"));
        QCOMPARE(format_size(1048576), QStringLiteral("1.0 MB"));
        // An extension without a badge of its own falls back to FILE. Matching ignores case, and
        // JPEG shares the badge of JPG.
        QCOMPARE(type_badge_for(QStringLiteral("a.docx")).text, QStringLiteral("FILE"));
        QCOMPARE(type_badge_for(QStringLiteral("a.JPEG")).text, QStringLiteral("JPG"));
        QCOMPARE(files_selected_text(1), QStringLiteral("1 file selected"));
        QCOMPARE(files_selected_text(2), QStringLiteral("2 files selected"));
    }

    // The action travels as an int, so the enum needs no registration with the meta-type system to
    // be used as a column.
    void tally_action_table_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("from_cache");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("auto_push");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("push_now");
        const int none = int(TallyAction::None), inv = int(TallyAction::Invoice),
                  bank = int(TallyAction::BankStatement);
        QTest::newRow("invoice") << "success"
                                 << "n.pdf"
                                 << "Purchase Invoice" << false << true << false << inv << false;
        // Auto push does not alter which action is chosen. It only sets push_now, so the same
        // invoice goes from offered to pushed at once.
        QTest::newRow("invoice auto push") << "success"
                                           << "n.pdf"
                                           << "invoice" << false << true << true << inv << true;
        QTest::newRow("bank statement")
            << "success"
            << "n.pdf"
            << "Bank Statement" << false << true << true << bank << true;
        // A passbook counts as a bank statement, and neither upper case nor surrounding blanks
        // prevent the match.
        QTest::newRow("passbook") << "success"
                                  << "n.pdf"
                                  << " PASSBOOK " << false << true << false << bank << false;
        QTest::newRow("receipt") << "success"
                                 << "n.pdf"
                                 << "Receipt" << false << true << false << none << false;
        // From here each row takes an invoice that would qualify and spoils one condition: a
        // cached result, Tally switched off, no new name, a status other than success, and an
        // empty document type. Any one of them is enough for no action.
        QTest::newRow("from cache") << "success"
                                    << "n.pdf"
                                    << "Invoice" << true << true << false << none << false;
        QTest::newRow("tally off") << "success"
                                   << "n.pdf"
                                   << "Invoice" << false << false << false << none << false;
        QTest::newRow("no new name") << "success"
                                     << ""
                                     << "Invoice" << false << true << false << none << false;
        QTest::newRow("error") << "error"
                               << "n.pdf"
                               << "Invoice" << false << true << false << none << false;
        QTest::newRow("empty type") << "success"
                                    << "n.pdf"
                                    << "" << false << true << false << none << false;
    }
    void tally_action_table() {
        QFETCH(QString, status);
        QFETCH(QString, renamed);
        QFETCH(QString, type);
        QFETCH(bool, from_cache);
        QFETCH(bool, enabled);
        QFETCH(bool, auto_push);
        QFETCH(int, action);
        QFETCH(bool, push_now);
        TallyConfig config;
        config.enabled = enabled;
        config.auto_push = auto_push;
        // The temporary byte array lives until the end of this full expression, so the pointer
        // taken from it stays valid throughout the call.
        const TallyDecision d = decide_tally_action(
            status, renamed, result_of(type.toUtf8().constData(), from_cache), config);
        QCOMPARE(int(d.action), action);
        QCOMPARE(d.push_now, push_now);
    }

    void row_status_lines() {
        FileListWidget list;
        list.add_files({QStringLiteral("/x/a.pdf"), QStringLiteral("/x/b.pdf")});
        list.set_file_status(QStringLiteral("/x/a.pdf"), file_status::processing, {},
                             QStringLiteral("(25%)"));
        // This pointer is read again after several later updates, so set_file_status has to change
        // the row in place and not replace it.
        const FileRowState* a = list.row(QStringLiteral("/x/a.pdf"));
        QCOMPARE(a->status_text(), QStringLiteral("◌ (25%)"));
        QVERIFY(!a->remove_visible);
        // An error message appears twice, after the cross in the status text and as the second
        // line, and the row is 60 high to hold both.
        list.set_file_status(QStringLiteral("/x/a.pdf"), file_status::error, {},
                             QStringLiteral("(dedup error)"));
        QCOMPARE(a->status_text(), QStringLiteral("✕ (dedup error)"));
        QCOMPARE(a->second_line, QStringLiteral("(dedup error)"));
        QCOMPARE(a->height(), 60);
        // On success the second line shows the new name in place of the earlier error text, and
        // its colour changes with it.
        list.set_file_status(QStringLiteral("/x/a.pdf"), file_status::success,
                             QStringLiteral("New.pdf"), {}, result_of("Invoice"));
        QCOMPARE(a->second_line, QStringLiteral("→ New.pdf"));
        QCOMPARE(a->second_color, ThemeManager::qcolor(QStringLiteral("SUCCESS")));
        // A result from the cache keeps the tick but shows the supplied message beside it. Its
        // second line is in the secondary colour, which sets it apart from a file processed just
        // now.
        list.set_file_status(QStringLiteral("/x/b.pdf"), file_status::success,
                             QStringLiteral("Old.pdf"), QStringLiteral("Already processed by you"),
                             result_of("Invoice", true));
        const FileRowState* b = list.row(QStringLiteral("/x/b.pdf"));
        QCOMPARE(b->status_text(), QStringLiteral("✓ Already processed by you"));
        QCOMPARE(b->second_color, ThemeManager::qcolor(QStringLiteral("TEXT_SECONDARY")));
        QCOMPARE(b->tally.action, TallyAction::None);
        // A later report without a result keeps the earlier one.
        list.set_file_status(QStringLiteral("/x/b.pdf"), file_status::processing);
        QVERIFY(b->result.has_value());
        // The new name survives too: this update passed none, yet the line still shows the earlier
        // one.
        QCOMPARE(b->second_line, QStringLiteral("→ Old.pdf"));
        list.set_file_status(QStringLiteral("/nowhere.pdf"), file_status::success); // ignored

        // One row is now queued and the other is still processing, so the lock is checked on both
        // kinds.
        list.set_file_status(QStringLiteral("/x/a.pdf"), file_status::queued);
        list.lock_all();
        QVERIFY(!a->remove_visible);
        QVERIFY(b->remove_visible == false); // processing rows are locked too
        list.unlock_all();
        // Unlocking does not look at the status: the row still marked as processing gets its
        // remove button back as well.
        QVERIFY(a->remove_visible && b->remove_visible);
    }

    // Follows one file list through its life: a mixed drop, drops that add nothing, removal of a
    // row, and clearing.
    void drops_take_files_folders_once() {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(write_file(root + QStringLiteral("/one.pdf"), "%PDF-1.4 one"));
        // The upper-case extension checks that file types are matched without regard to case, and
        // the subfolder that folders are searched recursively.
        QVERIFY(write_file(root + QStringLiteral("/sub/two.PNG"), QByteArray(1500, 'x')));
        QVERIFY(write_file(root + QStringLiteral("/sub/.hidden.jpg"), "j"));
        QVERIFY(write_file(root + QStringLiteral("/sub/sheet.xlsx"), "x"));
        QVERIFY(write_file(root + QStringLiteral("/locked.pdf"),
                           read_file(fixture("pdf/user_aes256.pdf"))));

        DropArea area;
        QSignalSpy selected(&area, &DropArea::files_selected);
        // one.pdf is named directly and also lies inside the dropped folder, so it is met twice
        // but must be listed once. The web address is not a local file and adds nothing.
        drop_paths(area.empty_state(), {root + QStringLiteral("/one.pdf"), root,
                                        QStringLiteral("http://example.invalid/x.pdf")});
        QVERIFY(wait_intake(area));
        QCOMPARE(area.currentIndex(), 1);
        QCOMPARE(selected.count(), 1);
        const QStringList files = selected.at(0).at(0).toStringList();
        QCOMPARE(files.size(), 4); // one.pdf once, two.PNG, .hidden.jpg, locked.pdf
        // A file named directly comes before those found by searching the folder that was dropped
        // after it.
        QCOMPARE(files.first(), root + QStringLiteral("/one.pdf"));
        QCOMPARE(files.count(root + QStringLiteral("/one.pdf")), 1);
        QVERIFY(files.contains(root + QStringLiteral("/sub/.hidden.jpg")));
        // The answer is optional, so an unencrypted PDF must give an explicit false, not merely
        // the absence of a value.
        QCOMPARE(area.is_protected(root + QStringLiteral("/locked.pdf")),
                 std::optional<bool>(true));
        QCOMPARE(area.is_protected(root + QStringLiteral("/one.pdf")), std::optional<bool>(false));
        QCOMPARE(area.file_list()->count_label()->text(), QStringLiteral("4 files selected"));
        QVERIFY(area.file_list()->size_label()->text().startsWith(QStringLiteral("· ")));
        QCOMPARE(area.input_dir(), root);

        // Only known files again, or only unsupported ones: "No Files Found", nothing changes.
        drop_paths(area.file_list(), {root + QStringLiteral("/one.pdf")});
        // Each drop is waited for separately, so that each produces its own dialog. init emptied
        // the record, which is why exactly two titles are expected.
        QVERIFY(wait_intake(area));
        drop_paths(area.file_list(), {root + QStringLiteral("/sub/sheet.xlsx")});
        QVERIFY(wait_intake(area));
        QCOMPARE(dialogs_->titles(),
                 QStringList({QStringLiteral("No Files Found"), QStringLiteral("No Files Found")}));
        QCOMPARE(selected.count(), 1);
        QCOMPARE(area.get_files().size(), 4);

        // Removal of a row, then clear.
        QSignalSpy cleared(&area, &DropArea::files_cleared);
        // Removing one of several rows reports the remaining files through files_selected.
        // Clearing uses files_cleared instead and returns to the empty page at index 0, so a
        // listener needs both signals.
        area.file_list()->remove_file(root + QStringLiteral("/one.pdf"));
        QCOMPARE(selected.count(), 2);
        QCOMPARE(selected.last().at(0).toStringList().size(), 3);
        QCOMPARE(area.file_list()->count_label()->text(), QStringLiteral("3 files selected"));
        area.file_list()->clear_button()->click();
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(area.currentIndex(), 0);
        QVERIFY(area.get_files().isEmpty());
    }

    void remove_button_click_removes_row() {
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/a.pdf");
        QVERIFY(write_file(file, "%PDF"));
        DropArea area;
        area.resize(700, 400);
        // The widget is shown so that the view is laid out and the row has a real rectangle to
        // click in.
        area.show();
        QSignalSpy cleared(&area, &DropArea::files_cleared);
        area._handle_paths({file});
        QVERIFY(wait_intake(area));
        QListView* view = area.file_list()->view();
        const QRect row = view->visualRect(area.file_list()->model()->index(0));
        // visualRect gives viewport coordinates, so the click has to go to the viewport and not to
        // the view. Removing the only row ends in files_cleared, just as the clear button does.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          FileRowDelegate::remove_rect(row).center());
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(area.currentIndex(), 0);
    }

    void file_dialog_goes_through_the_seam() {
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/a.jpg");
        QVERIFY(write_file(file, "j"));
        // The answer has to be queued before the click, because the click opens the scripted
        // dialog, which then returns this file.
        dialogs_->file_answers.push_back({file});
        DropArea area(QStringLiteral("~"));
        QTest::mouseClick(area.empty_state(), Qt::LeftButton);
        QVERIFY(wait_intake(area));
        QCOMPARE(area.get_files(), QStringList{file});
        // The dialog record holds the start folder in its text, so this shows that "~" was
        // expanded to the home directory before the dialog was asked to open.
        QCOMPARE(dialogs_->shown.front().text, QDir::homePath());
    }

    void drag_sets_the_active_property() {
        DropArea area;
        // Drag events do not take ownership of their MIME data, so the test keeps both objects
        // alive until after the events and deletes them itself.
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area.empty_state(), &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(area.empty_state()->property("dragActive").toBool(), true);
        // Leaving must reset the property, or the area would go on looking like an active drop
        // target after the drag has moved away.
        QDragLeaveEvent leave;
        QApplication::sendEvent(area.empty_state(), &leave);
        QCOMPARE(area.empty_state()->property("dragActive").toBool(), false);
        auto* text = new QMimeData;
        text->setText(QStringLiteral("plain"));
        // Plain text carries no file URLs, so the drag is refused on entry and no drop can follow.
        QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area.empty_state(), &refused);
        QVERIFY(!refused.isAccepted());
        delete mime;
        delete text;
    }

    void sidebar_items_stats_and_badge() {
        SidebarWidget sidebar;
        QStringList labels;
        for (NavItem* item : sidebar.items())
            labels << item->label()->text();
        QCOMPARE(labels,
                 QStringList({QStringLiteral("Process"), QStringLiteral("History"),
                              QStringLiteral("Document Types"), QStringLiteral("Settings")}));
        QVERIFY(sidebar.item(QStringLiteral("process"))->is_active());
        sidebar.set_stats(0, 0.0);
        QCOMPARE(sidebar.success_value()->text(), QStringLiteral("0%"));
        // The rate is a fraction and is cut in the same way as the page's progress: 0.29 becomes
        // 28, in the label and in the bar alike.
        sidebar.set_stats(12, 0.29);
        QCOMPARE(sidebar.processed_value()->text(), QStringLiteral("12"));
        QCOMPARE(sidebar.success_value()->text(), QStringLiteral("28%"));
        QCOMPARE(sidebar.success_bar()->value(), 28);
        // A mode without a caption of its own is shown as given, while "cloud" is turned into a
        // decorated caption.
        sidebar.set_mode(QStringLiteral("local"));
        QCOMPARE(sidebar.mode_pill()->text(), QStringLiteral("local"));
        sidebar.set_mode(QStringLiteral("cloud"));
        QCOMPARE(sidebar.mode_pill()->text(), QStringLiteral("☁  Cloud Mode"));

        sidebar.add_history_badge(5);
        NavItem* history = sidebar.item(QStringLiteral("history"));
        QCOMPARE(history->badge_label()->text(), QStringLiteral("5"));
        // Selecting a page from code leaves the unread count alone. Only the press on the item
        // below both reports navigation and clears the badge from 5 to 0.
        sidebar._set_active(QStringLiteral("history")); // from the menu: badge stays
        QCOMPARE(history->badge(), 5);
        QSignalSpy nav(&sidebar, &SidebarWidget::nav_changed);
        QTest::mousePress(history, Qt::LeftButton);
        QCOMPARE(nav.count(), 1);
        QCOMPARE(nav.at(0).at(0).toString(), QStringLiteral("history"));
        QCOMPARE(history->badge(), 0);

        // Enabling Tally puts its item at index 3, before Settings, and leaves no item active, not
        // even the history item chosen above. A caller that wants a highlighted item has to
        // activate one afterwards.
        sidebar.set_tally_enabled(true);
        labels.clear();
        for (NavItem* item : sidebar.items()) {
            labels << item->label()->text();
            QVERIFY(!item->is_active());
        }
        QCOMPARE(labels.at(3), QStringLiteral("Tally"));
        QCOMPARE(labels.size(), 5);
    }

    // Widths run between 220 expanded and 70 collapsed. The button text and badge change at once,
    // while the width follows over time.
    void sidebar_collapse_animates() {
        SidebarWidget sidebar;
        sidebar.show();
        sidebar.add_history_badge(3);
        sidebar.toggle_collapse();
        QCOMPARE(sidebar.collapse_button()->text(), QStringLiteral("▶"));
        QCOMPARE(sidebar.collapse_button()->toolTip(), QStringLiteral("Expand sidebar"));
        QVERIFY(sidebar.item(QStringLiteral("history"))->badge_label()->isHidden());
        // The pause has to end while the animation is still running. The next toggle then reverses
        // it from an intermediate width, the case in which a fixed start value would make the
        // sidebar jump.
        QTest::qWait(100);
        QVERIFY(sidebar.width() < 220 && sidebar.width() > 70); // mid-animation
        sidebar.toggle_collapse();                              // starts from the width reached
        QTRY_COMPARE_WITH_TIMEOUT(sidebar.width(), 220, 2000);
        // The badge was only hidden by the collapse, so its count is still there to show once the
        // sidebar is expanded.
        QVERIFY(!sidebar.item(QStringLiteral("history"))->badge_label()->isHidden());
        sidebar.toggle_collapse();
        QTRY_COMPARE_WITH_TIMEOUT(sidebar.width(), 70, 2000);
        // Collapsed items are too narrow for their labels, so the tooltip carries the name.
        QCOMPARE(sidebar.item(QStringLiteral("process"))->toolTip(), QStringLiteral("Process"));
    }

    void shortcuts_overlay_toggles() {
        QWidget parent;
        parent.resize(800, 600);
        parent.show();
        // The parent owns the overlay and deletes it at the end of the test.
        auto* overlay = new ShortcutsOverlay(&parent);
        QVERIFY(overlay->isHidden());
        overlay->toggle();
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->geometry(), parent.rect());
        overlay->toggle();
        QVERIFY(overlay->isHidden());
        // Each way of closing needs the overlay open first, so toggle is called before the click
        // and again before the Escape key.
        overlay->toggle();
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));
        QVERIFY(overlay->isHidden());
        overlay->toggle();
        QTest::keyClick(overlay, Qt::Key_Escape);
        QVERIFY(overlay->isHidden());
        QCOMPARE(shortcut_rows().size(), std::size_t(8));
    }

    void about_dialog_texts() {
        QStringList urls;
        UrlSink sink(urls);
        // The handler is registered for the whole process and for this scheme only. While it is in
        // place the buttons fill the list and no browser opens. It is removed at the end so that
        // later tests are not affected.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        AboutDialog about(QStringLiteral("1.3.0"));
        bool version_found = false;
        // The version label has no accessor, so all nested labels are searched for the exact text.
        for (QLabel* label : about.findChildren<QLabel*>())
            version_found |= label->text() == QStringLiteral("Version 1.3.0");
        QVERIFY(version_found);
        QCOMPARE(about.windowTitle(), QStringLiteral("About Scrivara"));
        about.website_button()->click();
        about.pricing_button()->click();
        QCOMPARE(urls, QStringList({QStringLiteral("https://scrivara.app"),
                                    QStringLiteral("https://scrivara.app/pricing")}));
        QSignalSpy accepted(&about, &QDialog::accepted);
        about.close_button()->click();
        QCOMPARE(accepted.count(), 1);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void confetti_bursts_and_ends() {
        QWidget parent;
        parent.resize(1000, 600);
        parent.show();
        // The overlay deletes itself when its animation ends. The guarded pointer becomes null at
        // that moment, which is what the final wait looks for.
        QPointer<ConfettiOverlay> confetti = new ConfettiOverlay(&parent);
        // Positions are checked before start, while no animation step has moved the particles. In
        // this 1000 by 600 parent they begin within about the middle two thirds of the width, and
        // between one sixth and one third of the height.
        confetti->_spawn_burst();
        for (const Particle& p : confetti->particles()) {
            QVERIFY(p.x >= 166 && p.x <= 833);
            QVERIFY(p.y >= 100 && p.y <= 200);
        }
        confetti->start();
        QTRY_VERIFY_WITH_TIMEOUT(confetti.isNull(), 5000);
    }

    void activity_feed_rows() {
        ActivityFeed feed;
        feed.add_entry(QStringLiteral("<b>x</b>"), QStringLiteral("debug"));
        feed.add_separator();
        // A separator counts as an entry, so clearing the feed has to remove it along with the
        // text rows.
        QCOMPARE(feed.entry_count(), 2);
        QCOMPARE(activity_kind_color(QStringLiteral("debug")),
                 ThemeManager::color(QStringLiteral("ACCENT")));
        feed.clear_feed();
        QCOMPARE(feed.entry_count(), 0);
    }

private:
    // Kept as a member so that the temporary directory lasts for the whole run. It is declared
    // first and therefore destroyed after the dialogs.
    std::unique_ptr<QTemporaryDir> home_;
    // The tests queue answers here and read back what the code under test asked to show.
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

// Unlike the guiless variant, this main creates a QApplication, without which no widget can be
// constructed.
QTEST_MAIN(WindowWidgetsTest)
#include "test_window_widgets.moc"

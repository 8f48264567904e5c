// The results screen offscreen: headlines, count-ups, rows, reveal and open-folder through
// an observed launcher, confetti, "Process More Files" and the rows' push actions against the
// fake Tally server.

#include "api/tally/cache.h"
#include "api/tally/voucher_id.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "gui/file_reveal.h"
#include "gui/results_screen.h"
#include "gui/theme_manager.h"
#include "gui_support.h"
#include "painted_text.h"
#include "tally_gui_support.h"
#include "utils/text.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

using namespace scrivara;
using namespace scrivara::test_support;

namespace {

// The result defaults to none, which gives a row that has a status but no processing outcome, as
// failed and skipped files have in these tests. It is taken by value and moved into the record, so
// a caller's own copy stays usable afterwards.
FileStatusRecord record(const QString& name, const QString& renamed, const FileStatus& status,
                        std::optional<ProcessingResult> result = std::nullopt) {
    return {name, renamed, status, std::move(result)};
}

// The file name is cut from the path, so the two fields cannot disagree: "/x/Invoice_A.pdf" gives
// "Invoice_A.pdf". Nothing is created on disk; a test that needs the file to exist writes it
// first.
ProcessingResult renamed_result(const QString& new_path, const char* type = "Invoice") {
    ProcessingResult r;
    r.success = true;
    r.document_type = type;
    r.new_filename = QFileInfo(new_path).fileName();
    r.new_path = new_path;
    return r;
}

// Stands in for a connector that offers row actions. It has to be installed through
// set_tally_hooks before the rows are built, and cleanup() takes it out again.
class TallyAvailable final : public TallyHooks {
public:
    bool row_actions_available() const override { return true; }
};

// The opposite answer, used to show that a row which would qualify for an action still ends up
// with none.
class TallyAbsent final : public TallyHooks {
public:
    bool row_actions_available() const override { return false; }
};

} // namespace

// Qt Test runs each private slot as a test, except the four fixture slots and those ending in
// _data, which supply the rows for the slot of the same name. init() and cleanup() wrap every test
// and every data row, so the launcher and the Tally hooks start fresh each time. The temporary
// home, the scripted dialogs and the shared Tally cache live across all tests, so a test that
// depends on them must set or clear what it reads.
class ResultsScreenTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test. The scripted dialogs answer in place of real ones, which
    // would block an unattended run waiting for a person.
    void initTestCase() {
        home_ = temporary_home();
        set_toast_timings({60000, 1, 1});
        dialogs_ = install_scripted_dialogs();
    }
    // Runs once after the last test and unhooks the global services before the members of this
    // object are destroyed.
    void cleanupTestCase() {
        close_toasts();
        set_dialog_service(nullptr);
        tally::set_probe_observer(nullptr);
    }
    // Runs before every test and every data row. The launcher only notes the command and answers
    // true, so no file manager opens and each test counts its launches from zero.
    void init() {
        launched_.clear();
        set_detached_launcher([this](const ShellCommand& c) {
            launched_ << c;
            return true;
        });
    }
    // Runs even after a failed test. The launcher lambda captures this object, so it must not stay
    // installed, and hooks left behind would give rows in later tests a Tally action they do not
    // expect.
    void cleanup() {
        set_detached_launcher(nullptr);
        set_tally_hooks(nullptr);
    }

    // The rows fix the order of precedence: any failure decides the headline before skips are
    // looked at, and a failure with no success at all turns the warning into an error. Confetti
    // needs at least one success and no failure.
    void headline_data() {
        QTest::addColumn<int>("successful");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("color");
        QTest::addColumn<bool>("confetti");
        // An empty batch still reads as done, but with zero successes there is nothing to
        // celebrate, so confetti stays off.
        QTest::newRow("nothing at all") << 0 << 0 << 0 << "All done"
                                        << "✓"
                                        << "SUCCESS" << false;
        QTest::newRow("all renamed") << 5 << 0 << 0 << "All done"
                                     << "✓"
                                     << "SUCCESS" << true;
        QTest::newRow("some skipped") << 3 << 0 << 2 << "Done — 2 skipped"
                                      << "✓"
                                      << "SUCCESS" << true;
        // Skips alone give a warning, while the row above, with 3 renamed and 2 skipped, still
        // counts as a success and merely mentions the skips.
        QTest::newRow("only skipped") << 0 << 0 << 3 << "Nothing processed"
                                      << "⊘"
                                      << "WARNING" << false;
        QTest::newRow("one error") << 4 << 1 << 0 << "Completed with 1 error"
                                   << "⚠"
                                   << "WARNING" << false;
        // The five skipped files do not appear in the title, because errors take it over. Together
        // with the row before, this also covers singular and plural.
        QTest::newRow("two errors") << 1 << 2 << 5 << "Completed with 2 errors"
                                    << "⚠"
                                    << "WARNING" << false;
        // With no success the skipped file does not soften the outcome to "Completed with 2
        // errors".
        QTest::newRow("only failures") << 0 << 2 << 1 << "Processing failed"
                                       << "✕"
                                       << "ERROR" << false;
    }

    // Each row is checked twice, first on the plain function and then on the labels of a real
    // screen, so a screen that ignored the function's answer would fail.
    void headline() {
        QFETCH(int, successful);
        QFETCH(int, failed);
        QFETCH(int, skipped);
        QFETCH(QString, title);
        QFETCH(QString, icon);
        QFETCH(QString, color);
        QFETCH(bool, confetti);
        // The extra parentheses are needed because the macro would otherwise split its arguments
        // at the commas inside the braces.
        QCOMPARE(results_headline(successful, failed, skipped),
                 (ResultsHeadline{title, icon, color}));

        // The parent window matters here: without one the screen launches no confetti. It also
        // owns the screen and deletes it at the end of the test.
        QWidget window;
        auto* screen = new ResultsScreen(&window);
        // The first count is the total, so the "two errors" row passes 8, 1, 2, 5. The record list
        // stays empty because the headline depends on the counts alone.
        screen->show_results({successful + failed + skipped, successful, failed, skipped}, {});
        QCOMPARE(screen->title_label()->text(), title);
        QCOMPARE(screen->status_icon()->text(), icon);
        QVERIFY(screen->status_icon()->styleSheet().contains(ThemeManager::color(color)));
        // Read before the event loop runs again, so this sees the launch while it is still
        // waiting.
        QCOMPARE(screen->confetti_pending(), confetti);
        if (confetti) {
            // The spy is attached after show_results, so it only catches a launch that comes later
            // from the event loop. wait() runs that loop and returns false if three seconds pass
            // without the signal.
            QSignalSpy launched(screen, &ResultsScreen::confetti_launched);
            QVERIFY(launched.wait(3000));
        }
    }

    // Two successes and no failure would bring confetti in a window, so the missing parent is the
    // only reason for it to stay off.
    void no_confetti_without_a_parent() {
        ResultsScreen screen;
        screen.show_results({2, 2, 0, 0}, {});
        QVERIFY(!screen.confetti_pending());
    }

    // For 45 the values climb by 2 from 2 to 44 and then finish with 45, which makes 23 values:
    // the last step is shortened so the count lands exactly on the target. Zero still yields one
    // value, so a card has something to show, and small targets climb by 1. A target of 1000 is
    // reached in 20 values.
    void count_up_values() {
        QList<int> forty_five;
        for (int v = 2; v <= 44; v += 2)
            forty_five << v;
        forty_five << 45;
        QCOMPARE(count_up_steps(45), forty_five);
        QCOMPARE(count_up_steps(0), QList<int>{0});
        QCOMPARE(count_up_steps(3), (QList<int>{1, 2, 3}));
        const QList<int> big = count_up_steps(1000);
        QCOMPARE(big.size(), 20);
        QCOMPARE(big.last(), 1000);
    }

    // The cards are driven by timers, so values are read either at once, before any timer can
    // fire, or through the QTRY macros, which keep the event loop running.
    void cards_count_up_after_their_delays() {
        QWidget window;
        auto* screen = new ResultsScreen(&window);
        screen->show_results({50, 45, 3, 2}, {});
        // Still 0 although the batch has 45 renamed files, because no event has been processed
        // since show_results.
        QCOMPARE(screen->renamed_card()->value_label()->text(), QStringLiteral("0"));
        QCOMPARE(screen->renamed_card()->color_key(), QStringLiteral("SUCCESS"));
        QCOMPARE(screen->failed_card()->color_key(), QStringLiteral("ERROR"));
        QCOMPARE(screen->skipped_card()->color_key(), QStringLiteral("WARNING"));

        // Every value seen on the way is one of the count-up's values, in order.
        QStringList seen;
        // Samples the label every 5 ms and keeps a text only when it differs from the previous
        // one. It may miss values if the machine is busy, which is why the check below accepts
        // gaps.
        QTimer sampler;
        sampler.setInterval(5);
        connect(&sampler, &QTimer::timeout, this, [&] {
            const QString text = screen->renamed_card()->value_label()->text();
            if (seen.isEmpty() || seen.last() != text)
                seen << text;
        });
        sampler.start();
        // Waiting here is what lets both the count-up and the sampler run, since they share this
        // thread's event loop.
        QTRY_COMPARE_WITH_TIMEOUT(screen->renamed_card()->value_label()->text(),
                                  QStringLiteral("45"), 5000);
        sampler.stop();
        // Zero is not among the steps for 45 but is on the card before its first tick, so it has
        // to be allowed as well.
        QStringList allowed{QStringLiteral("0")};
        for (int v : count_up_steps(45))
            allowed << QString::number(v);
        // The search for each value starts where the last one was found, so order is enforced
        // while gaps pass. Seen values 0, 2, 6, 45 match at 0, 1, 3 and 23; a step back from 6 to
        // 4 finds nothing, gives -1 and fails.
        int at = 0;
        for (const QString& value : seen) {
            at = static_cast<int>(allowed.indexOf(value, at));
            QVERIFY2(at >= 0, qPrintable(seen.join(QLatin1Char(','))));
        }
        // A card that jumped from 0 straight to 45 would pass the order check with two values, so
        // at least four are required to prove that it counted.
        QVERIFY2(seen.size() >= 4, qPrintable(seen.join(QLatin1Char(','))));
        QTRY_COMPARE(screen->failed_card()->value_label()->text(), QStringLiteral("3"));
        QTRY_COMPARE(screen->skipped_card()->value_label()->text(), QStringLiteral("2"));

        // A later batch with nothing failed: the card keeps 3 until its first tick, then 0.
        screen->show_results({1, 1, 0, 0}, {});
        QCOMPARE(screen->failed_card()->value_label()->text(), QStringLiteral("3"));
        QTRY_COMPARE(screen->failed_card()->value_label()->text(), QStringLiteral("0"));
        QTRY_COMPARE(screen->renamed_card()->value_label()->text(), QStringLiteral("1"));
        // Reaching the target must also end the count, not only show the right number.
        QVERIFY(!screen->renamed_card()->counting());
    }

    // Covers what a row shows for each status, where its parts lie, and how a new batch replaces
    // the old rows.
    void rows_by_status() {
        QWidget window;
        auto* screen = new ResultsScreen(&window);
        // 74 characters, well over the 48 that an original name may take up in a row.
        const QString long_name = QString(70, QLatin1Char('n')) + QStringLiteral(".pdf");
        // Five records go with a total of 4 on purpose or not: the rows follow the record list,
        // while the counts feed the headline and the cards.
        screen->show_results(
            {4, 1, 1, 1},
            {record(QStringLiteral("a.pdf"), QStringLiteral("Invoice_A.pdf"), file_status::success,
                    renamed_result(QStringLiteral("/x/Invoice_A.pdf"))),
             record(QStringLiteral("b.pdf"), {}, file_status::error),
             record(QStringLiteral("c.pdf"), {}, file_status::skipped),
             record(long_name, {}, file_status::processing),
             record(QStringLiteral("d.pdf"), {}, file_status::success)});
        const QList<FileResultRow*>& rows = screen->rows();
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[0]->original_name(), QStringLiteral("a.pdf"));
        QCOMPARE(rows[0]->mark().glyph, QStringLiteral("✓"));
        QCOMPARE(rows[0]->mark().color_key, QStringLiteral("SUCCESS"));
        QVERIFY(rows[0]->shows_new_name());
        QCOMPARE(rows[1]->mark().glyph, QStringLiteral("✕"));
        QCOMPARE(rows[1]->mark().color_key, QStringLiteral("ERROR"));
        QVERIFY(!rows[1]->shows_new_name());
        QCOMPARE(rows[2]->mark().glyph, QStringLiteral("⊘"));
        QCOMPARE(rows[2]->mark().color_key, QStringLiteral("WARNING"));
        // A file still marked as processing when the results appear gets the same mark as a
        // skipped one.
        QCOMPARE(rows[3]->mark().glyph, QStringLiteral("⊘"));
        // The ellipsis counts towards the limit, so the 74 characters come down to exactly 48.
        QCOMPARE(rows[3]->original_shown().size(), 48);
        QVERIFY(rows[3]->original_shown().contains(QStringLiteral("…")));
        // A success without a new name has no arrow, name or reveal.
        QVERIFY(!rows[4]->shows_new_name());

        // The view needs a real size and a shown window before visualRect gives usable row
        // rectangles.
        window.resize(900, 600);
        screen->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect first =
            screen->list_view()->visualRect(screen->list_view()->model()->index(0, 0));
        QCOMPARE(first.height(), ResultRowDelegate::kHeight);
        // Rows are painted by the delegate rather than built from widgets, so geometry() is the
        // way to find a part of a row. A part that the row does not have comes back as an invalid
        // rectangle, as the failed row's reveal button does below.
        const auto g0 = ResultRowDelegate::geometry(first, *rows[0]);
        QVERIFY(g0.reveal.isValid() && g0.renamed.isValid());
        QCOMPARE(g0.reveal.size(), QSize(24, 24));
        QCOMPARE(g0.reveal.right(), first.right() - 16);
        QVERIFY(!ResultRowDelegate::geometry(first, *rows[1]).reveal.isValid());

        // A second batch replaces the rows; the earlier ones are deleted later.
        QPointer<FileResultRow> old = rows[0];
        screen->show_results({1, 1, 0, 0}, {record(QStringLiteral("z.pdf"), QStringLiteral("Z.pdf"),
                                                   file_status::success)});
        QCOMPARE(screen->rows().size(), 1);
        QTRY_VERIFY(old.isNull());
    }

    // Original names may take 48 characters and new names 50. The expected texts are what the
    // painter must be handed, whatever the row's width.
    void names_are_shortened_only_by_characters_data() {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("shown");
        // 60 characters, with the extension in the middle, so the cut cannot rely on the name
        // ending in one.
        const QString long_original = QString(30, QLatin1Char('o')) + QStringLiteral("_scan.pdf") +
                                      QString(21, QLatin1Char('q'));
        const QString long_renamed =
            QStringLiteral("Invoice_") + QString(60, QLatin1Char('r')) + QStringLiteral(".pdf");
        QTest::newRow("short names whole")
            << "p0.pdf"
            << "Invoice_p0.pdf" << file_status::success
            << QStringList{QStringLiteral("p0.pdf"), QStringLiteral("Invoice_p0.pdf")};
        QTest::newRow("short failed name whole")
            << "p1.pdf" << QString() << file_status::error << QStringList{QStringLiteral("p1.pdf")};
        // 44 plus 4 makes exactly 48 characters, the longest name that must stay whole.
        const QString just_fits = QString(44, QLatin1Char('x')) + QStringLiteral(".pdf");
        QTest::newRow("48 characters whole") << just_fits << "X.pdf" << file_status::success
                                             << QStringList{just_fits, QStringLiteral("X.pdf")};
        // The expected texts come from middle_ellipsis itself, so this row checks which limit each
        // name gets, not where the function cuts.
        QTest::newRow("long names in the middle")
            << long_original << long_renamed << file_status::success
            << QStringList{middle_ellipsis(long_original, 48), middle_ellipsis(long_renamed, 50)};
    }

    // Paints one row at two widths and compares the strings that were drawn. A name shortened to
    // fit the pixels would be a different string and would not be found.
    void names_are_shortened_only_by_characters() {
        QFETCH(QString, original);
        QFETCH(QString, renamed);
        QFETCH(QString, status);
        QFETCH(QStringList, shown);
        QWidget window;
        window.resize(1200, 500);
        auto* screen = new ResultsScreen(&window);
        screen->resize(window.size());
        screen->show_results({1, 0, 0, 0}, {record(original, renamed, status)});
        window.show();
        // A row too narrow for both names cuts the new name at its end, but never drops
        // characters from either, and keeps the reveal button clear.
        for (const int width : {1100, 420}) {
            const QStringList texts = painted_texts(screen->list_view(), 0, width);
            for (const QString& name : shown)
                QVERIFY2(texts.contains(name), qPrintable(texts.join(u'|')));
            // The same width is used as for painting, so the rectangles belong to the texts just
            // checked.
            const auto g = ResultRowDelegate::geometry(QRect(0, 0, width, 44), *screen->rows()[0]);
            // A failed row has no reveal button, so there is nothing to keep clear of.
            if (g.reveal.isValid())
                QVERIFY(g.renamed.right() < g.reveal.left());
        }
    }

    // File names come from outside, and a Qt tooltip renders text that looks like HTML as rich
    // text. The names must therefore be escaped and appear letter by letter.
    void tooltips_show_outside_names_as_text() {
        QWidget window;
        window.resize(900, 400);
        auto* screen = new ResultsScreen(&window);
        screen->resize(window.size());
        const QString hostile = QStringLiteral("<b>bold</b> & <img src=x>.pdf");
        screen->show_results({1, 1, 0, 0}, {record(hostile, QStringLiteral("<i>new</i>.pdf"),
                                                   file_status::success)});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QListView* view = screen->list_view();
        const QRect row = view->visualRect(view->model()->index(0, 0));
        const auto g = ResultRowDelegate::geometry(row, *screen->rows()[0]);
        // Sends the tooltip event straight to the viewport instead of hovering. sendEvent returns
        // after the event is handled, so the tooltip text can be read at once, without waiting for
        // the hover delay.
        const auto tip_at = [&](const QPoint& pos) {
            QHelpEvent help(QEvent::ToolTip, pos, view->viewport()->mapToGlobal(pos));
            QApplication::sendEvent(view->viewport(), &help);
            return QToolTip::text();
        };
        QString tip = tip_at(g.original.center());
        QVERIFY2(tip.contains(hostile.toHtmlEscaped()), qPrintable(tip));
        // The escaped form being present does not rule out a raw copy elsewhere in the tooltip, so
        // that is checked separately.
        QVERIFY(!tip.contains(QStringLiteral("<b>")));
        tip = tip_at(g.renamed.center());
        QVERIFY2(tip.contains(QStringLiteral("&lt;i&gt;new&lt;/i&gt;.pdf")), qPrintable(tip));
        QCOMPARE(tip_at(g.reveal.center()), QStringLiteral("Show in File Explorer"));
    }

    // The target is chosen in steps: the recorded new path, then a file of the same name in the
    // output folder, then the output folder, then nothing. Each check removes what the step before
    // it relied on.
    void reveal_targets() {
        QTemporaryDir dir;
        const QString out = dir.path() + QStringLiteral("/out");
        QVERIFY(write_file(dir.path() + QStringLiteral("/here/Invoice_A.pdf"), "x"));
        QVERIFY(write_file(out + QStringLiteral("/Moved.pdf"), "x"));
        const QString here = dir.path() + QStringLiteral("/here/Invoice_A.pdf");

        // The new path while it exists.
        QCOMPARE(results_reveal_target(renamed_result(here), QStringLiteral("Invoice_A.pdf"), out),
                 std::optional<QString>(here));
        // Moved away: the output folder's file of that name, else the folder itself.
        QCOMPARE(
            results_reveal_target(renamed_result(dir.path() + QStringLiteral("/gone/Moved.pdf")),
                                  QStringLiteral("Moved.pdf"), out),
            std::optional<QString>(QDir(out).filePath(QStringLiteral("Moved.pdf"))));
        QCOMPARE(results_reveal_target(renamed_result(dir.path() + QStringLiteral("/gone/X.pdf")),
                                       QStringLiteral("X.pdf"), out),
                 std::optional<QString>(out));
        // Having no result at all is treated like a result whose file is gone.
        QCOMPARE(results_reveal_target(std::nullopt, QStringLiteral("X.pdf"), out),
                 std::optional<QString>(out));
        // No output folder and nothing on disk: nothing to show.
        QCOMPARE(results_reveal_target(renamed_result(dir.path() + QStringLiteral("/gone/X.pdf")),
                                       QStringLiteral("X.pdf"), {}),
                 std::nullopt);
    }

    // The platform is passed in as an argument, so the commands for all three systems can be
    // checked on any one of them.
    void platform_commands() {
        const QString file = QStringLiteral("/docs/a b/Invoice.pdf");
        // On Linux the containing folder is opened instead of the file being selected. The space
        // in "a b" needs no quoting because each argument is a separate list entry.
        QCOMPARE(reveal_command(file, false, DesktopPlatform::Linux),
                 (ShellCommand{QStringLiteral("xdg-open"), {QStringLiteral("/docs/a b")}}));
        // The flag says that the path is itself a folder, so it is opened directly and not its
        // parent.
        QCOMPARE(reveal_command(QStringLiteral("/docs"), true, DesktopPlatform::Linux),
                 (ShellCommand{QStringLiteral("xdg-open"), {QStringLiteral("/docs")}}));
        QCOMPARE(reveal_command(file, false, DesktopPlatform::MacOS),
                 (ShellCommand{QStringLiteral("open"), {QStringLiteral("-R"), file}}));
        // Windows takes the switch and the path as one argument joined by a comma, with the
        // slashes turned into backslashes.
        QCOMPARE(reveal_command(file, false, DesktopPlatform::Windows).arguments,
                 QStringList{QStringLiteral("/select,\\docs\\a b\\Invoice.pdf")});
        QCOMPARE(reveal_command(QStringLiteral("/docs"), true, DesktopPlatform::Windows),
                 (ShellCommand{QStringLiteral("explorer"), {QStringLiteral("\\docs")}}));
        QCOMPARE(open_folder_command(QStringLiteral("/out"), DesktopPlatform::MacOS),
                 (ShellCommand{QStringLiteral("open"), {QStringLiteral("/out")}}));
        QCOMPARE(open_folder_command(QStringLiteral("/out"), DesktopPlatform::Linux),
                 (ShellCommand{QStringLiteral("xdg-open"), {QStringLiteral("/out")}}));
        QCOMPARE(reveal_tooltip(DesktopPlatform::MacOS), QStringLiteral("Reveal in Finder"));
    }

    // Both names contain shell syntax. They must reach the launcher as one unchanged argument
    // each, with no shell in between to interpret them.
    void reveal_and_open_folder_start_detached_commands() {
        QTemporaryDir dir;
        const QString out = dir.path() + QStringLiteral("/out; rm -rf ~");
        const QString renamed = dir.path() + QStringLiteral("/docs/$(touch pwned).pdf");
        // File and folder really have to exist: reveal looks for the file on disk, and opening a
        // missing folder starts nothing, as the end of this test shows.
        QVERIFY(write_file(renamed, "x"));
        QVERIFY(QDir().mkpath(out));

        QWidget window;
        window.resize(900, 400);
        auto* screen = new ResultsScreen(&window);
        screen->resize(window.size());
        screen->show_results({1, 1, 0, 1},
                             {record(QStringLiteral("a.pdf"), QStringLiteral("$(touch pwned).pdf"),
                                     file_status::success, renamed_result(renamed)),
                              record(QStringLiteral("b.pdf"), {}, file_status::skipped)},
                             out);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // A click on "↗" in the painted row reveals the file's folder.
        QListView* view = screen->list_view();
        const QRect row = view->visualRect(view->model()->index(0, 0));
        // The button exists only as painted pixels, so the click goes to the viewport at the point
        // that geometry() gives for it.
        const QPoint reveal = ResultRowDelegate::geometry(row, *screen->rows()[0]).reveal.center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, reveal);
        QCOMPARE(launched_.size(), 1);
        QCOMPARE(launched_[0],
                 (ShellCommand{QStringLiteral("xdg-open"), {QFileInfo(renamed).absolutePath()}}));
        // The same place on the skipped row does nothing.
        const QRect second = view->visualRect(view->model()->index(1, 0));
        // The skipped row has no reveal rectangle of its own, so the point is put together from
        // the first row's column and the second row's height.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          QPoint(reveal.x(), second.center().y()));
        QCOMPARE(launched_.size(), 1);

        screen->open_folder_button()->click();
        QCOMPARE(launched_.size(), 2);
        QCOMPARE(launched_[1], (ShellCommand{QStringLiteral("xdg-open"), {out}}));

        // No folder, or a folder that is gone: nothing is started.
        screen->show_results({0, 0, 0, 0}, {}, dir.path() + QStringLiteral("/missing"));
        screen->open_folder_button()->click();
        screen->show_results({0, 0, 0, 0}, {}, {});
        screen->open_folder_button()->click();
        QCOMPARE(launched_.size(), 2);
    }

    // The screen is never shown here; click() works on a hidden button as long as it is enabled.
    void process_more() {
        ResultsScreen screen;
        QSignalSpy more(&screen, &ResultsScreen::process_more);
        QCOMPARE(screen.process_more_button()->text(), QStringLiteral("Process More Files"));
        QCOMPARE(screen.process_more_button()->objectName(), QStringLiteral("primaryBtn"));
        QCOMPARE(screen.open_folder_button()->objectName(), QStringLiteral("ghostBtn"));
        screen.process_more_button()->click();
        QCOMPARE(more.count(), 1);
    }

    // A click on an invoice row's painted button books it once; the next batch listing the same
    // renamed file shows the badge in its place, and a row whose file is gone keeps the button.
    void invoice_row_is_pushed_once_then_shows_pushed() {
        const QString company = QStringLiteral("Test Company");
        fakes::FakeTallyServer fake;
        // The company name must be the same on the server, in the cache and in the config further
        // down, since all three describe the same books.
        fake.set_company(company.toStdString());
        fake.set_ledgers({{"Acme Supplies", "Sundry Creditors", "", ""}});
        fake.start();
        // The vendor's ledger is put in the cache as well as on the server, so the invoice's
        // vendor is already known on both sides. The test ends by checking that no dialog had to
        // be shown.
        shared_tally_cache().replace_ledgers(
            company, {{QStringLiteral("Acme Supplies"), QStringLiteral("Sundry Creditors"), {}}});
        // Installed before the screen gets its rows, because a row without available hooks takes
        // no Tally action.
        set_tally_hooks(std::make_shared<TallyAvailable>());
        // The scripted dialogs are shared by all tests, so earlier entries are dropped before the
        // final check that none appeared.
        dialogs_->shown.clear();

        const QString file = home_->filePath(QStringLiteral("Acme_INV-9.pdf"));
        {
            // The enclosing block closes the file before it is read back for the hash; until then
            // the bytes could still sit in the write buffer.
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("invoice bytes 9");
        }
        ProcessingResult result = renamed_result(file, "Purchase Invoice");
        result.file_path = file;
        result.extracted_fields = Json::object();
        result.extracted_fields["invoice_number"] = "INV-9";
        result.extracted_fields["vendor_name"] = "Acme Supplies";
        result.extracted_fields["invoice_date"] = "2025-04-02";
        result.extracted_fields["total_amount"] = 1180.0;
        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex());
        // The same id is worked out here from the result and the SHA-256 of the file's bytes, so
        // the test can ask the server and the cache about this one voucher.
        const QString id = *voucher_id_from_processing_result(&result, hash);

        auto config = std::make_shared<TallyConfig>();
        config->enabled = true;
        // Host and port are read from the running fake server, so this has to come after start().
        config->host = QString::fromStdString(fake.host());
        config->port = fake.port();
        config->company_name = company;
        const QList<FileStatusRecord> batch{record(QStringLiteral("scan9.pdf"),
                                                   QStringLiteral("Acme_INV-9.pdf"),
                                                   file_status::success, result)};

        ResultsScreen screen;
        screen.resize(900, 400);
        screen.show_results({1, 1, 0, 0}, batch, {}, config);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        FileResultRow* row = screen.rows().at(0);
        // The button does not appear at once, so the test waits for it, unlike for the statement
        // row in the next test.
        QTRY_VERIFY_WITH_TIMEOUT(row->push_button().has_value(), 20000);
        QCOMPARE(row->push_button()->text, QStringLiteral("Push to Tally"));
        QCOMPARE(row->push_button()->width, 180);
        QVERIFY(!row->shows_pushed_badge());

        const QRect rect = screen.list_view()->visualRect(screen.list_view()->model()->index(0, 0));
        const ResultRowDelegate::Geometry g = ResultRowDelegate::geometry(rect, *row);
        // The push area must lie inside the row and away from the reveal button, or one click
        // could mean two things.
        QVERIFY(!g.push.isEmpty() && rect.contains(g.push) && !g.push.intersects(g.reveal));
        // Attached before the click, so the end of the push cannot be missed.
        QSignalSpy ended(screen.push_actions(), &TallyPushActions::push_ended);
        QTest::mouseClick(screen.list_view()->viewport(), Qt::LeftButton, {}, g.push.center());
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
        // The button stays in the row after the push as a disabled, green confirmation. The badge
        // only takes its place in the next batch.
        QCOMPARE(row->push_button()->text, QStringLiteral("Pushed ✓"));
        QVERIFY(row->push_button()->green);
        QVERIFY(!row->push_button()->enabled);
        QVERIFY(has_toast(QStringLiteral("Tally Success")));
        QCOMPARE(fake.booked_count(id.toStdString()), 1);
        QCOMPARE(shared_tally_cache().voucher_status(id)->status, VoucherPushState::Completed);
        // The final button takes no more clicks.
        QTest::mouseClick(screen.list_view()->viewport(), Qt::LeftButton, {}, g.push.center());
        // There is no signal to wait for when nothing should happen, so the event loop gets 50 ms
        // in which an unwanted second push could show itself.
        QTest::qWait(50);
        QCOMPARE(ended.size(), 1);

        // The next batch lists the same file: already pushed, no button to push it again.
        ProcessingResult gone = result;
        gone.new_path = home_->filePath(QStringLiteral("missing.pdf"));
        screen.show_results(
            {2, 2, 0, 0},
            {batch.first(), record(QStringLiteral("gone.pdf"), QStringLiteral("missing.pdf"),
                                   file_status::success, gone)},
            {}, config);
        // The rows were rebuilt for this batch and the old ones are due for deletion, so the
        // earlier row pointer must not be used any more.
        FileResultRow* again = screen.rows().at(0);
        QTRY_VERIFY_WITH_TIMEOUT(again->shows_pushed_badge(), 20000);
        QVERIFY(!again->push_button());
        QTRY_VERIFY_WITH_TIMEOUT(screen.rows().at(1)->push_button().has_value(), 20000);
        QVERIFY(!screen.rows().at(1)->shows_pushed_badge());
        // The badge sits in the same slot as the button, with the same width of 180, so a click at
        // its centre lands where the button used to be.
        const QRect badge =
            ResultRowDelegate::geometry(
                screen.list_view()->visualRect(screen.list_view()->model()->index(0, 0)), *again)
                .push;
        QCOMPARE(badge.width(), 180);
        QTest::mouseClick(screen.list_view()->viewport(), Qt::LeftButton, {}, badge.center());
        QTest::qWait(50);
        // Still one import after the click on the finished button and the click on the badge,
        // which shows that neither sent the voucher again.
        QCOMPARE(fake.import_count(id.toStdString()), 1);
        QVERIFY(dialogs_->shown.empty());
        close_toasts();
    }

    // A statement row is offered its button at once; without an address a click answers with
    // the settings hint and the button comes back.
    void bank_statement_row_offers_its_transactions() {
        set_tally_hooks(std::make_shared<TallyAvailable>());
        ProcessingResult result =
            renamed_result(home_->filePath(QStringLiteral("HDFC.pdf")), "Bank Account Statement");
        // Both transactions count, whatever the sign of the amount, which gives the 2 in the
        // button's text.
        result.extracted_fields = Json::parse(
            R"({"bank_name": "HDFC", "transactions": [{"amount": -10}, {"amount": 20}]})");
        // Enabled but without host or port: enough for the button to be offered, not enough for a
        // push to go through.
        auto config = std::make_shared<TallyConfig>();
        config->enabled = true;
        ResultsScreen screen;
        screen.resize(900, 400);
        screen.show_results({1, 1, 0, 0},
                            {record(QStringLiteral("s.pdf"), QStringLiteral("HDFC.pdf"),
                                    file_status::success, result)},
                            {}, config);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        FileResultRow* row = screen.rows().at(0);
        // Checked without a QTRY wait, because a statement's button must not depend on a lookup
        // finishing first.
        QVERIFY(row->push_button());
        QCOMPARE(row->push_button()->text, QStringLiteral("Push 2 txns to Tally"));
        QCOMPARE(row->push_button()->width, 180);
        const QRect rect = screen.list_view()->visualRect(screen.list_view()->model()->index(0, 0));
        QSignalSpy ended(screen.push_actions(), &TallyPushActions::push_ended);
        QTest::mouseClick(screen.list_view()->viewport(), Qt::LeftButton, {},
                          ResultRowDelegate::geometry(rect, *row).push.center());
        // The end signal also comes for a push that could not start, so the test can wait on it in
        // the same way as for a success.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QVERIFY(has_toast(QStringLiteral("Tally Error"),
                          QStringLiteral("Tally host or port missing. Configure in Settings.")));
        // The button returns with the general text instead of the transaction count, and enabled,
        // so the push can be tried again once the settings are filled in.
        QCOMPARE(row->push_button()->text, QStringLiteral("Push to Tally"));
        QVERIFY(row->push_button()->enabled);
        close_toasts();
    }

    // Starting from a case that qualifies, the later rows change the type, the setting, the new
    // name or the status to show that each can rule the action out. The actions are carried as
    // int, so the table and its failure messages use plain numbers.
    void tally_action_of_a_row_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("from_cache");
        QTest::addColumn<int>("action");
        const int none = static_cast<int>(TallyAction::None);
        const int invoice = static_cast<int>(TallyAction::Invoice);
        const int bank = static_cast<int>(TallyAction::BankStatement);
        // "Purchase Bill" leads to the same action as "Invoice", so the type is not matched
        // against one fixed word.
        QTest::newRow("purchase invoice") << "success"
                                          << "n.pdf"
                                          << "Purchase Bill" << true << false << invoice;
        QTest::newRow("processed earlier counts too") << "success"
                                                      << "n.pdf"
                                                      << "Invoice" << true << true << invoice;
        QTest::newRow("bank statement") << "success"
                                        << "n.pdf"
                                        << "Bank Statement" << true << false << bank;
        QTest::newRow("other type") << "success"
                                    << "n.pdf"
                                    << "Receipt" << true << false << none;
        QTest::newRow("tally off") << "success"
                                   << "n.pdf"
                                   << "Invoice" << false << false << none;
        // A success without a new name gets no action, just as such a row shows no arrow or reveal
        // button.
        QTest::newRow("no new name") << "success"
                                     << ""
                                     << "Invoice" << true << false << none;
        QTest::newRow("failed") << "error"
                                << "n.pdf"
                                << "Invoice" << true << false << none;
    }

    // Checks the decision first as a plain function and then through a row, where the hooks have a
    // say as well.
    void tally_action_of_a_row() {
        QFETCH(QString, status);
        QFETCH(QString, renamed);
        QFETCH(QString, type);
        QFETCH(bool, enabled);
        QFETCH(bool, from_cache);
        QFETCH(int, action);
        ProcessingResult result = renamed_result(QStringLiteral("/x/n.pdf"), "");
        result.document_type = type.toStdString();
        result.from_cache = from_cache;
        TallyConfig config;
        config.enabled = enabled;
        config.auto_push = true; // never read here
        QCOMPARE(static_cast<int>(results_tally_action(status, renamed, result, config)), action);

        // Rows take the decision only while the connector offers row actions.
        auto shared = std::make_shared<TallyConfig>(config);
        // The hooks are swapped before each row is built. With the same inputs, the first row must
        // give None even where the table expects an action, and the second must match the table.
        set_tally_hooks(std::make_shared<TallyAbsent>());
        FileResultRow absent(QStringLiteral("o.pdf"), renamed, status, result, shared);
        QCOMPARE(absent.tally_action(), TallyAction::None);
        set_tally_hooks(std::make_shared<TallyAvailable>());
        FileResultRow offered(QStringLiteral("o.pdf"), renamed, status, result, shared);
        QCOMPARE(static_cast<int>(offered.tally_action()), action);
        // The pointers are compared, not the contents: the row has to hold the shared config
        // itself and not a copy.
        QCOMPARE(offered.tally_config().get(), shared.get());
    }

private:
    // Written by the launcher that init() installs and emptied before every test.
    QList<ShellCommand> launched_;

    // Owns the temporary folder, which is removed from disk when this object goes away, so files
    // written there last for the whole run.
    std::unique_ptr<QTemporaryDir> home_;
    // Kept here so that tests can look at and clear the list of dialogs shown.
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

// Supplies main() with an application object, which widgets need. The include after it is required
// because a class with Q_OBJECT is defined in a source file, and its generated code has to be
// compiled along with it.
QTEST_MAIN(ResultsScreenTest)
#include "test_results_screen.moc"

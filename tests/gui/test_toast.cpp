// Toast kinds, look, placement and stacking, dismissal and timers (offscreen).

#include "gui/theme_manager.h"
#include "gui/toast.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

using namespace scrivara;

namespace {

// Distance in pixels from the top and right edges of the window or screen a toast is placed
// against. This and kGap restate the expected layout independently of the toast code, so a change
// of spacing there must be repeated here.
constexpr int kMargin = 16;
constexpr int kGap = 8;

// Short lives for most tests; slides end before anyone looks.
constexpr ToastTimings kFast{5000, 1, 20};

// Delivers pending deleteLater() calls at once instead of waiting for the event loop, so that a
// test can check right away that a toast is really gone.
void flush_deletions() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The list is in order of appearance, so the last entry is the toast just shown. Returns null when
// the stack is empty.
Toast* last_toast() {
    const QList<Toast*> toasts = active_toasts();
    return toasts.isEmpty() ? nullptr : toasts.constLast();
}

// Grabs the whole toast rather than the child, so the pixel shows what lies behind the child as
// well. The image is in device pixels, hence the scaling: at a ratio of 2, a point mapped to (14,
// 22) in the toast is read at (28, 44).
QColor pixel_at(QWidget* toast, QWidget* child, QPoint point) {
    const QImage image = toast->grab().toImage();
    const QPoint at = child->mapTo(toast, point) * image.devicePixelRatio();
    return image.pixelColor(at);
}

} // namespace

class TestToast final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void kinds_data();
    void kinds();
    void light_card_keeps_dark_kind_colours();
    void card_layout();
    void empty_subtitle_gives_one_line();
    void wrapped_subtitle_is_shown_whole_data();
    void wrapped_subtitle_is_shown_whole();
    void outside_text_is_plain();
    void toasts_stack_and_close_the_gap();
    void restack_stops_a_running_slide();
    void stack_counts_toasts_of_other_windows();
    void hidden_window_falls_back_to_the_screen();
    void anchors_data();
    void anchors();
    void click_anywhere_dismisses_without_taking_focus();
    void close_button_dismisses();
    void lives_for_its_display_time();

private:
    // Returns null if the window does not appear or become active in time. QVERIFY cannot be used
    // inside, as it returns without a value, so callers must check the result themselves.
    std::unique_ptr<QWidget> make_window(const QRect& geometry, bool activate);
};

void TestToast::initTestCase() {
    // The kind colours are fixed at load; the theme in force must not matter.
    ThemeManager::apply_theme(false);
}

// Runs before each test function and each data row, so a test may change the timings or switch to
// the dark theme without putting them back.
void TestToast::init() {
    set_toast_timings(kFast);
    ThemeManager::apply_theme(false);
}

// Also runs after a failed test, so its toasts cannot shift the stack of the next one. The list is
// copied first because deleting a toast takes it off the active list. The flush then destroys
// toasts that have left the stack but still wait for their deferred deletion.
void TestToast::cleanup() {
    const QList<Toast*> toasts = active_toasts();
    qDeleteAll(toasts);
    flush_deletions();
    QVERIFY(active_toasts().isEmpty());
}

std::unique_ptr<QWidget> TestToast::make_window(const QRect& geometry, bool activate) {
    auto window = std::make_unique<QWidget>();
    window->setGeometry(geometry);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    // Activation matters for tests that call show_toast without an anchor, since the active window
    // is then the one chosen.
    if (activate) {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window.get()))
            return nullptr;
    }
    return window;
}

// The first four rows are the recognised words. The last three must all fall back to Info: an
// unknown word, a known word in the wrong case and a null string.
void TestToast::kinds_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<ToastKind>("kind");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("color");
    QTest::newRow("success") << QStringLiteral("success") << ToastKind::Success
                             << QString::fromUtf8("\u2713") << QStringLiteral("#34D399");
    QTest::newRow("error") << QStringLiteral("error") << ToastKind::Error
                           << QString::fromUtf8("\u2715") << QStringLiteral("#F87171");
    QTest::newRow("warning") << QStringLiteral("warning") << ToastKind::Warning
                             << QStringLiteral("!") << QStringLiteral("#FBBF24");
    QTest::newRow("info") << QStringLiteral("info") << ToastKind::Info << QStringLiteral("i")
                          << QStringLiteral("#5BC0CD");
    QTest::newRow("unknown") << QStringLiteral("critical") << ToastKind::Info << QStringLiteral("i")
                             << QStringLiteral("#5BC0CD");
    QTest::newRow("case matters") << QStringLiteral("Success") << ToastKind::Info
                                  << QStringLiteral("i") << QStringLiteral("#5BC0CD");
    QTest::newRow("empty") << QString() << ToastKind::Info << QStringLiteral("i")
                           << QStringLiteral("#5BC0CD");
}

// Checks the mapping functions on their own first and then through a toast on screen, so a failure
// shows whether the mapping or its use in the widget is wrong.
void TestToast::kinds() {
    QFETCH(QString, text);
    QFETCH(ToastKind, kind);
    QFETCH(QString, glyph);
    QFETCH(QString, color);
    QCOMPARE(toast_kind_from_text(text), kind);
    QCOMPARE(toast_kind_glyph(kind), glyph);
    QCOMPARE(toast_kind_color(kind), color);

    // The text form of show_toast picks the same look.
    auto window = make_window(QRect(50, 50, 600, 400), true);
    QVERIFY(window);
    // The QString third argument selects the text overload; the other tests pass a ToastKind or
    // leave it out.
    show_toast(QStringLiteral("Title"), QString(), text);
    Toast* toast = last_toast();
    QVERIFY(toast);
    QCOMPARE(toast->kind(), kind);
    auto* icon = toast->findChild<QLabel*>(QStringLiteral("toastIcon"));
    QVERIFY(icon);
    QCOMPARE(icon->text(), glyph);
}

void TestToast::light_card_keeps_dark_kind_colours() {
    auto window = make_window(QRect(50, 50, 600, 400), true);
    QVERIFY(window);
    QVERIFY(!ThemeManager::is_dark());
    show_toast(QStringLiteral("Saved"), QStringLiteral("All renamed successfully"),
               ToastKind::Success);
    Toast* toast = last_toast();
    QVERIFY(toast);
    auto* card = toast->findChild<QFrame*>(QStringLiteral("toastCard"));
    auto* icon = toast->findChild<QLabel*>(QStringLiteral("toastIcon"));
    auto* title = toast->findChild<QLabel*>(QStringLiteral("toastTitle"));
    QVERIFY(card && icon && title);

    // The same value as #34D399 in the success row of kinds_data, written as components.
    const QColor dark_success(0x34, 0xD3, 0x99);
    // Card face: the light BASE, between the text column and the close button.
    QCOMPARE(pixel_at(toast, card, QPoint(card->width() - 40, card->height() - 4)),
             QColor(Qt::white));
    // Left border and icon circle: the dark palette's success colour.
    QCOMPARE(pixel_at(toast, card, QPoint(1, card->height() / 2)), dark_success);
    // At mid-height the 24 px circle spans its full width, so x 4 is inside it but still left of
    // the glyph in the centre.
    QCOMPARE(pixel_at(toast, icon, QPoint(4, 12)), dark_success);
    // Outside the rounded corner the toast window stays see-through.
    QCOMPARE(pixel_at(toast, card, QPoint(0, 0)).alpha(), 0);
    // The title keeps its 13 pt bold font against the sheet's 13 px rule.
    QCOMPARE(title->font().pointSize(), 13);
    // pointSize() gives -1 for a font sized in pixels, so the check before this one fails if the
    // sheet's pixel rule ever wins over the label's own font.
    QVERIFY(title->font().bold());

    // A toast made in the dark theme takes the dark card colours.
    ThemeManager::apply_theme(true);
    // The light toast is still on the stack, so this one is appended after it and last_toast()
    // returns the new one.
    show_toast(QStringLiteral("Saved"));
    Toast* dark_toast = last_toast();
    auto* dark_card = dark_toast->findChild<QFrame*>(QStringLiteral("toastCard"));
    QCOMPARE(
        pixel_at(dark_toast, dark_card, QPoint(dark_card->width() - 40, dark_card->height() - 4)),
        QColor(0x21, 0x25, 0x29));
}

void TestToast::card_layout() {
    auto window = make_window(QRect(50, 50, 600, 400), true);
    QVERIFY(window);
    show_toast(
        QStringLiteral("A title"),
        QStringLiteral("A long second line that has to wrap because it says far more than fits in "
                       "four hundred pixels of width, and then some more words."),
        ToastKind::Warning);
    Toast* toast = last_toast();
    QVERIFY(toast);
    QCOMPARE(toast->objectName(), QStringLiteral("toast"));
    QCOMPARE(toast->windowType(), Qt::Tool);
    QVERIFY(toast->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(toast->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(toast->testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(toast->testAttribute(Qt::WA_ShowWithoutActivating));
    // With no parent, the toast is not destroyed along with the window it is anchored to; it has
    // to be deleted by its own dismissal or by cleanup().
    QVERIFY(toast->parent() == nullptr);
    QVERIFY(toast->width() >= 300 && toast->width() <= 400);

    auto* icon = toast->findChild<QLabel*>(QStringLiteral("toastIcon"));
    auto* close = toast->findChild<QPushButton*>(QStringLiteral("toastClose"));
    auto* subtitle = toast->findChild<QLabel*>(QStringLiteral("toastSubtitle"));
    QVERIFY(icon && close && subtitle);
    QCOMPARE(icon->size(), QSize(24, 24));
    QCOMPARE(close->size(), QSize(20, 20));
    QCOMPARE(close->text(), QString::fromUtf8("\u2715"));
    QCOMPARE(close->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(subtitle->wordWrap());
    // The wrapped subtitle is shown whole: the toast grew to fit it.
    QVERIFY(subtitle->height() >= subtitle->heightForWidth(subtitle->width()));
    // QLabel paints its text in the WindowText role, so this is the colour the reader sees. The
    // value is the light one because init() has applied the light theme.
    QCOMPARE(subtitle->palette().color(QPalette::WindowText),
             QColor(0x86, 0x8E, 0x96)); // light TEXT_SECONDARY
}

void TestToast::empty_subtitle_gives_one_line() {
    auto window = make_window(QRect(50, 50, 600, 400), true);
    QVERIFY(window);
    show_toast(QStringLiteral("Title only"));
    Toast* single = last_toast();
    QVERIFY(single);
    // The label must not exist at all. An empty one could still take up a line or the layout
    // spacing around it.
    QVERIFY(!single->findChild<QLabel*>(QStringLiteral("toastSubtitle")));
    show_toast(QStringLiteral("Title"), QStringLiteral("Second line"));
    Toast* twin = last_toast();
    QVERIFY(twin->findChild<QLabel*>(QStringLiteral("toastSubtitle")));
    // Both toasts are still alive here, and their heights can be compared directly because the
    // titles are one line each.
    QVERIFY(single->height() < twin->height());
}

// Error texts of the length a failed upload or analysis reports.
void TestToast::wrapped_subtitle_is_shown_whole_data() {
    QTest::addColumn<QString>("subtitle");
    const QString words = QStringLiteral(
        "Upload failed for scan_2024_03_invoice_acme.pdf: the service answered 502 Bad Gateway "
        "after 30 seconds. The file was left where it is and nothing was recorded; check the "
        "connection, or the service status page, and process the file again. If this keeps "
        "happening, the backend may be overloaded or the document may be too large to analyse "
        "in one request, so split it into smaller files and try them one at a time today.");
    // The lengths are spread unevenly so that the last line ends up short in some rows and nearly
    // full in others; an error in the height calculation may show only when a word just spills
    // onto a new line.
    for (const int length : {20,  37,  52,  68,  75,  90,  101, 117, 133, 150,
                             166, 181, 199, 214, 238, 256, 271, 290, 312, 337}) {
        // The cut ignores word boundaries: 20 characters give "Upload failed for sc". Trimming
        // drops a blank left at the end when the cut falls right after a word. The row name states
        // the length before trimming.
        const QString text = words.left(length).trimmed();
        QTest::newRow(qPrintable(QStringLiteral("%1 chars").arg(length))) << text;
    }
}

void TestToast::wrapped_subtitle_is_shown_whole() {
    QFETCH(QString, subtitle);
    auto window = make_window(QRect(50, 50, 900, 600), true);
    QVERIFY(window);
    show_toast(QStringLiteral("Processing error"), subtitle, ToastKind::Error);
    Toast* toast = last_toast();
    QVERIFY(toast);
    QVERIFY(toast->width() >= 300 && toast->width() <= 400);
    auto* label = toast->findChild<QLabel*>(QStringLiteral("toastSubtitle"));
    QVERIFY(label);
    QCOMPARE(label->text(), subtitle);
    // The lines the text needs at the label's final width, measured apart from the layout.
    const QRect room = label->contentsRect();
    // The rectangle is given a height of 100000 so that only the width constrains the text. The
    // result is the space the wrapped text takes, worked out from the font metrics alone, so a
    // mistake in the label's own size hint cannot hide itself.
    const QRect needed = label->fontMetrics().boundingRect(
        QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | Qt::AlignLeft, subtitle);
    // Word wrap breaks only between words, so a long file name could stick out sideways even when
    // the height is sufficient.
    QVERIFY2(needed.width() <= room.width(), qPrintable(QString::number(needed.width())));
    QVERIFY2(needed.height() <= room.height(),
             qPrintable(QStringLiteral("needs %1 px, has %2 px at width %3")
                            .arg(needed.height())
                            .arg(room.height())
                            .arg(room.width())));
    // The whole card fits inside the toast too.
    auto* card = toast->findChild<QFrame*>(QStringLiteral("toastCard"));
    // QRect::bottom() is the last row inside the rectangle, so equality is still a fit: a toast
    // 100 px high has its bottom at 99. The next check sets the same limit for the text by
    // requiring y below the height.
    QVERIFY(card->geometry().bottom() <= toast->rect().bottom());
    QVERIFY(label->mapTo(toast, room.bottomLeft()).y() < toast->height());
}

void TestToast::outside_text_is_plain() {
    auto window = make_window(QRect(50, 50, 600, 400), true);
    QVERIFY(window);
    // Both strings contain markup that a QLabel in its default automatic format would render, so
    // file names or service replies could change the look of the toast.
    const QString title = QStringLiteral("<b>invoice</b>.pdf");
    const QString subtitle = QStringLiteral("<img src=\"x\"> <a href=\"y\">link</a> &amp;");
    show_toast(title, subtitle, ToastKind::Error);
    Toast* toast = last_toast();
    QVERIFY(toast);
    for (const char* name : {"toastTitle", "toastSubtitle"}) {
        auto* label = toast->findChild<QLabel*>(QString::fromLatin1(name));
        QVERIFY(label);
        // The format has to be checked separately, since text() returns the same string whether or
        // not the label interprets it.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    QCOMPARE(toast->findChild<QLabel*>(QStringLiteral("toastTitle"))->text(), title);
    QCOMPARE(toast->findChild<QLabel*>(QStringLiteral("toastSubtitle"))->text(), subtitle);
}

void TestToast::toasts_stack_and_close_the_gap() {
    auto window = make_window(QRect(100, 80, 900, 600), true);
    QVERIFY(window);
    // The slide is lengthened from 1 to 80 ms so that the starting position can be seen. No events
    // are processed between show_toast and the first position check, so the animation cannot have
    // moved the toast yet.
    set_toast_timings({5000, 80, 20});
    show_toast(QStringLiteral("First"));
    show_toast(QStringLiteral("Second"), QStringLiteral("with a second line"));
    show_toast(QStringLiteral("Third"));
    const QList<Toast*> toasts = active_toasts();
    QCOMPARE(toasts.size(), 3);

    const QRect frame = window->frameGeometry();
    // Toasts align on their right edge, so x depends on each one's own width: in a frame at x 100
    // and 900 wide, a toast of 320 px starts at 100 + 900 - 320 - 16 = 664.
    const auto x_for = [&](const Toast* t) {
        return frame.x() + frame.width() - t->width() - kMargin;
    };
    const int y0 = frame.y() + kMargin;
    // Heights differ, so each place is built on the one before. With the frame top at 80 and
    // toasts of 60 and 80 px, the three start at 96, 96 + 60 + 8 = 164 and 164 + 80 + 8 = 252.
    const int y1 = y0 + toasts[0]->height() + kGap;
    const int y2 = y1 + toasts[1]->height() + kGap;

    // Each slides in from 40 px to the right of its place.
    QCOMPARE(toasts[2]->pos(), QPoint(x_for(toasts[2]) + 40, y2));
    QTRY_COMPARE(toasts[2]->pos(), QPoint(x_for(toasts[2]), y2));
    // The first two began their slides before the third and with the same duration, so they need
    // no wait of their own.
    QCOMPARE(toasts[0]->pos(), QPoint(x_for(toasts[0]), y0));
    QCOMPARE(toasts[1]->pos(), QPoint(x_for(toasts[1]), y1));

    // The first goes; the others move up at once to close the gap.
    QPointer<Toast> first = toasts[0];
    // From here on toasts[0] may dangle, because the list holds plain pointers. Only the QPointer,
    // which turns null on destruction, may be used for the first toast.
    first->_dismiss();
    QTRY_VERIFY(active_toasts().size() == 2);
    QCOMPARE(toasts[1]->pos(), QPoint(x_for(toasts[1]), y0));
    QCOMPARE(toasts[2]->pos(), QPoint(x_for(toasts[2]), y0 + toasts[1]->height() + kGap));
    flush_deletions();
    QVERIFY(first.isNull());
}

// A restack moves a toast directly while its slide animation may still be running. Unless the
// restack ends that animation, its next frame would put the toast back on the old path, towards a
// place that is no longer right.
void TestToast::restack_stops_a_running_slide() {
    auto window = make_window(QRect(100, 80, 900, 600), true);
    QVERIFY(window);
    // The slide lasts 3 s and the fade 10 ms, so the first toast is gone long before the second
    // has arrived.
    set_toast_timings({5000, 3000, 10});
    show_toast(QStringLiteral("First"));
    show_toast(QStringLiteral("Second"));
    Toast* second = active_toasts().at(1);
    active_toasts().at(0)->_dismiss();
    QTRY_VERIFY(active_toasts().size() == 1);
    const QRect frame = window->frameGeometry();
    const QPoint place(frame.x() + frame.width() - second->width() - kMargin, frame.y() + kMargin);
    QCOMPARE(second->pos(), place);
    // Being in place once is not enough: a slide still running would pull the toast away again
    // within these 100 ms.
    QTest::qWait(100);
    QCOMPARE(second->pos(), place);
}

// There is one stack for the whole application. The second toast takes its x and top edge from its
// own window, yet still leaves room for the toast above the other window.
void TestToast::stack_counts_toasts_of_other_windows() {
    auto first = make_window(QRect(0, 0, 500, 400), false);
    auto second = make_window(QRect(250, 150, 500, 400), true);
    QVERIFY(first && second);
    // The anchor is passed explicitly, so the first window is used although the second is the
    // active one.
    show_toast(QStringLiteral("On the first window"), QString(), ToastKind::Info, first.get());
    show_toast(QStringLiteral("On the second window"), QString(), ToastKind::Info, second.get());
    const QList<Toast*> toasts = active_toasts();
    QCOMPARE(toasts.size(), 2);
    QCOMPARE(toasts[0]->anchor(), first.get());
    QCOMPARE(toasts[1]->anchor(), second.get());
    const QRect frame = second->frameGeometry();
    QTRY_COMPARE(toasts[1]->pos(), QPoint(frame.x() + frame.width() - toasts[1]->width() - kMargin,
                                          frame.y() + kMargin + toasts[0]->height() + kGap));
}

void TestToast::hidden_window_falls_back_to_the_screen() {
    auto window = make_window(QRect(100, 80, 600, 400), true);
    QVERIFY(window);
    window->hide();
    // A visible tool window is no anchor either.
    QWidget tool(nullptr, Qt::Tool);
    tool.setGeometry(10, 10, 200, 100);
    tool.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tool));

    show_toast(QStringLiteral("Nowhere to stand"));
    Toast* toast = last_toast();
    QVERIFY(toast);
    QVERIFY(toast->anchor() == nullptr);
    // The available geometry leaves out areas reserved by the desktop, such as panels, so the
    // expected place is below a top panel and not under it.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QTRY_COMPARE(toast->pos(), QPoint(screen.x() + screen.width() - toast->width() - kMargin,
                                      screen.y() + kMargin));
}

void TestToast::anchors_data() {
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<int>("width");
    QTest::addColumn<QPoint>("origin");
    // The origin is right edge minus toast width minus margin, and top plus margin: 100 + 800 -
    // 320 - 16 = 564 and 50 + 16 = 66.
    QTest::newRow("window") << QRect(100, 50, 800, 600) << 320 << QPoint(100 + 800 - 320 - 16, 66);
    QTest::newRow("screen at origin")
        << QRect(0, 0, 1280, 1024) << 400 << QPoint(1280 - 400 - 16, 16);
    // A screen left of the primary one has negative coordinates. Its right edge is -1920 + 1920 =
    // 0, so a toast 300 px wide starts at x -316.
    QTest::newRow("negative screen") << QRect(-1920, 0, 1920, 1080) << 300 << QPoint(-300 - 16, 16);
}

void TestToast::anchors() {
    QFETCH(QRect, rect);
    QFETCH(int, width);
    QFETCH(QPoint, origin);
    QCOMPARE(_top_right_origin(rect, width), origin);

    // A widget inside a window resolves to that window, whichever window is active.
    auto window = make_window(QRect(20, 20, 400, 300), false);
    // The other window is the active one, so a lookup that ignored its argument would return it
    // and fail the next two checks.
    auto other = make_window(QRect(40, 40, 400, 300), true);
    QVERIFY(window && other);
    auto* child = new QLabel(window.get());
    QCOMPARE(_resolve_anchor(child), window.get());
    QCOMPARE(_anchor_rect(child), window->frameGeometry());
    // Without a widget to start from, the active window is the answer.
    QCOMPARE(_resolve_anchor(nullptr), other.get());
}

void TestToast::click_anywhere_dismisses_without_taking_focus() {
    auto window = make_window(QRect(100, 80, 600, 400), true);
    QVERIFY(window);
    show_toast(QStringLiteral("Look"), QStringLiteral("but do not touch"));
    Toast* toast = last_toast();
    QVERIFY(toast);
    // The offscreen platform activates every window it shows; whether the window system
    // keeps the focus is checked under Xvfb. Here: the toast asks not to be activated.
    QVERIFY(toast->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    QCOMPARE(toast->focusPolicy(), Qt::NoFocus);
    QCOMPARE(toast->findChild<QPushButton*>(QStringLiteral("toastClose"))->focusPolicy(),
             Qt::NoFocus);

    // A press on the subtitle, not on the close button, starts the fade-out.
    auto* subtitle = toast->findChild<QLabel*>(QStringLiteral("toastSubtitle"));
    // Only a press is sent, with no release, so the dismissal has to begin on the press itself.
    QTest::mousePress(subtitle, Qt::LeftButton);
    QVERIFY(toast->is_dismissing());
    QPointer<Toast> watched = toast;
    QTRY_VERIFY(active_toasts().isEmpty());
    // The wait above can already run deferred deletions, so the toast may be destroyed or merely
    // hidden at this point; both are right. The flush afterwards settles it.
    QVERIFY(watched.isNull() || !watched->isVisible());
    flush_deletions();
    QVERIFY(watched.isNull());
}

void TestToast::close_button_dismisses() {
    auto window = make_window(QRect(100, 80, 600, 400), true);
    QVERIFY(window);
    show_toast(QStringLiteral("Close me"));
    Toast* toast = last_toast();
    // A full click is needed here, press and release, since a push button reports its click on
    // release.
    QTest::mouseClick(toast->findChild<QPushButton*>(QStringLiteral("toastClose")), Qt::LeftButton);
    QVERIFY(toast->is_dismissing());
    QTRY_VERIFY(active_toasts().isEmpty());
}

// Uses the default timings in real time, so this test takes about four seconds. init() puts the
// fast ones back before the next test.
void TestToast::lives_for_its_display_time() {
    const ToastTimings defaults;
    QCOMPARE(defaults.display_ms, 3500);
    QCOMPARE(defaults.slide_ms, 260);
    QCOMPARE(defaults.fade_ms, 220);
    set_toast_timings(defaults);

    auto window = make_window(QRect(100, 80, 600, 400), true);
    QVERIFY(window);
    show_toast(QStringLiteral("Short-lived"));
    QPointer<Toast> toast = last_toast();
    QVERIFY(toast);
    // Stops 200 ms short of the display time of 3500 ms to show that the toast does not leave
    // early. The next wait allows up to 1000 ms more, so the fade must begin between roughly 3300
    // and 4300 ms.
    QTest::qWait(3300);
    QVERIFY(toast && !toast->is_dismissing());
    QTRY_VERIFY_WITH_TIMEOUT(toast && toast->is_dismissing(), 1000);
    // The fade takes its own 220 ms before the toast leaves the stack.
    QVERIFY(active_toasts().contains(toast.data()));
    QTRY_VERIFY_WITH_TIMEOUT(active_toasts().isEmpty(), 1000);
}

QTEST_MAIN(TestToast)
#include "test_toast.moc"

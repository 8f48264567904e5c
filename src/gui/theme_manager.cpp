/*
 * Holds the application's light or dark look and pushes it into Qt as a colour table, a QPalette,
 * a style sheet and a custom check box style. initialize picks the scheme from an override, an
 * environment variable or the desktop's settings portal over D-Bus, then hands it to apply_theme.
 * That refreshes the shared ThemeState first, builds the palette and the sheet from it, and
 * finally signals listeners. A watcher object calls back into the same path when the desktop's
 * setting changes or a slow first answer arrives. Small factories for fonts, labels, separators
 * and scrolling pages complete it.
 */
#include "gui/theme_manager.h"

#include <QApplication>
#include <QBoxLayout>
#include <QScrollArea>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>
#include <QPointer>
#include <QRegularExpression>

#include <array>

Q_LOGGING_CATEGORY(lcTheme, "scrivara.gui.theme_manager")

namespace scrivara {
namespace {

// One named colour in both themes. Values are either #RRGGBB or rgba(r,g,b,a) with a from 0 to 1,
// the two spellings parse_color has to read back and a style sheet accepts as they stand.
struct ColorEntry {
    const char* key;
    const char* dark;
    const char* light;
};

// The size is written out: an extra row fails to compile, but a removed row without a smaller
// count leaves an entry of null pointers, which palette_colors would insert under an empty key.
constexpr std::array<ColorEntry, 34> kColorTable{{
    {"WINDOW", "#141517", "#F8F9FA"},
    {"BASE", "#212529", "#FFFFFF"},
    {"ALT_BASE", "#1A1D20", "#F1F3F5"},
    {"MID", "#343A40", "#DEE2E6"},
    {"MIDLIGHT", "#495057", "#E9ECEF"},
    {"BUTTON", "#212529", "#FFFFFF"},
    {"TEXT", "#F8F9FA", "#212529"},
    {"PLACEHOLDER", "#868E96", "#ADB5BD"},
    {"SHADOW", "#101113", "#DEE2E6"},
    {"HIGHLIGHT", "#5BC0CD", "#378D99"},
    {"SIDEBAR_BG", "#101113", "#F1F3F5"},
    {"SIDEBAR_HOVER", "#141517", "#E9ECEF"},
    {"SIDEBAR_ACTIVE", "#212529", "#DEE2E6"},
    {"SIDEBAR_BORDER", "#1C1F22", "#E9ECEF"},
    {"SIDEBAR_TEXT", "#F8F9FA", "#212529"},
    {"SIDEBAR_TEXT_MUTED", "#495057", "#868E96"},
    {"ACCENT", "#5BC0CD", "#378D99"},
    {"ACCENT_HOVER", "#47A9B6", "#2A727C"},
    {"ACCENT_PRESSED", "#378D99", "#1F565E"},
    {"ACCENT_SUBTLE", "rgba(91,192,205,0.10)", "rgba(55,141,153,0.10)"},
    {"ACCENT_SUBTLE2", "rgba(91,192,205,0.06)", "rgba(55,141,153,0.06)"},
    {"SUCCESS", "#34D399", "#10B981"},
    {"SUCCESS_BG", "rgba(52,211,153,0.10)", "rgba(16,185,129,0.10)"},
    {"ERROR", "#F87171", "#EF4444"},
    {"ERROR_BG", "rgba(248,113,113,0.10)", "rgba(239,68,68,0.10)"},
    {"WARNING", "#FBBF24", "#F59E0B"},
    {"WARNING_BG", "rgba(251,191,36,0.10)", "rgba(245,158,11,0.10)"},
    {"INFO", "#60A5FA", "#3B82F6"},
    {"INFO_BG", "rgba(96,165,250,0.10)", "rgba(59,130,246,0.10)"},
    {"SKIPPED", "#868E96", "#ADB5BD"},
    {"TEXT_PRIMARY", "#F8F9FA", "#212529"},
    {"TEXT_SECONDARY", "#ADB5BD", "#868E96"},
    {"TEXT_TERTIARY", "#868E96", "#ADB5BD"},
    {"DISABLED_TEXT", "#495057", "#ADB5BD"},
}};

// A second name for a colour of the table, so that both names change together when the source's
// value is edited.
struct AliasEntry {
    const char* alias;
    const char* source;
};

// Resolved from top to bottom after the colours are in, so a source must be a key of kColorTable
// or an alias listed earlier; otherwise the alias gets a null string.
constexpr std::array<AliasEntry, 13> kAliases{{
    {"DANGER", "ERROR"},
    {"WARNING_FG", "WARNING"},
    {"SUCCESS_FG", "SUCCESS"},
    {"STATUS_SUCCESS", "SUCCESS"},
    {"STATUS_FAILED", "ERROR"},
    {"STATUS_SKIPPED", "SKIPPED"},
    {"SKIPPED_CLR", "SKIPPED"},
    {"SURFACE_0", "WINDOW"},
    {"SURFACE_1", "BASE"},
    {"SURFACE_2", "ALT_BASE"},
    {"BORDER", "MID"},
    {"BORDER_SOFT", "MIDLIGHT"},
    {"CARD_BORDER", "MID"},
}};

// The sidebar's app name keeps its own tint, whatever the table holds.
constexpr const char* kAppNameDark = "#75CDD8";
constexpr const char* kAppNameLight = "#3B9BAA";

constexpr int kPortalReadTimeoutMs = 250;
// Used by the asynchronous read, which blocks nothing and can therefore wait far longer than the
// first one.
constexpr int kPortalLateReadTimeoutMs = 10000;

QString portal_service() {
    return QStringLiteral("org.freedesktop.portal.Desktop");
}
QString portal_path() {
    return QStringLiteral("/org/freedesktop/portal/desktop");
}
QString portal_interface() {
    return QStringLiteral("org.freedesktop.portal.Settings");
}
QString appearance_namespace() {
    return QStringLiteral("org.freedesktop.appearance");
}
QString color_scheme_key() {
    return QStringLiteral("color-scheme");
}

// Read returns the value wrapped in one variant more than ReadOne does; unwrap either.
ColorScheme scheme_from_portal_value(QVariant value) {
    // A Read reply holding 1 arrives as variant(variant(1)), so two rounds reach the number and
    // the result is Dark. A value already unwrapped passes straight through, and the limit of four
    // keeps odd nesting from looping on.
    for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    bool ok = false;
    const uint code = value.toUInt(&ok);
    // An empty or non-numeric value ends here, which keeps it apart from a real 0; both still come
    // out as Unknown.
    if (!ok)
        return ColorScheme::Unknown;
    switch (code) {
    case 1:
        return ColorScheme::Dark;
    case 2:
        return ColorScheme::Light;
    default:
        return ColorScheme::Unknown;
    }
}

// Shared by the blocking and the late read, so both ask for the same setting and their answers can
// be decoded alike.
QDBusMessage portal_read_message() {
    QDBusMessage message = QDBusMessage::createMethodCall(
        portal_service(), portal_path(), portal_interface(), QStringLiteral("Read"));
    message << appearance_namespace() << color_scheme_key();
    return message;
}

// Case and surrounding blanks are ignored, so " Dark " selects the dark scheme. Anything else,
// including an unset variable, counts as no choice.
ColorScheme scheme_from_environment() {
    const QString value = qEnvironmentVariable("SCRIVARA_COLOR_SCHEME").trimmed().toLower();
    if (value == QLatin1String("dark"))
        return ColorScheme::Dark;
    if (value == QLatin1String("light"))
        return ColorScheme::Light;
    return ColorScheme::Unknown;
}

// Declared ahead because ThemeState keeps a pointer to the watcher, while the watcher's methods in
// turn need state().
class PortalWatcher;

// What the static ThemeManager methods share. is_dark and colors describe the same theme and must
// change together; apply_theme sees to that. Both pointers are guarded and turn null when their
// objects are destroyed.
struct ThemeState {
    QPointer<QApplication> app;
    bool is_dark = true;
    // Filled at construction so that colour lookups work before initialize. palette_colors must
    // not call state(), since it runs here while the static instance is still being built.
    QMap<QString, QString> colors = ThemeManager::palette_colors(true);
    ColorScheme override_scheme = ColorScheme::Unknown;
    QPointer<PortalWatcher> watcher;
};

// Built on first use, which avoids any dependence on static initialisation order. Access takes no
// lock, so use belongs on the GUI thread.
ThemeState& state() {
    static ThemeState s;
    return s;
}

// A scheme set in code wins over the environment variable, and Unknown means that neither decides.
// The variable is read again on each call, not cached.
ColorScheme override_scheme() {
    if (state().override_scheme != ColorScheme::Unknown)
        return state().override_scheme;
    return scheme_from_environment();
}

// timed_out separates a portal that may still answer from one that failed outright, because just
// the former is worth asking again.
struct PortalAnswer {
    ColorScheme scheme = ColorScheme::Unknown;
    bool timed_out = false;
};

// A bounded blocking call: the answer decides the first look of the window, and a portal
// that is slow to start must not hold the window back.
PortalAnswer read_portal_scheme() {
    PortalAnswer answer;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the answer stays Unknown and not timed out, so no late read is
    // started.
    if (!bus.isConnected())
        return answer;
    const QDBusMessage reply = bus.call(portal_read_message(), QDBus::Block, kPortalReadTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        answer.scheme = scheme_from_portal_value(reply.arguments().constFirst());
    } else if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError error(reply);
        // A timeout can be reported under either error type. Other errors, such as an unknown
        // service, leave the flag false.
        answer.timed_out =
            error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout;
        qCDebug(lcTheme) << "Colour scheme not read from the settings portal:" << error.name();
    }
    return answer;
}

// Follows the portal's change notification and takes a late first answer.
class PortalWatcher final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PortalWatcher)

public:
    explicit PortalWatcher(QObject* parent) : QObject(parent) {}
    ~PortalWatcher() override = default;

    // The slot is named by a string and looked up at run time, so renaming on_setting_changed or
    // altering its parameter types breaks the connection without a compile error; the debug
    // message below is then the sign.
    void subscribe() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        // QDBusConnection offers only the string-based form for bus signals.
        const bool ok = bus.connect(portal_service(), portal_path(), portal_interface(),
                                    QStringLiteral("SettingChanged"), this,
                                    SLOT(on_setting_changed(QString, QString, QDBusVariant)));
        if (!ok)
            qCDebug(lcTheme) << "Cannot follow the settings portal:" << bus.lastError().name();
    }

    // The first read ran out of time: take its answer when it comes, unless a change
    // notification has decided the scheme meanwhile.
    void read_late() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        // Remembered to detect a change notification during the wait. If the read starts at
        // generation 0 and a notification raises it to 1, the older answer no longer matches and
        // is dropped.
        const quint64 generation = m_generation;
        auto* call = new QDBusPendingCallWatcher(
            bus.asyncCall(portal_read_message(), kPortalLateReadTimeoutMs), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, generation] {
            // Deferred because the object is still emitting its finished signal; deleting it
            // directly would pull it away underneath that emission. The reply can still be read
            // below.
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            // The override is checked again on arrival, as it may have been set while the call was
            // pending.
            if (generation != m_generation || override_scheme() != ColorScheme::Unknown)
                return;
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return;
            const ColorScheme scheme = scheme_from_portal_value(reply.arguments().constFirst());
            // An answer that matches the current theme is skipped, sparing a full restyle. After a
            // timeout apply_system_theme has chosen light, so normally a late Dark is what gets
            // through.
            if (scheme == ColorScheme::Unknown || (scheme == ColorScheme::Dark) == state().is_dark)
                return;
            ThemeManager::_system_theme_changed(scheme);
        });
    }

private slots:
    void on_setting_changed(const QString& name_space, const QString& key,
                            const QDBusVariant& value) {
        // The portal sends this signal for other settings too, so both the namespace and the key
        // have to match.
        if (name_space != appearance_namespace() || key != color_scheme_key())
            return;
        // Counted before the override check, so a read already pending becomes stale even if the
        // override is lifted before its answer arrives.
        ++m_generation;
        if (override_scheme() != ColorScheme::Unknown)
            return;
        ThemeManager::_system_theme_changed(scheme_from_portal_value(value.variant()));
    }

private:
    // Number of scheme notifications received so far; read_late compares it for equality.
    quint64 m_generation = 0;
};

// Falls back to the running instance when initialize has not been called. The result is null when
// there is no application or it is a plain QCoreApplication, and callers then skip their work.
QApplication* target_app() {
    if (state().app)
        return state().app;
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

} // namespace

ThemeNotifier::ThemeNotifier(QObject* parent) : QObject(parent) {}
ThemeNotifier::~ThemeNotifier() = default;

void ThemeManager::initialize(QApplication* app) {
    ThemeState& s = state();
    s.app = app;
    // The watcher belongs to the application and dies with it. It has to exist before
    // apply_system_theme, which asks it for the late read after a timeout. A repeated call keeps
    // the existing watcher, so the signal is not connected twice. With a null app the colours are
    // still set.
    if (app && !s.watcher) {
        s.watcher = new PortalWatcher(app);
        s.watcher->subscribe();
    }
    apply_system_theme();
}

// Can block for up to kPortalReadTimeoutMs, but skips the portal entirely when an override
// decides. An Unknown scheme ends up light, although the state starts out dark.
void ThemeManager::apply_system_theme() {
    ColorScheme scheme = override_scheme();
    if (scheme == ColorScheme::Unknown) {
        const PortalAnswer answer = read_portal_scheme();
        scheme = answer.scheme;
        if (answer.timed_out && state().watcher)
            state().watcher->read_late();
    }
    apply_theme(scheme == ColorScheme::Dark);
}

// Unknown means light here as well, so a desktop that withdraws its preference moves a dark window
// to light. The override is not consulted: the watcher does that before calling.
void ThemeManager::_system_theme_changed(ColorScheme scheme) {
    apply_theme(scheme == ColorScheme::Dark);
}

// The order matters: the colours come first because the palette and the sheet are built from them,
// and the signal last so that listeners already see the new theme. An unchanged value is not
// filtered out and restyles again.
void ThemeManager::apply_theme(bool is_dark) {
    state().is_dark = is_dark;
    _set_theme_colors();
    _apply_palette();
    _apply_stylesheet();
    qCDebug(lcTheme) << "Applied the" << (is_dark ? "dark" : "light") << "theme";
    emit notifier()->theme_changed(is_dark);
}

// An unknown name gives a null string, which qcolor relies on to return an invalid colour.
QString ThemeManager::color(const QString& name) {
    return state().colors.value(name);
}

QColor ThemeManager::qcolor(const QString& name) {
    const QString text = color(name);
    return text.isNull() ? QColor() : parse_color(text);
}

// A reference to the live table: its contents change with the next apply_theme, so take a copy to
// keep one theme's values.
const QMap<QString, QString>& ThemeManager::colors() {
    return state().colors;
}

bool ThemeManager::is_dark() {
    return state().is_dark;
}

// Depends on nothing but its argument, so it can give the table of the theme that is not in use.
QMap<QString, QString> ThemeManager::palette_colors(bool is_dark) {
    QMap<QString, QString> table;
    for (const ColorEntry& entry : kColorTable)
        table.insert(QString::fromLatin1(entry.key),
                     QString::fromLatin1(is_dark ? entry.dark : entry.light));
    for (const AliasEntry& alias : kAliases)
        table.insert(QString::fromLatin1(alias.alias),
                     table.value(QString::fromLatin1(alias.source)));
    return table;
}

// Text that is not in the rgba form goes to Qt's own parser, which handles #RRGGBB and colour
// names; what that cannot read becomes an invalid colour.
QColor ThemeManager::parse_color(const QString& text) {
    static const QRegularExpression rgba(QStringLiteral(
        R"(^\s*rgba\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*([0-9]*\.?[0-9]+)\s*\)\s*$)"));
    const QRegularExpressionMatch match = rgba.match(text);
    if (!match.hasMatch())
        return QColor::fromString(text.trimmed());
    const int r = match.captured(1).toInt();
    const int g = match.captured(2).toInt();
    const int b = match.captured(3).toInt();
    const double a = match.captured(4).toDouble();
    // The pattern admits up to three digits, so 999 would match; out-of-range parts give an
    // invalid colour instead of being clamped.
    if (r > 255 || g > 255 || b > 255 || a > 1.0)
        return {};
    // Eight-bit alpha, rounded as the style-sheet parser does, so both agree exactly.
    return QColor(r, g, b, qRound(a * 255.0));
}

// Asks without applying anything. It may block like the first read, and a timeout is reported as
// Unknown with no late read to follow.
ColorScheme ThemeManager::system_color_scheme() {
    const ColorScheme forced = override_scheme();
    if (forced != ColorScheme::Unknown)
        return forced;
    return read_portal_scheme().scheme;
}

// Only stores the choice; the look changes at the next apply_system_theme. Passing Unknown hands
// the decision back to the environment variable and the portal.
void ThemeManager::set_color_scheme_override(ColorScheme scheme) {
    state().override_scheme = scheme;
}

// One process-wide object, since ThemeManager's methods are static and need an instance to emit
// from. It has no parent, so it must not be deleted by whoever connects to it.
ThemeNotifier* ThemeManager::notifier() {
    static ThemeNotifier instance;
    return &instance;
}

// Reads is_dark, so apply_theme stores that first.
void ThemeManager::_set_theme_colors() {
    state().colors = palette_colors(state().is_dark);
}

void ThemeManager::_apply_palette() {
    QApplication* app = target_app();
    if (!app)
        return;
    const auto c = [](const char* key) { return qcolor(QString::fromLatin1(key)); };
    const QColor white(0xFF, 0xFF, 0xFF);
    const std::array<std::pair<QPalette::ColorRole, QColor>, 15> roles{{
        {QPalette::Window, c("WINDOW")},
        {QPalette::WindowText, c("TEXT")},
        {QPalette::Base, c("BASE")},
        {QPalette::AlternateBase, c("ALT_BASE")},
        {QPalette::Text, c("TEXT")},
        {QPalette::Button, c("BUTTON")},
        {QPalette::ButtonText, c("TEXT")},
        {QPalette::Mid, c("MID")},
        {QPalette::Midlight, c("MIDLIGHT")},
        {QPalette::Shadow, c("SHADOW")},
        {QPalette::PlaceholderText, c("PLACEHOLDER")},
        {QPalette::Highlight, c("HIGHLIGHT")},
        {QPalette::HighlightedText, white},
        {QPalette::Link, c("HIGHLIGHT")},
        {QPalette::BrightText, white},
    }};
    QPalette palette;
    for (const auto& [role, value] : roles)
        palette.setColor(role, value);
    // setColor without a group writes the active, inactive and disabled groups alike, so the
    // disabled text colours have to be set after the loop or it would overwrite them.
    const QColor disabled = c("DISABLED_TEXT");
    for (const QPalette::ColorRole role :
         {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    QApplication::setPalette(palette);
}

namespace {

// Draws check boxes from the theme's colours: the native indicator takes its outline from
// the palette's window colour, which leaves unticked boxes near-invisible on the window in
// the dark theme, and none at all where a sheet makes a box's background transparent.
class ThemedStyle final : public QProxyStyle {
public:
    // Colours are looked up at each paint, so one style instance serves both themes and a switch
    // needs just a repaint. Other primitives go to the base style untouched.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const bool ticked = option->state & State_On;
        const bool partial = option->state & State_NoChange;
        // A disabled box ignores the pointer, so it never takes the accent outline from hovering
        // alone.
        const bool hover = (option->state & State_MouseOver) && (option->state & State_Enabled);
        const QColor accent = ThemeManager::qcolor(QStringLiteral("ACCENT"));
        const QColor border = (ticked || partial || hover)
                                  ? accent
                                  : ThemeManager::qcolor(QStringLiteral("TEXT_TERTIARY"));
        const QColor face =
            (ticked || partial) ? accent : ThemeManager::qcolor(QStringLiteral("BASE"));
        // The largest centred square is used. A 20 by 16 rectangle gives a side of 16 and a box
        // starting 2.5 from the left and 0.5 from the top, 15 wide; the half-pixel inset keeps the
        // 1 px outline within whole pixels and inside the rectangle.
        const int side = qMin(option->rect.width(), option->rect.height());
        const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0 + 0.5,
                         option->rect.y() + (option->rect.height() - side) / 2.0 + 0.5,
                         side - 1.0, side - 1.0);
        // The painter is the caller's, so its pen, brush, opacity and hints are put back by the
        // restore at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        if (!(option->state & State_Enabled))
            painter->setOpacity(0.5);
        painter->setPen(QPen(border, 1.0));
        painter->setBrush(face);
        painter->drawRoundedRect(box, 3.0, 3.0);
        // The stroke grows with the box but not below 1.5: a side of 16 gives 2.0, while a side of
        // 10 would give 1.25 and is raised to 1.5.
        QPen mark(Qt::white, qMax(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(mark);
        painter->setBrush(Qt::NoBrush);
        // Maps fractions of the box to points, so that the tick and the dash scale with it.
        const auto at = [&box](double x, double y) {
            return QPointF(box.left() + x * box.width(), box.top() + y * box.height());
        };
        if (ticked) {
            const QPointF tick[] = {at(0.24, 0.52), at(0.43, 0.70), at(0.76, 0.32)};
            painter->drawPolyline(tick, 3);
        } else if (partial) {
            painter->drawLine(at(0.27, 0.5), at(0.73, 0.5));
        }
        painter->restore();
    }
};

} // namespace

void ThemeManager::_apply_stylesheet() {
    if (QApplication* app = target_app()) {
        // Once: setting a style repolishes every widget.
        static bool styled = false;
        if (!styled) {
            styled = true;
            QApplication::setStyle(new ThemedStyle);
        }
        // Rebuilt on each switch because the colours are written into the text itself.
        app->setStyleSheet(build_stylesheet());
    }
}

// The sheet is a resource: its placeholders ${KEY} take the colour of KEY, ${RADIUS_*} the
// radius in pixels and ${APP_NAME_COLOR} the sidebar's tint; an unknown name stays as written.
// Style sheets of Qt 6.4 know no palette(placeholder-text); PLACEHOLDER holds the same colour.
// Heights in a sheet exclude the border, so the separator's 1 px line is its whole height.
QString ThemeManager::build_stylesheet() {
    // Read once per process and kept with its placeholders. If the resource cannot be opened, the
    // empty text is kept too, so the warning appears once and the application gets an empty sheet.
    static const QString sheet = [] {
        QFile file(QStringLiteral(":/theme/style.qss"));
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcTheme) << "The style sheet resource is missing";
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();

    // Names are capitals, digits and underscores, so ${text} in lower case is not a placeholder
    // and is copied through.
    static const QRegularExpression placeholder(QStringLiteral(R"(\$\{([A-Z0-9_]+)\})"));
    const QMap<QString, QString>& table = colors();
    const QString app_name = QString::fromLatin1(state().is_dark ? kAppNameDark : kAppNameLight);

    QString result;
    result.reserve(sheet.size() + 512);
    // End of the last placeholder handled. For "a: ${TEXT};" in the light theme the match spans 3
    // to 10: "a: " is copied, #212529 is added, last becomes 10 and the tail ";" follows after the
    // loop. Inserted values are not scanned again.
    qsizetype last = 0;
    for (QRegularExpressionMatchIterator it = placeholder.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(sheet).mid(last, match.capturedStart() - last);
        const QString name = match.captured(1);
        if (name == QLatin1String("APP_NAME_COLOR"))
            result += app_name;
        else if (name == QLatin1String("RADIUS_SM"))
            result += QString::number(RADIUS_SM);
        else if (name == QLatin1String("RADIUS_MD"))
            result += QString::number(RADIUS_MD);
        else if (name == QLatin1String("RADIUS_LG"))
            result += QString::number(RADIUS_LG);
        else if (const auto it = table.constFind(name); it != table.constEnd())
            result += *it;
        else
            result += match.captured(0);
        last = match.capturedEnd();
    }
    result += QStringView(sheet).mid(last);
    return result;
}

// Like the other fonts here, this takes the application's family at the time of the call and a
// size in points; a font already handed out does not follow a later change.
QFont ThemeManager::font_title() {
    return QFont(QApplication::font().family(), 20, QFont::Bold);
}

QFont ThemeManager::font_section_header() {
    return QFont(QApplication::font().family(), 13, QFont::Bold);
}

QFont ThemeManager::font_body() {
    return QFont(QApplication::font().family(), 13);
}

QFont ThemeManager::font_caption() {
    return QFont(QApplication::font().family(), 12);
}

QFont ThemeManager::font_small_bold() {
    return QFont(QApplication::font().family(), 11, QFont::Bold);
}

QFont ThemeManager::font_mono() {
    QFont font(QApplication::font().family(), 11);
    // The list replaces the family passed to the constructor, and the first installed name is
    // used.
    font.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("Monaco"),
                      QStringLiteral("Menlo"), QStringLiteral("SF Mono"),
                      QStringLiteral("Courier New")});
    // None of the listed families is common on Linux: fall back to a fixed-pitch face.
    font.setStyleHint(QFont::Monospace);
    return font;
}

// Sets no colour itself; a style sheet can address it as #mutedLabel. Without a parent the caller
// owns the label.
QLabel* ThemeManager::make_muted_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("mutedLabel"));
    return label;
}

QFrame* ThemeManager::make_hseparator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("hSeparator"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

namespace {

// Asks the scroll area for its layout's minimum height at a width, not the preferred one,
// so the view scrolls only when the minimum does not fit.
class ScrollingBody final : public QWidget {
public:
    using QWidget::QWidget;
    [[nodiscard]] int heightForWidth(int width) const override {
        if (const auto* box = qobject_cast<const QBoxLayout*>(layout())) {
            const int height = const_cast<QBoxLayout*>(box)->minimumHeightForWidth(width);
            // A negative result means the layout's height does not depend on its width; that case,
            // like a layout that is not a box, takes QWidget's default.
            if (height >= 0)
                return height;
        }
        return QWidget::heightForWidth(width);
    }
};

} // namespace

// The page must not have a layout yet, since this installs one. Callers put their content in a
// layout on the returned body, ideally a box layout, because ScrollingBody's height rule applies
// to that kind. The page owns the scroll area, which owns the body.
QWidget* ThemeManager::make_scrolling_body(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("pageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the body follow the viewport's width, so with the horizontal bar off the content wraps
    // and grows downwards.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new ScrollingBody(scroll);
    body->setObjectName(QStringLiteral("pageBody"));
    scroll->setWidget(body);
    outer->addWidget(scroll);
    return body;
}

} // namespace scrivara

#include "theme_manager.moc"

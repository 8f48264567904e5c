#include "gui/theme_manager.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFrame>
#include <QLabel>
#include <QLoggingCategory>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>

#include <array>

Q_LOGGING_CATEGORY(lcTheme, "scrivara.gui.theme_manager")

namespace scrivara {
namespace {

struct ColorEntry {
    const char* key;
    const char* dark;
    const char* light;
};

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

struct AliasEntry {
    const char* alias;
    const char* source;
};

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
    for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    bool ok = false;
    const uint code = value.toUInt(&ok);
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

QDBusMessage portal_read_message() {
    QDBusMessage message = QDBusMessage::createMethodCall(
        portal_service(), portal_path(), portal_interface(), QStringLiteral("Read"));
    message << appearance_namespace() << color_scheme_key();
    return message;
}

ColorScheme scheme_from_environment() {
    const QString value = qEnvironmentVariable("SCRIVARA_COLOR_SCHEME").trimmed().toLower();
    if (value == QLatin1String("dark"))
        return ColorScheme::Dark;
    if (value == QLatin1String("light"))
        return ColorScheme::Light;
    return ColorScheme::Unknown;
}

class PortalWatcher;

struct ThemeState {
    QPointer<QApplication> app;
    bool is_dark = true;
    QMap<QString, QString> colors = ThemeManager::palette_colors(true);
    ColorScheme override_scheme = ColorScheme::Unknown;
    QPointer<PortalWatcher> watcher;
};

ThemeState& state() {
    static ThemeState s;
    return s;
}

ColorScheme override_scheme() {
    if (state().override_scheme != ColorScheme::Unknown)
        return state().override_scheme;
    return scheme_from_environment();
}

struct PortalAnswer {
    ColorScheme scheme = ColorScheme::Unknown;
    bool timed_out = false;
};

// A bounded blocking call: the answer decides the first look of the window, and a portal
// that is slow to start must not hold the window back.
PortalAnswer read_portal_scheme() {
    PortalAnswer answer;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return answer;
    const QDBusMessage reply = bus.call(portal_read_message(), QDBus::Block, kPortalReadTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        answer.scheme = scheme_from_portal_value(reply.arguments().constFirst());
    } else if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError error(reply);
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
        const quint64 generation = m_generation;
        auto* call = new QDBusPendingCallWatcher(
            bus.asyncCall(portal_read_message(), kPortalLateReadTimeoutMs), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, generation] {
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            if (generation != m_generation || override_scheme() != ColorScheme::Unknown)
                return;
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return;
            const ColorScheme scheme = scheme_from_portal_value(reply.arguments().constFirst());
            if (scheme == ColorScheme::Unknown || (scheme == ColorScheme::Dark) == state().is_dark)
                return;
            ThemeManager::_system_theme_changed(scheme);
        });
    }

private slots:
    void on_setting_changed(const QString& name_space, const QString& key,
                            const QDBusVariant& value) {
        if (name_space != appearance_namespace() || key != color_scheme_key())
            return;
        ++m_generation;
        if (override_scheme() != ColorScheme::Unknown)
            return;
        ThemeManager::_system_theme_changed(scheme_from_portal_value(value.variant()));
    }

private:
    quint64 m_generation = 0;
};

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
    if (app && !s.watcher) {
        s.watcher = new PortalWatcher(app);
        s.watcher->subscribe();
    }
    apply_system_theme();
}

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

void ThemeManager::_system_theme_changed(ColorScheme scheme) {
    apply_theme(scheme == ColorScheme::Dark);
}

void ThemeManager::apply_theme(bool is_dark) {
    state().is_dark = is_dark;
    _set_theme_colors();
    _apply_palette();
    _apply_stylesheet();
    qCDebug(lcTheme) << "Applied the" << (is_dark ? "dark" : "light") << "theme";
    emit notifier()->theme_changed(is_dark);
}

QString ThemeManager::color(const QString& name) {
    return state().colors.value(name);
}

QColor ThemeManager::qcolor(const QString& name) {
    const QString text = color(name);
    return text.isNull() ? QColor() : parse_color(text);
}

const QMap<QString, QString>& ThemeManager::colors() {
    return state().colors;
}

bool ThemeManager::is_dark() {
    return state().is_dark;
}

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
    if (r > 255 || g > 255 || b > 255 || a > 1.0)
        return {};
    // Eight-bit alpha, rounded as the style-sheet parser does, so both agree exactly.
    return QColor(r, g, b, qRound(a * 255.0));
}

ColorScheme ThemeManager::system_color_scheme() {
    const ColorScheme forced = override_scheme();
    if (forced != ColorScheme::Unknown)
        return forced;
    return read_portal_scheme().scheme;
}

void ThemeManager::set_color_scheme_override(ColorScheme scheme) {
    state().override_scheme = scheme;
}

ThemeNotifier* ThemeManager::notifier() {
    static ThemeNotifier instance;
    return &instance;
}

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
    const QColor disabled = c("DISABLED_TEXT");
    for (const QPalette::ColorRole role :
         {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    QApplication::setPalette(palette);
}

void ThemeManager::_apply_stylesheet() {
    if (QApplication* app = target_app())
        app->setStyleSheet(build_stylesheet());
}

// Placeholders ${KEY} take the colour of KEY, ${RADIUS_*} the radius in pixels. Style sheets
// of Qt 6.4 know no palette(placeholder-text); PLACEHOLDER holds the same colour. Heights in
// a sheet exclude the border, so the separator's 1 px line is its whole height.
QString ThemeManager::build_stylesheet() {
    static const QString sheet = QString::fromUtf8(R"css(
QWidget {
    font-family: "Inter", "-apple-system", "BlinkMacSystemFont", "Segoe UI", "Roboto", "Helvetica Neue", Arial;
    font-size: 13px;
    color: palette(text);
    background-color: palette(window);
}
QDialog, QMainWindow {
    background-color: palette(window);
}
#sidebar {
    background-color: ${SIDEBAR_BG};
    border-right: 1px solid ${SIDEBAR_BORDER};
}
#sidebarAppName {
    font-size: 20pt;
    font-weight: 800;
    letter-spacing: -0.5px;
    background: transparent;
    color: ${APP_NAME_COLOR};
}
#sidebarSectionLabel {
    color: ${SIDEBAR_TEXT_MUTED};
    font-size: 10px;
    font-weight: bold;
    letter-spacing: 1px;
    background: transparent;
}
#navItem {
    border-radius: ${RADIUS_MD}px;
    background: transparent;
}
#navItem[active="true"] {
    background-color: ${SIDEBAR_ACTIVE};
}
#navIcon {
    color: ${SIDEBAR_TEXT_MUTED};
    font-size: 15px;
    background: transparent;
}
#navIcon[active="true"] {
    color: ${ACCENT};
}
#navLabel {
    color: ${SIDEBAR_TEXT_MUTED};
    font-size: 13px;
    background: transparent;
}
#navLabel[active="true"] {
    color: ${SIDEBAR_TEXT};
    font-weight: bold;
}
#sidebarStatValue {
    color: ${SIDEBAR_TEXT};
    font-size: 20px;
    font-weight: bold;
    background: transparent;
}
#sidebarStatLabel {
    color: ${SIDEBAR_TEXT_MUTED};
    font-size: 10px;
    background: transparent;
}
#modePill {
    color: ${SIDEBAR_TEXT};
    font-size: 11px;
    background-color: ${SIDEBAR_ACTIVE};
    border-radius: 9px;
    padding: 2px 10px;
}
#collapseBtn {
    background: transparent;
    border: none;
    color: ${SIDEBAR_TEXT_MUTED};
    font-size: 16px;
    padding: 0px;
    min-width: 0px;
    min-height: 0px;
}
#collapseBtn:hover {
    color: ${SIDEBAR_TEXT};
}
#sidebarDivider {
    min-height: 1px;
    max-height: 1px;
    background-color: ${SIDEBAR_BORDER};
    border: none;
}
QPushButton {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    padding: 3px 14px;
    background-color: palette(button);
    color: palette(text);
    min-height: 28px;
    min-width: 0px;
    outline: none;
}
QPushButton:hover {
    background-color: palette(alternate-base);
    border-color: palette(midlight);
}
QPushButton:pressed {
    background-color: palette(mid);
}
QPushButton:disabled {
    color: ${PLACEHOLDER};
    border-color: palette(mid);
    background-color: palette(window);
}
#primaryBtn {
    background-color: ${ACCENT};
    color: #ffffff;
    border: none;
    font-weight: 600;
    border-radius: ${RADIUS_MD}px;
    padding: 6px 16px;
    min-height: 32px;
    font-size: 13px;
    letter-spacing: 0.2px;
}
#primaryBtn:hover {
    background-color: ${ACCENT_HOVER};
}
#primaryBtn:pressed {
    background-color: ${ACCENT_PRESSED};
}
#primaryBtn:disabled {
    background-color: palette(mid);
    color: ${PLACEHOLDER};
}
#dangerBtn {
    background-color: ${ERROR};
    color: #ffffff;
    border: none;
    font-weight: 600;
    border-radius: ${RADIUS_MD}px;
    padding: 6px 16px;
    min-height: 32px;
    font-size: 13px;
}
#dangerBtn:hover {
    background-color: #d93333;
}
#ghostBtn {
    background-color: transparent;
    border: 1.5px solid ${ACCENT};
    color: ${ACCENT};
    font-weight: 600;
    border-radius: ${RADIUS_MD}px;
    padding: 6px 16px;
    min-height: 32px;
    font-size: 13px;
}
#ghostBtn:hover {
    background-color: ${ACCENT_SUBTLE};
}
#secondaryBtn {
    background-color: transparent;
    border: 1px solid palette(mid);
    color: palette(text);
    border-radius: ${RADIUS_MD}px;
    padding: 3px 12px;
    min-height: 26px;
    font-size: 12px;
}
#secondaryBtn:hover {
    background-color: palette(alternate-base);
    border-color: palette(midlight);
}
#iconBtn {
    border: none;
    border-radius: ${RADIUS_SM}px;
    background-color: transparent;
    padding: 4px;
    min-width: 0px;
    min-height: 0px;
    color: palette(text);
    font-size: 14px;
}
#iconBtn:hover {
    background-color: palette(alternate-base);
}
#iconBtn:pressed {
    background-color: palette(mid);
}
QLineEdit, QComboBox, QDateEdit {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    padding: 2px 10px;
    background-color: palette(base);
    color: palette(text);
    min-height: 26px;
    min-width: 0px;
    selection-background-color: ${ACCENT_SUBTLE};
}
QLineEdit:focus, QComboBox:focus, QDateEdit:focus {
    border: 1.5px solid ${ACCENT};
}
QComboBox::drop-down {
    border: none;
    width: 24px;
}
QComboBox QAbstractItemView {
    background-color: palette(base);
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    selection-background-color: ${ACCENT_SUBTLE};
    padding: 4px;
    outline: none;
}
QDateEdit::up-button, QDateEdit::down-button {
    width: 0px;
    border: none;
}
#optionCard {
    border: 1.5px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    background-color: palette(base);
}
#optionCard:hover {
    border-color: palette(midlight);
    background-color: palette(alternate-base);
}
#optionCard[selected="true"] {
    border: 1.5px solid ${ACCENT};
    background-color: ${ACCENT_SUBTLE2};
}
QGroupBox {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    margin-top: 10px;
    padding-top: 8px;
    font-size: 12px;
    font-weight: bold;
    color: palette(text);
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 12px;
    top: 1px;
    padding: 0px 6px;
    color: ${TEXT_SECONDARY};
}
QTextEdit, QPlainTextEdit {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    background-color: palette(base);
    color: palette(text);
}
QTextEdit:focus, QPlainTextEdit:focus {
    border: 1px solid ${ACCENT};
}
QProgressBar {
    border: none;
    border-radius: 3px;
    background-color: palette(mid);
    min-height: 6px;
    max-height: 6px;
    text-align: center;
}
QProgressBar::chunk {
    background-color: ${ACCENT};
    border-radius: 3px;
}
QTableWidget, QTableView {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    gridline-color: transparent;
    background-color: palette(base);
    alternate-background-color: palette(alternate-base);
    selection-background-color: ${ACCENT_SUBTLE};
    selection-color: palette(text);
    outline: none;
}
QHeaderView::section {
    background-color: palette(window);
    border: none;
    border-bottom: 1px solid palette(mid);
    padding: 6px 10px;
    font-size: 11px;
    font-weight: bold;
    color: ${TEXT_SECONDARY};
}
QHeaderView::section:first {
    border-top-left-radius: ${RADIUS_MD}px;
}
QHeaderView::section:last {
    border-top-right-radius: ${RADIUS_MD}px;
}
QListWidget {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    background-color: palette(base);
    outline: none;
    padding: 4px;
}
QListWidget::item {
    border-radius: ${RADIUS_SM}px;
    color: palette(text);
}
QListWidget::item:selected {
    background-color: ${ACCENT_SUBTLE};
    color: palette(text);
}
QListWidget::item:hover:!selected {
    background-color: palette(alternate-base);
}
QScrollBar:vertical {
    width: 8px;
    background: transparent;
    margin: 4px 2px;
}
QScrollBar::handle:vertical {
    background-color: palette(mid);
    border-radius: 4px;
    min-height: 30px;
}
QScrollBar:horizontal {
    height: 8px;
    background: transparent;
    margin: 2px 4px;
}
QScrollBar::handle:horizontal {
    background-color: palette(mid);
    border-radius: 4px;
    min-width: 30px;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
    border: none;
    background: none;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}
QLabel {
    background: transparent;
}
#mutedLabel {
    color: ${TEXT_SECONDARY};
    font-size: 12px;
    background: transparent;
}
#hSeparator {
    border: none;
    border-top: 1px solid palette(mid);
    min-height: 0px;
    max-height: 0px;
    background: transparent;
}
#dropArea {
    border: 1.5px dashed palette(mid);
    border-radius: ${RADIUS_LG}px;
    background-color: palette(base);
}
#dropArea[dragActive="true"] {
    border: 2px dashed ${ACCENT};
    background-color: ${ACCENT_SUBTLE2};
}
#fileListFrame {
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    background-color: palette(base);
}
#fileListHeader {
    background-color: palette(alternate-base);
    border-bottom: 1px solid palette(mid);
    border-top-left-radius: ${RADIUS_MD}px;
    border-top-right-radius: ${RADIUS_MD}px;
}
#statCard {
    background-color: palette(base);
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_LG}px;
}
#resultBigTitle {
    font-size: 24px;
    font-weight: bold;
    color: palette(text);
    background: transparent;
}
#statCardValue {
    font-size: 30px;
    font-weight: bold;
    background: transparent;
}
#statCardLabel {
    color: ${TEXT_SECONDARY};
    font-size: 12px;
    background: transparent;
}
#patternBar {
    background-color: palette(alternate-base);
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
}
#shortcutOverlay {
    background-color: palette(base);
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_LG}px;
}
QToolTip {
    background-color: palette(base);
    color: palette(text);
    border: 1px solid palette(mid);
    border-radius: 4px;
    padding: 4px 8px;
    font-size: 12px;
}
QStatusBar {
    background-color: palette(window);
    color: ${TEXT_SECONDARY};
}
QMenuBar {
    background-color: palette(window);
    color: palette(text);
    border-bottom: 1px solid palette(mid);
}
QMenuBar::item:selected {
    background-color: palette(alternate-base);
    border-radius: 4px;
}
QMenu {
    background-color: palette(base);
    border: 1px solid palette(mid);
    border-radius: ${RADIUS_MD}px;
    padding: 4px;
}
QMenu::item {
    padding: 6px 20px;
    border-radius: 4px;
}
QMenu::item:selected {
    background-color: ${ACCENT_SUBTLE};
}
QMenu::separator {
    height: 1px;
    background-color: palette(mid);
    margin: 4px 0px;
}
QScrollArea {
    background: transparent;
    border: none;
}
QScrollArea > QWidget > QWidget {
    background: transparent;
}
)css");

    static const QRegularExpression placeholder(QStringLiteral(R"(\$\{([A-Z0-9_]+)\})"));
    const QMap<QString, QString>& table = colors();
    const QString app_name = QString::fromLatin1(state().is_dark ? kAppNameDark : kAppNameLight);

    QString result;
    result.reserve(sheet.size() + 512);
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
        else
            result += table.value(name);
        last = match.capturedEnd();
    }
    result += QStringView(sheet).mid(last);
    return result;
}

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
    font.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("Monaco"),
                      QStringLiteral("Menlo"), QStringLiteral("SF Mono"),
                      QStringLiteral("Courier New")});
    // None of the listed families is common on Linux: fall back to a fixed-pitch face.
    font.setStyleHint(QFont::Monospace);
    return font;
}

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

} // namespace scrivara

#include "theme_manager.moc"

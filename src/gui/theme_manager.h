#pragma once

#include <QColor>
#include <QFont>
#include <QMap>
#include <QObject>
#include <QString>

class QApplication;
class QFrame;
class QLabel;
class QWidget;

namespace scrivara {

// The desktop's colour-scheme preference, as the freedesktop settings portal reports it.
enum class ColorScheme { Unknown, Light, Dark };

// Emits theme_changed after every application of a theme, so that widgets which copied
// colours out of ThemeManager can read them again.
class ThemeNotifier final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThemeNotifier)

public:
    explicit ThemeNotifier(QObject* parent = nullptr);
    ~ThemeNotifier() override;

signals:
    void theme_changed(bool is_dark);
};

// Class-wide look of the window: colour tables, application palette and style sheet,
// spacing and radius scale, fonts and two widget factories. GUI thread only.
//
// The colour map holds the dark values from the start, so code that reads colours before
// initialize() gets the dark ones. The theme follows the desktop's colour scheme, read
// through the settings portal with a short bound; SCRIVARA_COLOR_SCHEME=dark|light or
// set_color_scheme_override() replace the desktop's answer (tests, forced looks).
class ThemeManager final {
public:
    ThemeManager() = delete;

    static constexpr int SPACING_XS = 4;
    static constexpr int SPACING_SM = 8;
    static constexpr int SPACING_MD = 12;
    static constexpr int SPACING_LG = 16;
    static constexpr int SPACING_XL = 24;
    static constexpr int SPACING_XXL = 32;
    static constexpr int CONTENT_MARGIN = 24;
    static constexpr int CONTENT_TOP = 20;
    static constexpr int CONTENT_BOTTOM = 24;
    static constexpr int SIDEBAR_WIDTH = 220;
    static constexpr int SIDEBAR_WIDTH_COLLAPSED = 70;
    static constexpr int RADIUS_SM = 6;
    static constexpr int RADIUS_MD = 10;
    static constexpr int RADIUS_LG = 16;

    // Keeps the application, applies the theme of the desktop's scheme and follows the
    // scheme's change notification. Call once, before the main window is built.
    static void initialize(QApplication* app);

    static void apply_system_theme();
    static void _system_theme_changed(ColorScheme scheme);
    static void apply_theme(bool is_dark);

    // Colour text of a key ("#RRGGBB", or "rgba(r,g,b,a)" for the translucent keys);
    // a null QString for a key that is not in the table.
    [[nodiscard]] static QString color(const QString& name);
    // The same colour as a QColor (alpha included); invalid for an unknown key.
    [[nodiscard]] static QColor qcolor(const QString& name);
    [[nodiscard]] static const QMap<QString, QString>& colors();
    [[nodiscard]] static bool is_dark();

    // The full table (keys and aliases) of one theme, independent of the theme in force.
    [[nodiscard]] static QMap<QString, QString> palette_colors(bool is_dark);
    // Parses both colour text forms of the tables.
    [[nodiscard]] static QColor parse_color(const QString& text);

    // The scheme the desktop reports now: the override, else the portal, else Unknown.
    [[nodiscard]] static ColorScheme system_color_scheme();
    // Unknown clears the override; the environment variable is read when none is set.
    static void set_color_scheme_override(ColorScheme scheme);

    // Emitter of theme_changed; lives as long as the application object.
    [[nodiscard]] static ThemeNotifier* notifier();

    // The application style sheet for the current colour map.
    [[nodiscard]] static QString build_stylesheet();

    [[nodiscard]] static QFont font_title();
    [[nodiscard]] static QFont font_section_header();
    [[nodiscard]] static QFont font_body();
    [[nodiscard]] static QFont font_caption();
    [[nodiscard]] static QFont font_small_bold();
    [[nodiscard]] static QFont font_mono();

    // Owned by parent (or by the caller when parent is null).
    [[nodiscard]] static QLabel* make_muted_label(const QString& text = {},
                                                  QWidget* parent = nullptr);
    [[nodiscard]] static QFrame* make_hseparator(QWidget* parent = nullptr);
    // Fills the page with a frameless view that scrolls vertically and returns the widget to
    // lay the page out in: it gets the view's whole height when there is room, and never
    // less than its layout's minimum, so a short window scrolls instead of squeezing.
    [[nodiscard]] static QWidget* make_scrolling_body(QWidget* page);

private:
    static void _set_theme_colors();
    static void _apply_palette();
    static void _apply_stylesheet();
};

} // namespace scrivara

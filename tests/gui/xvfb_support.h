#pragma once

// Pixel helpers the screenshot suites share: theme colours, blending, colour distance, the ink
// of a glyph, and screen grabs kept under <build>/test_output.

#include "gui/theme_manager.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWidget>

namespace scrivara::test_support {

inline QColor key(const QString& name) {
    return ThemeManager::qcolor(name);
}
inline QColor key(const char* name) {
    return key(QString::fromLatin1(name));
}

// A translucent colour painted over an opaque one.
inline QColor over(const QColor& top, const QColor& below) {
    const double a = top.alphaF();
    const auto mix = [a](int t, int b) { return qRound(t * a + b * (1.0 - a)); };
    return {mix(top.red(), below.red()), mix(top.green(), below.green()),
            mix(top.blue(), below.blue())};
}

// The largest difference of one channel.
inline int distance(const QColor& a, const QColor& b) {
    return qMax(qAbs(a.red() - b.red()),
                qMax(qAbs(a.green() - b.green()), qAbs(a.blue() - b.blue())));
}

// The pixel of a rectangle that stands out most from its background: the core of a glyph.
inline QColor ink(const QImage& image, const QRect& rect, const QColor& background) {
    QColor best = background;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (distance(pixel, background) > distance(best, background))
                best = pixel;
        }
    return best;
}

// <build>/test_output, created on first use.
inline QString output_dir() {
    const QString dir = QDir(QCoreApplication::applicationDirPath())
                            .absoluteFilePath(QStringLiteral("../test_output"));
    QDir().mkpath(dir);
    return dir;
}

// A screenshot of a window, saved as <name>.png in output_dir().
inline QImage grab(QWidget* window, const QString& name) {
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
    shot.save(output_dir() + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shot;
}

} // namespace scrivara::test_support

#define EXPECT_COLOR(what, actual, expected, tolerance)                                            \
    QVERIFY2(::scrivara::test_support::distance((actual), (expected)) <= (tolerance),              \
             qPrintable(QStringLiteral("%1: %2, expected %3")                                      \
                            .arg(QStringLiteral(what), (actual).name(), (expected).name())))

// Twenty approved names placed by the window with organising on, one of them a 400 MB copy:
// the longest gap of a 10 ms timer on the GUI thread from the apply until the outcome's toast.
// Usage: bench_review_placement [--repeat N] (5 by default).

#include "core/config_manager.h"
#include "fakes/support.h"
#include "gui/main_window.h"
#include "gui/option_card.h"
#include "gui/process_page.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace scrivara;

namespace {

constexpr qint64 kBigBytes = 400LL * 1024 * 1024;
constexpr int kChanges = 20;
constexpr qint64 kTargetMs = 100;

bool write_sized(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1024 * 1024, '\0');
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 131) & 0xff);
    for (qint64 written = 0; written < size;) {
        const qint64 n = std::min<qint64>(chunk.size(), size - written);
        if (file.write(chunk.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

struct Figures {
    qint64 min = 0;
    qint64 median = 0;
    qint64 max = 0;
};

Figures figures_of(std::vector<qint64> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
    }
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    const auto home = test_support::temporary_home();
    ThemeManager::initialize(&app);

    const QString docs = home->path() + QStringLiteral("/docs");
    const QString out = home->path() + QStringLiteral("/out");
    QDir().mkpath(docs);
    {
        ConfigManager manager;
        AppConfig config = manager.read();
        config_set(config, {"ui", "output_dir"}, AppConfig(out.toStdString()));
        manager.write(config);
    }
    QList<ApprovedChange> changes;
    for (int i = 0; i < kChanges; ++i) {
        const QString path = docs + QStringLiteral("/doc%1.pdf").arg(i);
        if (!write_sized(path, i == kChanges / 2 ? kBigBytes : 200 * 1024)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        changes.append({path, QStringLiteral("Invoice_%1.pdf").arg(i), true});
    }

    MainWindow window;
    window.process_page()->card_organize->setChecked(true);
    window.show();

    std::vector<qint64> gaps;
    std::vector<qint64> durations;
    for (int run = 0; run < repeat; ++run) {
        QDir(out).removeRecursively();
        QEventLoop settle;
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();

        QElapsedTimer beat;
        qint64 max_gap = 0;
        QTimer heartbeat;
        heartbeat.setInterval(10);
        QObject::connect(&heartbeat, &QTimer::timeout, &heartbeat,
                         [&] { max_gap = qMax(max_gap, beat.restart()); });
        QEventLoop placed;
        bool done = false;
        const QMetaObject::Connection connection =
            QObject::connect(&window, &MainWindow::renames_placed, &placed, [&] {
                done = true;
                placed.quit();
            });
        QElapsedTimer clock;
        heartbeat.start();
        beat.start();
        clock.start();
        window._rename_approved_files(changes);
        if (!done)
            placed.exec();
        QObject::disconnect(connection);
        max_gap = qMax(max_gap, beat.elapsed());
        const qint64 took = clock.elapsed();
        heartbeat.stop();
        if (QDir(out).entryList(QDir::Files).size() != kChanges) {
            std::fprintf(stderr, "run %d placed %lld files\n", run + 1,
                         static_cast<long long>(QDir(out).entryList(QDir::Files).size()));
            return 1;
        }
        gaps.push_back(max_gap);
        durations.push_back(took);
        std::printf("run %d: longest heartbeat gap %lld ms, %d names placed in %lld ms\n", run + 1,
                    static_cast<long long>(max_gap), kChanges, static_cast<long long>(took));
    }

    const Figures gap = figures_of(gaps);
    const Figures took = figures_of(durations);
    std::printf("%d approved names (one 400 MB copy), %d runs: longest heartbeat gap min %lld / "
                "median %lld / max %lld ms (target <= %lld ms on the median: %s); placement "
                "min %lld / median %lld / max %lld ms\n",
                kChanges, repeat, static_cast<long long>(gap.min),
                static_cast<long long>(gap.median), static_cast<long long>(gap.max),
                static_cast<long long>(kTargetMs), gap.median <= kTargetMs ? "met" : "missed",
                static_cast<long long>(took.min), static_cast<long long>(took.median),
                static_cast<long long>(took.max));
    return 0;
}

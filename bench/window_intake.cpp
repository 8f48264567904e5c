// A drop of a 10,000-file tree, a quarter of it password-protected PDFs, onto the intake
// panel: time until every row is listed and the longest gap of a 10 ms timer on the GUI thread.

#include "gui/drop_area.h"
#include "gui/theme_manager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace scrivara;

int main(int argc, char** argv) {
    // Must be set before the QApplication, which picks its platform when built. Only DISPLAY
    // counts here, so a Wayland session without it runs offscreen.
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    ThemeManager::initialize(&app);

    QTemporaryDir root;
    QFile locked_fixture(QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures/pdf/user_aes256.pdf"));
    QFile plain_fixture(QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures/pdf/plain.pdf"));
    if (!root.isValid() || !locked_fixture.open(QIODevice::ReadOnly) ||
        !plain_fixture.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray locked = locked_fixture.readAll();
    const QByteArray plain = plain_fixture.readAll();
    constexpr int kFiles = 10000;
    for (int i = 0; i < kFiles; ++i) {
        // 200 files to a folder: file 199 goes to d0, file 9999 to d49, 50 folders in all.
        const QString dir = root.path() + QStringLiteral("/d%1").arg(i / 200);
        QDir().mkpath(dir);
        // The remainder picks the kind: 0 locked, 1 image, 2 and 3 plain, which makes 2,500, 2,500
        // and 5,000 files.
        const bool protected_pdf = i % 4 == 0;
        const QString name = protected_pdf ? QStringLiteral("/locked%1.pdf").arg(i)
                             : i % 4 == 1  ? QStringLiteral("/scan%1.png").arg(i)
                                           : QStringLiteral("/doc%1.pdf").arg(i);
        QFile out(dir + name);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(protected_pdf ? locked : i % 4 == 1 ? QByteArray("png") : plain);
    }

    DropArea area;
    area.resize(900, 600);
    area.show();
    QElapsedTimer beat;
    qint64 max_gap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    // The first tick only starts the clock. Later ones read the time since the previous tick and
    // reset it, so a GUI thread blocked for 80 ms shows up as a gap of at least about that length.
    QObject::connect(&heartbeat, &QTimer::timeout, &heartbeat, [&] {
        if (beat.isValid())
            max_gap = qMax(max_gap, beat.restart());
        else
            beat.start();
    });
    heartbeat.start();

    QElapsedTimer clock;
    qint64 listed_ms = -1;
    QObject::connect(&area, &DropArea::intake_finished, &area, [&] {
        listed_ms = clock.elapsed();
        // The heartbeat keeps running meanwhile, so slow paints still raise max_gap, while
        // listed_ms is already fixed.
        QTimer::singleShot(200, &app, &QCoreApplication::quit); // a few paints with the rows
    });
    // The window gets 100 ms to appear first. The clock starts before the call, so work done
    // inside _handle_paths counts too.
    QTimer::singleShot(100, &area, [&] {
        clock.start();
        area._handle_paths({root.path()});
    });
    app.exec();
    int protected_rows = 0;
    // A file whose protection is not known counts as unprotected.
    for (const QString& f : area.get_files())
        protected_rows += area.is_protected(f).value_or(false) ? 1 : 0;
    std::printf(
        "intake of %d files (%d protected): all rows listed in %lld ms (target <= 3000 ms); "
        "longest heartbeat gap %lld ms (target <= 100 ms)\n",
        static_cast<int>(area.get_files().size()), protected_rows,
        static_cast<long long>(listed_ms), static_cast<long long>(max_gap));
    // Only the row count decides the exit code; the times are printed, not enforced.
    return area.get_files().size() == kFiles ? 0 : 1;
}

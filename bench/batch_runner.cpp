// Wall time of a cloud batch of small files against the fake service, whose tasks finish
// at their first poll, next to the least time that ten uploads at a time and the first
// poll pause allow. Real pauses: each run (--repeat N, five by default) takes about twenty
// seconds.

#include "api/backend_client.h"
#include "bench_stats.h"
#include "fakes/fake_cloud_service.h"
#include "gui/processor_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>

using namespace scrivara;

// Sets up a throwaway HOME with a catalog and a config that points at the in-process fake, then
// times one ProcessorThread per round. The fake and the client serve all rounds, while the input
// files, the runner and its summary are new each time. The worker's signals reach the main thread
// through the event loop, which runs until the thread has finished. The setup order matters: the
// fake is started before its URL goes into the config, and HOME is set before the config is
// parsed.
int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.*.debug=false"));
    constexpr int kFiles = 100;

    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // The config written below names its templates file with "~/", so HOME has to point at the
    // temporary directory before that path is resolved.
    qputenv("HOME", QFile::encodeName(home.path()));
    const QString in_dir = home.filePath(QStringLiteral("in"));
    const QString data_dir = home.filePath(QStringLiteral(".scrivara"));
    QDir().mkpath(in_dir);
    QDir().mkpath(data_dir);

    fakes::FakeCloudService fake;
    fake.start();
    fake.set_default_analysis(Json::parse(R"({"document_type": "Invoice",
        "matched_fields": {"ref": "{stem}"}, "confidence": 0.9})"));

    QFile catalog(data_dir + QStringLiteral("/document_types.toml"));
    catalog.open(QIODevice::WriteOnly);
    catalog.write("[[document_types]]\nname = \"Invoice\"\n");
    catalog.close();
    const QString config_path = data_dir + QStringLiteral("/config.toml");
    QFile config_file(config_path);
    config_file.open(QIODevice::WriteOnly);
    // The two-argument arg() fills both places in one pass, so a "%2" that happened to be in the
    // home path would not be replaced in turn.
    config_file.write(
        QStringLiteral("[ui]\noutput_dir = \"%1/out\"\n\n[processing]\nauto_rename = true\n\n"
                       "[llm]\nprovider = \"gemini\"\nprocessing_mode = \"cloud\"\n\n"
                       "[llm.processing_modes.cloud]\nbackend_url = \"%2\"\n\n"
                       "[naming]\ntemplates_file = \"~/.scrivara/document_types.toml\"\n")
            .arg(home.path(), QString::fromStdString(fake.base_url()))
            .toUtf8());
    // Closing flushes QFile's buffer; the parse below opens the file by name and would otherwise
    // miss unwritten text.
    config_file.close();
    const AppConfig config = toml::parse<toml::preserve_comments, tsl::ordered_map>(
        QFile::encodeName(config_path).toStdString());

    // Round and index go into both name and content, so no two inputs of a run are alike: file 7
    // of round 2 is r2_doc007.pdf.
    const auto write_inputs = [&](int round) {
        QStringList files;
        for (int i = 0; i < kFiles; ++i) {
            const QString path = QDir(in_dir).filePath(
                QStringLiteral("r%1_doc%2.pdf").arg(round).arg(i, 3, 10, QLatin1Char('0')));
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray("%PDF-1.4 small document ") + QByteArray::number(round) + ' ' +
                       QByteArray::number(i));
            files.append(path);
        }
        return files;
    };

    auto client = std::make_shared<BackendClient>("scrv_sk_bench_key_0001", fake.base_url(), 30);
    std::vector<double> walls;
    std::vector<double> ratios;
    std::vector<double> peaks;
    std::vector<double> polls;
    bool all_succeeded = true;
    // Each wave of ten waits for one poll, and polls are at least one first pause apart.
    const int waves =
        static_cast<int>(std::ceil(kFiles / double(ProcessorThread::kCloudUploadWorkers)));
    // With 100 files and ten workers there are ten waves and so nine pauses, as the first poll
    // follows no other. The ratio divides by this, so kFiles must stay above the worker count: a
    // single wave would give a bound of 0.
    const double bound = (waves - 1) * cloud_poll_pause_seconds(0);
    for (int round = 0; round < repeat; ++round) {
        const QStringList files = write_inputs(round);
        // Counts and peaks pile up in the shared fake, so they are cleared to make the figures
        // belong to this round.
        fake.clear_requests();
        fake.reset_peaks();
        ProcessorThread runner(files, config, client);
        BatchSummary summary;
        // With app as context the lambda runs on the main thread inside exec(), so summary needs
        // no lock.
        QObject::connect(&runner, &ProcessorThread::processing_complete, &app,
                         [&](const BatchSummary& s) { summary = s; });
        // Finished is emitted on the worker thread and queued for app, so a thread that ends
        // before exec() starts still ends the loop.
        QObject::connect(&runner, &QThread::finished, &app, &QCoreApplication::quit);

        QElapsedTimer timer;
        timer.start();
        runner.start();
        app.exec();
        // The finished signal comes shortly before the thread has really ended, and destroying a
        // running QThread aborts the program.
        runner.wait();
        const double wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        all_succeeded = all_succeeded && summary.successful == kFiles;
        walls.push_back(wall);
        ratios.push_back(wall / bound);
        peaks.push_back(fake.peak_in_flight(fakes::CloudEndpoint::ProcessAsync));
        polls.push_back(double(fake.request_count(fakes::CloudEndpoint::TasksPoll)));
    }
    std::printf("batch of %d files%s\n", kFiles,
                all_succeeded ? ", every file successful" : ", SOME FILES FAILED");
    bench::print_spread("  upload peak (at a time)", peaks, "", 0);
    bench::print_spread("  poll requests", polls, "", 0);
    bench::print_spread("  wall time", walls, "s", 2);
    std::printf("  bound %.2f s (%d waves of ten, %.1f s first poll pause between polls)\n", bound,
                waves, cloud_poll_pause_seconds(0));
    const bool met =
        bench::print_target("  ratio to the bound", ratios, "", 1.2, bench::Bound::AtMost, 3);
    return all_succeeded && met ? 0 : 1;
}

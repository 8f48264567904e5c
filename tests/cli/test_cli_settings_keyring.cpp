// The command-line batch with a config.toml a user edited by hand or a hostile one: values
// of another type and an empty output folder do not stop it; text the TOML parser cannot
// take safely is refused with a message naming the file, on the error output and as the
// failure notification, and never crashes the program.

#include "api/keychain.h"
#include "fakes/cli_sandbox.h"
#include "fakes/fake_cloud_service.h"
#include "fakes/support.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace scrivara;
using fakes::CliConfig;
using fakes::CliRun;
using fakes::CliSandbox;
using fakes::CloudEndpoint;
using fakes::FakeCloudService;

namespace {

const std::string kKey = "scrv_sk_settings_R4nT8wQz2Lp";

QByteArray repeated(const QByteArray& piece, int times) {
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

class TestCliSettingsKeyring : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CliSandbox> box_;
    std::unique_ptr<FakeCloudService> cloud_;

    CliConfig cloud_config() const {
        CliConfig config;
        config.backend_url = QString::fromStdString(cloud_->base_url());
        return config;
    }

    QString config_path() const { return box_->data_dir() + QStringLiteral("/config.toml"); }

private slots:
    void initTestCase() {
        if (qEnvironmentVariable("SCRIVARA_KEYRING_INNER") != QStringLiteral("1"))
            QSKIP("Run through tests/with_keyring.sh.");
        QVERIFY(QFileInfo(CliSandbox::scrivara_binary()).isExecutable());
        set_credential_store_for_tests(nullptr);
        QVERIFY(save_api_key(kKey));
    }

    void init() {
        box_ = std::make_unique<CliSandbox>();
        cloud_ = std::make_unique<FakeCloudService>();
        cloud_->set_expected_api_key(kKey);
        cloud_->start();
    }

    void cleanup() {
        cloud_.reset();
        box_.reset();
    }

    void cleanupTestCase() { (void)delete_api_key(); }

    // The log level is read straight from the file before anything else: that read is
    // checked too. Large texts are made here.
    void hostile_config_is_refused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("detail");
        QTest::newRow("byte that is not UTF-8 in a literal string")
            << QByteArray("a = '\xff'\n") << QStringLiteral("not valid UTF-8 (byte offset 5)");
        QTest::newRow("10,000 nested arrays")
            << "a = " + repeated("[", 10000) + repeated("]", 10000) + "\n"
            << QStringLiteral("nested deeper than 64 levels (byte offset 68)");
        QTest::newRow("5,000 nested inline tables")
            << "a = " + repeated("{b = ", 5000) + "1" + repeated("}", 5000) + "\n"
            << QStringLiteral("nested deeper than 64 levels (byte offset 324)");
        QTest::newRow("TOML syntax error") << QByteArray("[ui\n") << QStringLiteral("[ui");
    }

    void hostile_config_is_refused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, detail);
        QVERIFY(QDir().mkpath(box_->data_dir()));
        QVERIFY(test_support::write_file(config_path(), text));
        box_->write_input(QStringLiteral("a.pdf"), "%PDF-1.4 a\n");

        const CliRun run = box_->run({box_->input_dir()});

        QVERIFY(!run.crashed);
        QCOMPARE(run.exit_code, 1);
        const QString message =
            QStringLiteral("Invalid configuration file %1: ").arg(config_path());
        QVERIFY2(run.err.startsWith(message) && run.err.contains(detail), qPrintable(run.err));
        const QStringList notes = box_->notification_texts();
        QCOMPARE(notes.size(), 2);
        QCOMPARE(notes.first(), QStringLiteral("ok: Processing files..."));
        QVERIFY2(notes.last().startsWith(QStringLiteral("failed: ") + message) &&
                     notes.last().contains(detail),
                 qPrintable(notes.last()));
        QCOMPARE(cloud_->request_count(), std::size_t(0));
        QCOMPARE(test_support::read_file(config_path()), text);
    }

    // Keys of another type, read as their text says or with a warning and the reader's own
    // default; the file is left as written.
    void hand_edited_types_do_not_stop_the_batch() {
        CliConfig config = cloud_config();
        config.processing = {QStringLiteral("batch_size = \"2\""),
                             QStringLiteral("max_retries = \"3\""),
                             QStringLiteral("retry_delay_seconds = 2.0")};
        config.extra = QStringLiteral("[ui.window]\nwidth = 900.5\n\n"
                                      "[naming]\nmax_field_length = \"50\"\n"
                                      "max_filename_length = \"long\"\n\n"
                                      "[tally]\nport = \"9000\"\n");
        box_->write_config(config);
        const QByteArray before = test_support::read_file(config_path());
        box_->write_input(QStringLiteral("a.pdf"), "%PDF-1.4 a\n");
        box_->write_input(QStringLiteral("b.pdf"), "%PDF-1.4 b\n");

        const CliRun run = box_->run({box_->input_dir()});

        QCOMPARE(run.exit_code, 0);
        QVERIFY2(!run.err.contains(QStringLiteral("Invalid configuration")), qPrintable(run.err));
        QCOMPARE(box_->notification_texts().last(),
                 QStringLiteral("ok: All files processed successfully!"));
        QCOMPARE(cloud_->request_count(CloudEndpoint::ProcessDocument), std::size_t(2));
        const QString warning =
            QStringLiteral("%1: naming.max_filename_length is not an integer").arg(config_path());
        QVERIFY2(box_->log_lines().filter(warning).size() >= 1,
                 qPrintable(box_->log_lines().join(u'\n')));
        QCOMPARE(test_support::read_file(config_path()), before);
    }

    // A cleared output field: the output folder is ~/Scrivara Output, and an empty
    // organise folder likewise counts as absent.
    void empty_output_dir_counts_as_absent() {
        CliConfig config = cloud_config();
        config.output_dir = QString();
        config.processing = {QStringLiteral("auto_organize = true"),
                             QStringLiteral("organize_base_dir = \"\"")};
        box_->write_config(config);
        box_->write_input(QStringLiteral("a.pdf"), "%PDF-1.4 a\n");

        const CliRun run = box_->run({box_->input_dir()});

        QCOMPARE(run.exit_code, 0);
        const QString output = box_->home() + QStringLiteral("/Scrivara Output");
        QVERIFY(box_->logged(QStringLiteral("INFO"))
                    .contains(QStringLiteral("Output directory: ") + output));
        QCOMPARE(box_->notification_texts().last(),
                 QStringLiteral("ok: All files processed successfully!"));
        QCOMPARE(CliSandbox::tree(output).size(), 1);
        QCOMPARE(CliSandbox::tree(box_->home() + QStringLiteral("/Invoice")).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCliSettingsKeyring)
#include "test_cli_settings_keyring.moc"

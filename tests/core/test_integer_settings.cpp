// Integer settings that a batch reads, at the extremes a hand-edited config.toml can hold.

#include "core/config_manager.h"
#include "fakes/support.h"
#include "utils/filename_builder.h"

#include <QLoggingCategory>
#include <QTest>

#include <functional>
#include <memory>

using namespace scrivara;

namespace {

// Kept as text because they go into the TOML as written. Narrowed to a 32-bit int the largest
// becomes -1 and the smallest 0, so a reader has to check the range before it converts.
const QString kMin64 = QStringLiteral("-9223372036854775808");
const QString kMax64 = QStringLiteral("9223372036854775807");

// config.toml text with one key set in its section; an empty value leaves the key out.
QString config_text(const QString& dotted_key, const QString& value) {
    // The last dot splits, so a section may have dots of its own:
    // "naming.templates.Invoice.format" gives [naming.templates.Invoice] and format. The value is
    // written raw, and a text must bring its own quotes.
    const qsizetype dot = dotted_key.lastIndexOf(QLatin1Char('.'));
    const QString section = dotted_key.left(dot);
    const QString key = dotted_key.mid(dot + 1);
    QString text = QStringLiteral("[%1]\n").arg(section);
    if (!value.isEmpty())
        text += QStringLiteral("%1 = %2\n").arg(key, value);
    return text;
}

AppConfig config_with(const QString& dotted_key, const QString& value) {
    return test_support::parse_toml(config_text(dotted_key, value).toStdString());
}

} // namespace

class TestIntegerSettings final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void readers_keep_their_range_data();
    void readers_keep_their_range();
    void wrong_type_is_refused();
    void builder_cuts_to_the_kept_limit_data();
    void builder_cuts_to_the_kept_limit();
};

void TestIntegerSettings::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("scrivara.*.debug=false\n"
                                                    "scrivara.core.config_manager.warning=false\n"
                                                    "scrivara.core.config_manager.info=false"));
}

void TestIntegerSettings::readers_keep_their_range_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("expected");

    struct Setting {
        const char* key;
        int fallback;
        int min;
        int max;
    };
    const Setting settings[] = {
        {"processing.batch_size", 1, 1, kMaxBatchSize},
        {"llm.timeout_seconds", 180, 1, kMaxTimeoutSeconds},
        {"naming.max_filename_length", 255, kMinFilenameLength, kMaxFilenameLength},
    };
    // The two sides are handled differently: a value below the range gives the fallback, not the
    // minimum, while one above it gives the maximum. For the time-out, 0 gives 180 and not 1, and
    // kMaxTimeoutSeconds + 1 gives kMaxTimeoutSeconds.
    for (const Setting& s : settings) {
        const QString key = QString::fromLatin1(s.key);
        const auto row = [&](const char* what, const QString& value, int expected) {
            QTest::newRow(qPrintable(key + QLatin1Char(' ') + QLatin1String(what)))
                << key << value << expected;
        };
        row("absent", QString(), s.fallback);
        row("INT64_MIN", kMin64, s.fallback);
        row("-1", QStringLiteral("-1"), s.fallback);
        row("0", QStringLiteral("0"), s.fallback);
        // Equals the row "0" where the minimum is 1; for the filename length it is the value just
        // under kMinFilenameLength.
        row("below the range", QString::number(s.min - 1), s.fallback);
        row("lowest", QString::number(s.min), s.min);
        row("highest", QString::number(s.max), s.max);
        row("above the range", QString::number(s.max + 1), s.max);
        // Cut to 32 bits this would be -727379968 and give the fallback, so the row tells clamping
        // from truncation.
        row("huge", QStringLiteral("1000000000000"), s.max);
        row("INT64_MAX", kMax64, s.max);
    }
    QTest::newRow("typical batch size")
        << QStringLiteral("processing.batch_size") << QStringLiteral("10") << 10;
    QTest::newRow("typical time-out")
        << QStringLiteral("llm.timeout_seconds") << QStringLiteral("30") << 30;
}

void TestIntegerSettings::readers_keep_their_range() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(int, expected);
    const AppConfig config = config_with(key, value);
    if (key == QLatin1String("processing.batch_size")) {
        QCOMPARE(config_batch_size(config), expected);
    } else if (key == QLatin1String("llm.timeout_seconds")) {
        // This reader takes its fallback from the caller, unlike the other two, which have their
        // own.
        QCOMPARE(config_timeout_seconds(config, 180), expected);
        // The model providers' own fallback, for the same low values.
        if (expected == 180)
            QCOMPARE(config_timeout_seconds(config, 30), 30);
    } else {
        QCOMPARE(config_max_filename_length(config), expected);
    }
}

void TestIntegerSettings::wrong_type_is_refused() {
    // The inner quotes make the value a TOML string. A wrong type throws; it does not fall back as
    // a low number does.
    const AppConfig config =
        config_with(QStringLiteral("processing.batch_size"), QStringLiteral("\"ten\""));
    QVERIFY_THROWS_EXCEPTION(std::exception, (void)config_batch_size(config));
}

// A 300-character template name, cut to the limit less the ten kept characters.
void TestIntegerSettings::builder_cuts_to_the_kept_limit_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("length");
    // Too low a limit gives the default 255, and 255 - 10 leaves 245.
    QTest::newRow("INT64_MIN") << kMin64 << 245;
    QTest::newRow("-1") << QStringLiteral("-1") << 245;
    QTest::newRow("0") << QStringLiteral("0") << 245;
    // A limit of 10 would leave no character of the name, so it counts as too low and gives 245;
    // 11 is the first one kept and leaves 1.
    QTest::newRow("10") << QStringLiteral("10") << 245;
    QTest::newRow("11") << QStringLiteral("11") << 1;
    QTest::newRow("40") << QStringLiteral("40") << 30;
    // Capped to 255 first, hence 245 and not 246.
    QTest::newRow("256") << QStringLiteral("256") << 245;
    QTest::newRow("INT64_MAX") << kMax64 << 245;
}

void TestIntegerSettings::builder_cuts_to_the_kept_limit() {
    QFETCH(QString, value);
    QFETCH(int, length);
    const auto home = test_support::temporary_home();
    QVERIFY(home);
    const QString path = home->filePath(QStringLiteral("config.toml"));
    QVERIFY(test_support::write_file(
        path, (config_text(QStringLiteral("naming.max_filename_length"), value) +
               QStringLiteral("[naming.templates.Invoice]\nformat = \"{DocumentType}_%1\"\n")
                   .arg(QString(300, QLatin1Char('z'))))
                  .toUtf8()));
    // The file must be complete before the manager is built on it. The builder is given a plain
    // pointer, so the manager is declared first and outlives it.
    ConfigManager manager(path);
    FilenameBuilder builder(&manager);
    const QString name =
        builder.build_filename(QStringLiteral("Invoice"), Json::object(), QStringLiteral("a.pdf"));
    // The extension is not part of the returned name: at a limit of 11 it is the single letter I.
    QCOMPARE(name.size(), length);
    QVERIFY(name.startsWith(QLatin1Char('I')));
}

QTEST_GUILESS_MAIN(TestIntegerSettings)
#include "test_integer_settings.moc"

/*
 * Runs ConfigManager and the config_* lookups against real files and compares both the values they
 * return and the bytes they leave on disk. A new temporary home folder is set up before each test,
 * and the app folder's paths are derived from it, so tests share no files. A test that needs a
 * particular configuration writes config.toml before it constructs a manager, because construction
 * over an empty home writes the defaults itself. Errors are caught and compared as text, and
 * rewritten files are compared either byte for byte or through a reduced line layout that ignores
 * values and spacing.
 */
#include "core/config_manager.h"
#include "fakes/support.h"
#include "utils/errors.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace scrivara;
using test_support::parse_toml;
using test_support::read_file;

namespace {

// QVERIFY returns from the function it stands in, so a failed write is recorded as a failure here
// but the calling test goes on to its next line.
void put_file(const QString& path, const QByteArray& bytes) {
    QVERIFY(test_support::write_file(path, bytes));
}

// Turns a thrown Error into its message so that tests can compare texts. An exception of another
// type passes through. The text for "nothing thrown" matches no expected message, so a missing
// error shows up readably in the comparison.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Every value of `part` is in `whole` (comments aside).
bool covers(const AppConfig& whole, const AppConfig& part) {
    // Leaves are compared by type first and then by formatted text, so 4 matches neither 4.0 nor
    // "4".
    if (!part.is_table())
        return whole.type() == part.type() && toml::format(whole) == toml::format(part);
    if (!whole.is_table())
        return false;
    // Walks the keys of `part` alone, so extra keys in `whole` are ignored and an empty table is
    // covered by any table. The warning is printed at each level on the way out: a difference at
    // llm.provider reports "provider" first and then "llm".
    for (const auto& [key, value] : part.as_table()) {
        if (!whole.contains(key) || !covers(whole.at(key), value)) {
            qWarning("differs at %s", key.c_str());
            return false;
        }
    }
    return true;
}

// What a rewrite must keep of a TOML text, line by line: every comment line, every
// table header and every key with its end-of-line comment; values, spacing and blank
// lines aside. Lines inside a value spanning lines are kept as they stand.
QStringList comment_layout(const QByteArray& text) {
    QStringList lines;
    // True from the line after one whose code ends in '[' up to and including the line that starts
    // with ']'. A list closed on its own line ends in ']' and does not set it.
    bool inside_value = false;
    for (const QString& raw : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // The comment of a line: from the first '#' outside a quoted text.
        qsizetype hash = -1;
        // The quote character that is open at this point, or a null QChar outside quotes. It
        // starts anew on each line.
        QChar quote;
        for (qsizetype i = 0; i < line.size() && hash < 0; ++i) {
            const QChar c = line[i];
            if (!quote.isNull()) {
                // A backslash escapes the next character in double-quoted text only; TOML's
                // single-quoted text has no escapes. Skipping that character keeps an escaped
                // quote from closing the text early.
                if (c == QLatin1Char('\\') && quote == QLatin1Char('"'))
                    ++i;
                else if (c == quote)
                    quote = QChar();
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('#')) {
                hash = i;
            }
        }
        const QString comment = hash < 0 ? QString() : line.mid(hash);
        const QString code = (hash < 0 ? line : line.left(hash)).trimmed();
        const qsizetype equals = code.indexOf(QLatin1Char('='));
        // Lines within a list, pure comments, table headers and lines without '=' are kept whole.
        // For the rest the value is masked: "batch_size = 4 # slow" becomes "batch_size = ... #
        // slow", and without a comment the outer trim leaves "batch_size = ...". A commented-out
        // key such as "# batch_size = 10" has empty code and therefore keeps its value.
        if (inside_value || code.isEmpty() || code.startsWith(QLatin1Char('[')) || equals < 0)
            lines << line;
        else
            lines << (code.left(equals).trimmed() + QStringLiteral(" = ... ") + comment).trimmed();
        // Updated after the line has been stored, so the opening line of a list is still masked
        // like any key, while its closing line, "] # two files" for example, is still kept whole.
        if (!inside_value && equals >= 0 && code.endsWith(QLatin1Char('[')))
            inside_value = true;
        else if (inside_value && code.startsWith(QLatin1Char(']')))
            inside_value = false;
    }
    return lines;
}

// Holds the sections a write requires and current [llm] values, but no [advanced] or [tally].
// Tests depend on its exact text: some replace "batch_size = 4" or the two [ui] lines, and one
// appends a bare key that must land in [naming], so that section has to stay last.
const char* kMinimalConfig = R"(version = "3.0"

[ui]
input_dir = ""

[processing]
batch_size = 4

[llm]
# which service analyses documents
provider = "gemini"
processing_mode = "cloud"

[storage]
mode = "sqlite"

[naming]
use_templates = true
)";

} // namespace

// QtTest runs the private slots as tests, and a slot named X_data supplies the rows for X; the
// private members above the slots are plain helpers. Column names and types in a _data slot must
// match the QFETCH calls of its test.
class TestConfigManager final : public QObject {
    Q_OBJECT

private:
    // Replaced by each init(), which destroys the previous folder object. The path helpers below
    // compute their result on each call because the home changes from test to test.
    std::unique_ptr<QTemporaryDir> home_;
    QString app_dir() const { return home_->path() + QStringLiteral("/.scrivara"); }
    QString config_file() const { return app_dir() + QStringLiteral("/config.toml"); }
    // The name under which a write prepares the new config.toml before renaming it into place.
    // Tests check that it is gone after successful and failed writes alike.
    QString temp_file() const { return app_dir() + QStringLiteral("/config.tmp.toml"); }

    // A manager over a config.toml holding kMinimalConfig (plus what the first write adds).
    ConfigManager minimal_manager() {
        // Must precede the constructor, which would otherwise find no configuration and write the
        // full defaults.
        put_file(config_file(), kMinimalConfig);
        return ConfigManager();
    }

private slots:
    // QtTest calls this before each test function and before each data row, so rows do not see
    // each other's files either.
    void init() {
        home_ = test_support::temporary_home();
        QVERIFY(home_);
        // Guards the real home folder: when a check fails in init(), QtTest does not run the test
        // that follows, so no test writes anywhere but in the temporary home.
        QCOMPARE(QDir::homePath(), home_->path());
    }

    void first_start_writes_defaults_and_seeds_catalogue() {
        // Has to exist before construction. With this folder the first start stores "~/Downloads/"
        // as input_dir; without it the value is left empty, as the next test shows.
        QDir(home_->path()).mkpath(QStringLiteral("Downloads"));
        const ConfigManager manager;
        QCOMPARE(manager.config_path(), config_file());
        QCOMPARE(manager.config_dir(), app_dir());

        // Parsed straight from disk instead of through manager.read(), which proves that
        // construction wrote the file. Each fallback below differs from the expected value, so a
        // missing key cannot pass unnoticed.
        const AppConfig config = parse_toml_file(config_file());
        QCOMPARE(config_string(config, {"advanced", "log_level"}, ""), std::string("INFO"));
        QCOMPARE(config_bool(config, {"tally", "enabled"}, true), false);
        QCOMPARE(config_string(config, {"tally", "host"}, ""), std::string("http://localhost"));
        QCOMPARE(config_int(config, {"tally", "port"}, 0), 9000);
        QCOMPARE(config_string(config, {"ui", "input_dir"}, ""), std::string("~/Downloads/"));
        QCOMPARE(config_string(config, {"llm", "processing_modes", "cloud", "backend_url"}, ""),
                 std::string("https://api.scrivara.app"));
        // The default file, comments and layout included, is the user's first file.
        QCOMPARE(read_file(config_file()),
                 read_file(get_resource_path(QStringLiteral("defaults/config.default.toml"))));
        QVERIFY(!QFileInfo::exists(temp_file()));

        const QString bundled =
            get_resource_path(QStringLiteral("defaults/document_types.default.toml"));
        const QString seeded = app_dir() + QStringLiteral("/document_types.toml");
        QCOMPARE(read_file(seeded), read_file(bundled));
        // Seeding carries over the modification time of the bundled catalogue as well as its
        // bytes; a plain copy that stamped the current time would fail here.
        QCOMPARE(QFileInfo(seeded).lastModified(), QFileInfo(bundled).lastModified());
    }

    void first_start_without_downloads_folder_leaves_input_dir_empty() {
        const ConfigManager manager;
        const AppConfig config = manager.read();
        // The fallback "absent" tells a key that is present but empty from one that is missing.
        QCOMPARE(config_string(config, {"ui", "input_dir"}, "absent"), std::string());
        QCOMPARE(config_string(config, {"ui", "output_dir"}, ""), std::string("~/Scrivara/"));
    }

    void legacy_json_is_migrated_and_kept() {
        const QString input = home_->path() + QStringLiteral("/Inbox");
        // The migration keeps input_dir only if the folder exists, so it is created first; the
        // following test covers a folder that is gone.
        QDir().mkpath(input);
        const QByteArray legacy =
            QStringLiteral(R"({"input_dir": "%1", "output_dir": "~/Out", "re_process": true})")
                .arg(input)
                .toUtf8();
        put_file(app_dir() + QStringLiteral("/config.json"), legacy);

        const ConfigManager manager;
        const AppConfig config = manager.read();
        QCOMPARE(config_string(config, {"ui", "input_dir"}, ""), input.toStdString());
        QCOMPARE(config_string(config, {"ui", "output_dir"}, ""), std::string("~/Out"));
        // The JSON names no batch size, so this value comes from the defaults that the migrated
        // values are laid over.
        QCOMPARE(config_int(config, {"processing", "batch_size"}, 0), 10);
        // A legacy key without a counterpart is dropped, both at the top level and under [ui],
        // where the folder keys went.
        QVERIFY(!config_find(config, {"re_process"}));
        QVERIFY(!config_find(config, {"ui", "re_process"}));
        // The old file is left byte for byte as it was.
        QCOMPARE(read_file(app_dir() + QStringLiteral("/config.json")), legacy);
    }

    // A write refuses an input folder that does not exist, so carrying this one over unchanged
    // would stop the program from starting. The migration empties input_dir instead and still
    // takes over the other key.
    void legacy_json_naming_a_removed_folder_still_starts() {
        put_file(app_dir() + QStringLiteral("/config.json"),
                 QByteArray(R"({"input_dir": "/nonexistent/inbox", "output_dir": "~/Out"})"));
        const ConfigManager manager;
        const AppConfig config = manager.read();
        QCOMPARE(config_string(config, {"ui", "input_dir"}, "absent"), std::string());
        QCOMPARE(config_string(config, {"ui", "output_dir"}, ""), std::string("~/Out"));
    }

    void legacy_json_that_does_not_parse_fails_construction() {
        const QString legacy = app_dir() + QStringLiteral("/config.json");
        put_file(legacy, "{not json");
        const std::string error = error_of([] { const ConfigManager manager; });
        // rfind with position 0 is a "starts with" test. The part after the prefix is the parser's
        // own wording and is left open.
        QVERIFY2(error.rfind("Invalid configuration file " + legacy.toStdString() + ": ", 0) == 0,
                 error.c_str());
        // A failed migration must not leave a config.toml of defaults behind in place of the
        // user's settings.
        QVERIFY(!QFileInfo::exists(config_file()));
    }

    // Either outdated value, provider "ollama" or mode "local", resets both keys to gemini and
    // cloud, even beside a valid provider as in the second row. An outdated model key is removed
    // without touching the other two.
    void read_migrates_outdated_llm_values_data() {
        QTest::addColumn<QString>("llm");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("rewritten");

        QTest::newRow("ollama provider") << "provider = \"ollama\"\nprocessing_mode = \"local\""
                                         << "gemini"
                                         << "cloud" << true;
        QTest::newRow("local mode alone")
            << "provider = \"enterprise\"\nprocessing_mode = \"local\""
            << "gemini"
            << "cloud" << true;
        QTest::newRow("outdated model key")
            << "provider = \"enterprise\"\nprocessing_mode = \"enterprise\"\nmodel = \"x\""
            << "enterprise"
            << "enterprise" << true;
        QTest::newRow("current values")
            << "provider = \"enterprise\"\nprocessing_mode = \"enterprise\""
            << "enterprise"
            << "enterprise" << false;
    }

    void read_migrates_outdated_llm_values() {
        QFETCH(QString, llm);
        QFETCH(QString, provider);
        QFETCH(QString, mode);
        QFETCH(bool, rewritten);

        // The sections are all present and input_dir is empty, so the lines put in for %1 are the
        // one thing that differs between rows.
        const QByteArray text = QStringLiteral("[ui]\ninput_dir = \"\"\n[processing]\n[llm]\n# the "
                                               "service\n%1\n[storage]\n[naming]\n"
                                               "[advanced]\n[tally]\n")
                                    .arg(llm)
                                    .toUtf8();
        put_file(config_file(), text);
        const ConfigManager manager;

        const AppConfig config = manager.read();
        QCOMPARE(config_string(config, {"llm", "provider"}, ""), provider.toStdString());
        QCOMPARE(config_string(config, {"llm", "processing_mode"}, ""), mode.toStdString());
        QVERIFY(!config_find(config, {"llm", "model"}));

        // Reads the file after read() has run, to show that the migrated values were saved and not
        // just returned.
        const AppConfig on_disk = manager._read();
        QCOMPARE(config_string(on_disk, {"llm", "provider"}, ""), provider.toStdString());
        QVERIFY(!config_find(on_disk, {"llm", "model"}));
        // Compares raw bytes, so in the row with current values even a change of spacing would
        // count as a rewrite.
        QCOMPARE(read_file(config_file()) != text, rewritten);
        QVERIFY(read_file(config_file()).contains("# the service"));
    }

    // Each text holds an outdated [llm] value, which forces the read to write the file back. Each
    // also has all the sections a write would add when missing, [tally] and [advanced] included,
    // since an added section would change the layout. A section that exists but has few keys gets
    // none added.
    void rewrites_keep_every_comment_in_place_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("dropped"); // lines the migration removes

        // Comments after the last key of a section have no following key to attach to; they must
        // stay above the next header and not move to another section.
        QTest::newRow("commented-out keys after a section's last key")
            << QByteArray(R"(version = '3.0'

[ui]
input_dir = ''
output_dir = '~/Scrivara/'
# output_dir = '/mnt/share/scans'

[ui.window]
width = 1200
# height = 900

[processing]
auto_rename = true
batch_size = 4
# batch_size = 10
# max_retries = 5

[llm]
provider = 'ollama'
processing_mode = 'local'

[storage]
mode = 'sqlite'

[naming]
use_templates = true
# max_filename_length = 120

[tally]
enabled = false

[advanced]
log_level = 'INFO'
# log_level = 'DEBUG'
)") << QStringList();

        // Commented-out headers are plain comments to the parser. The second one touches
        // [advanced] with no blank line between, so it must come out above that header and below
        // the port line.
        QTest::newRow("commented-out table between two tables") << QByteArray(R"([ui]
input_dir = ''

[processing]
batch_size = 4

[llm]
provider = 'ollama'
processing_mode = 'local'

# [llm.processing_modes.enterprise]
# endpoint = 'http://10.0.0.5:8000/v1'
# model = 'office-model'

[storage]
mode = 'sqlite'

[naming]
use_templates = true

[tally]
enabled = true
host = 'http://192.168.1.20'
port = 9000
# [tally.bank_ledgers]
# 'HDFC BANK' = 'HDFC Bank A/c'
[advanced]
log_level = 'INFO'
)") << QStringList();

        // Here no key or table follows the comments at all, so they are lost unless the end of the
        // file is handled too. One stands directly under the last key, the others after a blank
        // line.
        QTest::newRow("comments at the end of the file") << QByteArray(R"([ui]
input_dir = ''

[processing]
batch_size = 4

[llm]
provider = 'ollama'
processing_mode = 'local'

[storage]
mode = 'sqlite'

[naming]
use_templates = true

[tally]
enabled = false

[advanced]
log_level = 'INFO'
check_updates = false
# enable_telemetry = true

# Last edited by the office manager, March 2025.
# Ask before changing the Tally settings.
)") << QStringList();

        // The comment behind provider must survive although the migration replaces the value in
        // front of it. The varied spacing before '#' is evened out by comment_layout.
        QTest::newRow("end-of-line comments on keys and table headers")
            << QByteArray(R"(version = '3.0' # do not change

[ui] # where files come from and go
input_dir = ''   # empty: start in the home folder
output_dir = '~/Scrivara/' # synced to the office drive

[ui.window]
width = 1200 # laptop screen
height = 800

[processing]
batch_size = 4 # the old laptop struggles with more

[llm] # model service
provider = 'ollama' # was the local model
processing_mode = 'local'
timeout_seconds = 60 # large scans

[storage]
mode = 'sqlite'

[naming]
use_templates = true

[tally] # accounting server
enabled = true
port = 9000 # default port

[advanced]
log_level = 'INFO'
)") << QStringList();

        // The raw string starts with a line break, so the file begins with blank lines. Separate
        // comment blocks stand before the first key, and within [ui] a blank line parts the first
        // comment from the one above input_dir.
        QTest::newRow("blank lines and comment blocks at the top") << QByteArray(R"(

# Scrivara settings. Written by the program; comments you add here are kept.
# Keep a copy in the office drive.

# Changed for the new scanner, see the ticket of May.

# Format version of this file.
version = '3.0'

[ui]
# Folder where file selection starts.

# (left empty on purpose)
input_dir = ''

[processing]
batch_size = 4

[llm]
provider = 'ollama'
processing_mode = 'local'

[storage]
mode = 'sqlite'

[naming]
use_templates = true

[tally]
enabled = false

[advanced]
log_level = 'INFO'
)") << QStringList();

        // Covers comments behind the opening bracket, behind an element, in place of an element
        // and behind the closing bracket. The '#' in 'receipt #7.jpg' is part of a quoted text and
        // must not be taken for a comment.
        QTest::newRow("list spanning lines with comments") << QByteArray(R"([ui]
input_dir = ''

[processing]
batch_size = 4

[llm]
provider = 'ollama'
processing_mode = 'local'

[storage]
mode = 'sqlite'

[naming]
use_templates = true

[tally]
enabled = false

[advanced]
log_level = 'INFO'

[state]
active_job_id = 'job-42'
active_job_files = [ # what was left when the power went
    '/home/asha/in/invoice_0412.pdf', # done on paper
    # '/home/asha/in/statement_march.pdf',
    '/home/asha/in/receipt #7.jpg',
] # two files
)") << QStringList();

        // Shows what goes with a removed key: the comment directly above it and the one at its
        // end. The two-line block further up is cut off by a blank line and stays, and so does the
        // commented-out key that follows processing_mode.
        QTest::newRow("outdated key removed by the migration") << QByteArray(R"([ui]
input_dir = ''

[processing]
batch_size = 4

[llm]
provider = 'ollama'

# Model settings of the old local service.
# They are no longer used.

# the local model
model = 'llama3' # small one
processing_mode = 'local'
# timeout_seconds = 120

[storage]
mode = 'sqlite'

[naming]
use_templates = true

[tally]
enabled = false

[advanced]
log_level = 'INFO'
)") << QStringList{QStringLiteral("# the local model"), QStringLiteral("model = ... # small one")};
    }

    // A plain rewrite of the parsed file, and the read that migrates [llm] and so
    // writes the file back, keep every comment line where it stood.
    void rewrites_keep_every_comment_in_place() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, dropped);
        const QStringList layout = comment_layout(text);

        put_file(config_file(), text);
        // Parsed before any manager reads the file, because that read migrates it and writes it
        // back.
        const AppConfig parsed = parse_toml_file(config_file());
        const QString copy = app_dir() + QStringLiteral("/copy.toml");
        // Writes without a manager, so neither validation nor migration is involved and the layout
        // must come out unchanged, with nothing dropped.
        write_toml_file(copy, parsed);
        QCOMPARE(comment_layout(read_file(copy)), layout);
        QCOMPARE(parse_toml_file(copy), parsed);

        const ConfigManager manager;
        const AppConfig migrated = manager.read();
        QCOMPARE(config_string(migrated, {"llm", "provider"}, ""), std::string("gemini"));
        QStringList expected = layout;
        // removeOne takes out a single occurrence and returns false if the line is not there, so a
        // mistyped expectation fails instead of passing silently.
        for (const QString& line : dropped)
            QVERIFY2(expected.removeOne(line), qPrintable(line));
        QCOMPARE(comment_layout(read_file(config_file())), expected);
        // What read() returned and what it saved must be the same tree.
        QCOMPARE(manager._read(), migrated);

        // The window reads at start and writes back at close: nothing moves.
        const QByteArray once = read_file(config_file());
        // Not const, because write() takes the configuration by reference and may add missing
        // sections to it.
        AppConfig again = manager.read();
        manager.write(again);
        QCOMPARE(read_file(config_file()), once);
    }

    void validation_rejects_and_leaves_file_untouched() {
        const ConfigManager manager = minimal_manager();
        const QByteArray before = read_file(config_file());
        // The case below sets "~/nowhere"; the message is expected to show the path with '~'
        // expanded to the home folder.
        const QString missing_dir = home_->path() + QStringLiteral("/nowhere");

        struct Case {
            const char* name;
            std::function<void(AppConfig&)> change;
            std::string message;
        };
        const std::vector<Case> cases{
            {"no storage", [](AppConfig& c) { c.as_table().erase("storage"); },
             "Missing required config section: storage"},
            {"first missing section wins",
             [](AppConfig& c) {
                 // "naming" is removed first and also sorts first, yet the message names
                 // "processing": the manager checks sections in an order of its own and stops at
                 // the first one missing.
                 c.as_table().erase("naming");
                 c.as_table().erase("processing");
             },
             "Missing required config section: processing"},
            {"unknown provider", [](AppConfig& c) { c["llm"]["provider"] = "openai"; },
             "Invalid LLM provider: openai. Must be one of: ['gemini', 'enterprise']"},
            {"no provider", [](AppConfig& c) { c["llm"].as_table().erase("provider"); },
             "Invalid LLM provider: . Must be one of: ['gemini', 'enterprise']"},
            {"missing input folder", [](AppConfig& c) { c["ui"]["input_dir"] = "~/nowhere"; },
             "Input directory does not exist: " + missing_dir.toStdString()},
            {"wrong type", [](AppConfig& c) { c["processing"]["batch_size"] = "ten"; },
             "Invalid configuration: processing.batch_size must be an integer"},
        };
        for (const Case& c : cases) {
            // Each case starts from a fresh read, so changes do not add up from one case to the
            // next.
            AppConfig config = manager.read();
            c.change(config);
            const std::string error = error_of([&] { manager.write(config); });
            QVERIFY2(error == c.message, (std::string(c.name) + ": " + error).c_str());
            // Rejection must come before anything is written, so neither the file nor a temporary
            // file may show a trace. A failing check ends the test, and the remaining cases are
            // not run.
            QCOMPARE(read_file(config_file()), before);
            QVERIFY(!QFileInfo::exists(temp_file()));
        }
    }

    void write_adds_missing_sections_to_callers_copy() {
        const ConfigManager manager = minimal_manager();
        AppConfig config = manager.read();
        config.as_table().erase("advanced");
        config.as_table().erase("tally");
        // Unlike the two sections above, [ui] stays and loses just one key. The last comparison
        // covers the whole tree, so the caller's copy and the saved file must agree on this key
        // too.
        config["ui"].as_table().erase("output_dir");
        manager.write(config);

        // Read from the caller's object, not from disk: write() fills missing sections in the
        // object it was given, so the program goes on with the values it saved.
        QCOMPARE(config_string(config, {"advanced", "log_level"}, ""), std::string("INFO"));
        QCOMPARE(config_bool(config, {"advanced", "check_updates"}, false), true);
        QCOMPARE(config_int(config, {"tally", "port"}, 0), 9000);
        QCOMPARE(manager.read(), config);
    }

    void write_failures_leave_no_trace() {
        const ConfigManager manager = minimal_manager();
        const QByteArray before = read_file(config_file());

        struct Case {
            const char* name;
            std::function<void(AppConfig&)> change;
        };
        // These changes get past validation and fail when the text is produced, hence the other
        // message prefix. Bytes FF and FE cannot occur in UTF-8; C3 opens a two-byte character
        // that '(' cannot complete; and an empty value has no spelling in TOML.
        const std::vector<Case> cases{
            {"text that is not UTF-8",
             [](AppConfig& c) { c["ui"]["output_dir"] = "/tmp/\xff\xfe"; }},
            {"key that is not UTF-8", [](AppConfig& c) { c["naming"]["\xc3("] = 1; }},
            {"value with no content", [](AppConfig& c) { c["naming"]["hole"] = AppConfig(); }},
        };
        for (const Case& c : cases) {
            AppConfig config = manager.read();
            c.change(config);
            const std::string error = error_of([&] { manager.write(config); });
            QVERIFY2(error.rfind("Failed to write config: ", 0) == 0,
                     (std::string(c.name) + ": " + error).c_str());
            QCOMPARE(read_file(config_file()), before);
            QVERIFY2(!QFileInfo::exists(temp_file()), c.name);
        }
    }

    void failed_replace_removes_temporary_file() {
        // A folder in place of the file: everything succeeds up to the rename.
        const QString blocked = app_dir() + QStringLiteral("/blocked.toml");
        // mkpath creates blocked.toml as a folder with another folder inside, so a file cannot be
        // renamed over it.
        QDir().mkpath(blocked + QStringLiteral("/inside"));
        const ConfigManager manager(blocked);
        // Taken from the constant because there is no file at that path to read from.
        AppConfig config = parse_toml(kMinimalConfig);
        const std::string error = error_of([&] { manager.write(config); });
        QVERIFY2(error.rfind("Failed to write config: ", 0) == 0, error.c_str());
        // The temporary name follows the name of the target: blocked.toml is prepared as
        // blocked.tmp.toml in the same folder.
        QVERIFY(!QFileInfo::exists(app_dir() + QStringLiteral("/blocked.tmp.toml")));
        QVERIFY(QFileInfo(blocked).isDir());
    }

    void unreadable_config_is_reported_and_left_alone_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("detail");
        // An empty detail is found in any message, so this row checks the prefix alone.
        QTest::newRow("not TOML") << QByteArray("[ui\ninput_dir = 3") << QString();
        // Offsets count from 0: a, space, =, space and the quote take 0 to 4, so the bad byte is
        // at 5.
        QTest::newRow("not UTF-8")
            << QByteArray("a = '\xff'\n") << "the text is not valid UTF-8 (byte offset 5)";
        // The first bracket is at offset 4, so the 65th, the first beyond the limit, is at 4 + 64
        // = 68. The text has 10000 of them, so the parser has to stop at the limit instead of
        // following the nesting down.
        QTest::newRow("nested too deep")
            << QByteArray("a = ") + QByteArray(10000, '[')
            << "arrays or inline tables are nested deeper than 64 levels (byte offset 68)";
    }

    void unreadable_config_is_reported_and_left_alone() {
        QFETCH(QByteArray, text);
        QFETCH(QString, detail);
        put_file(config_file(), text);
        // Construction succeeds over an unreadable config.toml, unlike over an unreadable
        // config.json; the error comes with the first read.
        const ConfigManager manager;
        const std::string prefix =
            "Invalid configuration file " + config_file().toStdString() + ": ";
        // Both ways of reading must report the file in the same manner.
        for (const auto& action : std::vector<std::function<void()>>{
                 [&] { (void)manager.read(); }, [&] { (void)manager._read(); }}) {
            const std::string error = error_of(action);
            QVERIFY2(error.rfind(prefix, 0) == 0, error.c_str());
            QVERIFY2(error.find(detail.toStdString()) != std::string::npos, error.c_str());
        }
        // The user's text must survive so that it can be repaired by hand; a failed read does not
        // put defaults in its place.
        QCOMPARE(read_file(config_file()), text);
    }

    // Hand-edited values of another type: the file reads, each key is read as its text
    // says or falls back with a warning naming the file, the key and the type; nothing is
    // written back, and a later write keeps them as they stand.
    void hand_edited_types_cost_only_their_key_data() {
        // The test reads with fallbacks -1 for numbers, true for booleans and "fallback" for
        // texts, so these values in the third column mean that the key was not usable.
        QTest::addColumn<QByteArray>("line");  // under [s]
        QTest::addColumn<QString>("reader");   // int, bool, double, string
        QTest::addColumn<QString>("expected"); // the value read
        QTest::addColumn<QString>("warning");  // the type named; empty: no warning
        QTest::newRow("integer as text") << QByteArray("k = \"10\"") << "int"
                                         << "10"
                                         << "";
        QTest::newRow("integer as text with spaces") << QByteArray("k = \" +10 \"") << "int"
                                                     << "10"
                                                     << "";
        QTest::newRow("whole decimal") << QByteArray("k = 10.0") << "int"
                                       << "10"
                                       << "";
        QTest::newRow("whole decimal as text") << QByteArray("k = \"10.0\"") << "int"
                                               << "10"
                                               << "";
        // A fraction is not rounded or cut to 900; it counts as another type.
        QTest::newRow("fraction") << QByteArray("k = 900.5") << "int"
                                  << "-1"
                                  << "an integer";
        QTest::newRow("word") << QByteArray("k = \"ten\"") << "int"
                              << "-1"
                              << "an integer";
        QTest::newRow("boolean for an integer") << QByteArray("k = true") << "int"
                                                << "-1"
                                                << "an integer";
        // The number is whole, but far above the largest 64-bit integer, about 9.2e18.
        QTest::newRow("out of range") << QByteArray("k = 1e30") << "int"
                                      << "-1"
                                      << "an integer";
        QTest::newRow("true as text") << QByteArray("k = \"true\"") << "bool"
                                      << "true"
                                      << "";
        QTest::newRow("False as text") << QByteArray("k = \"False\"") << "bool"
                                       << "false"
                                       << "";
        // The result is the fallback true and not a reading of "yes"; the warning is what tells
        // the two apart.
        QTest::newRow("yes") << QByteArray("k = \"yes\"") << "bool"
                             << "true"
                             << "a boolean";
        QTest::newRow("number for a boolean") << QByteArray("k = 0") << "bool"
                                              << "true"
                                              << "a boolean";
        QTest::newRow("integer for a decimal") << QByteArray("k = 3") << "double"
                                               << "3"
                                               << "";
        QTest::newRow("decimal as text") << QByteArray("k = \"2.5\"") << "double"
                                         << "2.5"
                                         << "";
        QTest::newRow("word for a decimal") << QByteArray("k = \"half\"") << "double"
                                            << "-1"
                                            << "a number";
        QTest::newRow("number for a text") << QByteArray("k = 5") << "string"
                                           << "fallback"
                                           << "a text";
        QTest::newRow("table for a text") << QByteArray("k = { x = 1 }") << "string"
                                          << "fallback"
                                          << "a text";
    }

    void hand_edited_types_cost_only_their_key() {
        QFETCH(QByteArray, line);
        QFETCH(QString, reader);
        QFETCH(QString, expected);
        QFETCH(QString, warning);
        // The key goes into a section of its own, [s], so it cannot clash with the checks a write
        // makes on known keys.
        const QByteArray text = QByteArray(kMinimalConfig) + "\n[s]\n" + line + "\n";
        put_file(config_file(), text);
        const ConfigManager manager;
        const AppConfig config = manager.read();
        QCOMPARE(read_file(config_file()), text);
        // Must be set up before the lookup that warns, and fails the test if the message does not
        // come. The path is escaped because its dots would otherwise match any character, and the
        // two-argument arg() fills both places in one pass, so a '%' in the path cannot be
        // mistaken for the second one.
        if (!warning.isEmpty())
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression(QStringLiteral("^%1: s.k is not %2 ")
                                       .arg(QRegularExpression::escape(config_file()), warning)));
        QString read;
        if (reader == QLatin1String("int"))
            read = QString::number(config_int(config, {"s", "k"}, -1));
        else if (reader == QLatin1String("bool"))
            read = config_bool(config, {"s", "k"}, true) ? QStringLiteral("true")
                                                         : QStringLiteral("false");
        else if (reader == QLatin1String("double"))
            read = QString::number(config_double(config, {"s", "k"}, -1));
        else
            read = QString::fromStdString(config_string(config, {"s", "k"}, "fallback"));
        QCOMPARE(read, expected);

        // write() may change the object it gets, so it is given a copy and `config` stays as it
        // was read.
        AppConfig copy = config;
        manager.write(copy);
        // The value keeps its type through a write: "10" stays a text and is not turned into the
        // number 10 that the lookup returned.
        QCOMPARE(manager.read().at("s").at("k"), config.at("s").at("k"));
    }

    // The keys a user is known to have edited by hand lock nothing: both reads go on, and
    // the window's geometry keys are left to the window.
    void known_keys_of_another_type_read() {
        // The replacement adds max_retries inside [processing], and max_field_length, appended
        // right after the constant, falls into its last section, [naming].
        const QByteArray text =
            QByteArray(kMinimalConfig)
                .replace("batch_size = 4", "batch_size = \"4\"\nmax_retries = \"3\"") +
            "max_field_length = \"50\"\n\n[ui.window]\nwidth = 900.5\n\n"
            "[tally]\nport = \"9000\"\nenabled = \"true\"\n\n[state]\nactive_job_files = 3\n";
        put_file(config_file(), text);
        const ConfigManager manager;
        const AppConfig config = manager.read();
        (void)manager._read();
        QCOMPARE(read_file(config_file()), text);
        // A batch size written as the text "4" is accepted by its stricter reader as well.
        QCOMPARE(config_batch_size(config), 4);
        QCOMPARE(config_int(config, {"processing", "max_retries"}, 0), 3);
        QCOMPARE(config_int(config, {"naming", "max_field_length"}, 0), 50);
        QCOMPARE(config_int(config, {"tally", "port"}, 0), 9000);
        QCOMPARE(config_bool(config, {"tally", "enabled"}, false), true);
    }

    // A key below a value that is no table counts as absent, with a warning naming both.
    void key_below_a_plain_value_falls_back() {
        // [ui] is the first table of the constant, so "ui = 3" put in its place is still a
        // top-level key.
        put_file(config_file(),
                 QByteArray(kMinimalConfig).replace("[ui]\ninput_dir = \"\"\n", "ui = 3\n"));
        const ConfigManager manager;
        const AppConfig config = manager.read();
        // The warning names ui, the value that stands in the way, and not ui.output_dir, the key
        // that was asked for.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^%1: ui is not a table ")
                                                 .arg(QRegularExpression::escape(config_file()))));
        QCOMPARE(config_string(config, {"ui", "output_dir"}, "f"), std::string("f"));
    }

    // The one setting a batch cannot start without: a batch size that is no number at all
    // stops it, naming the file; a number of another type is read.
    void batch_size_that_is_no_number_is_fatal_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("workers"); // -1: refused
        QTest::newRow("word") << QByteArray("\"many\"") << -1;
        QTest::newRow("boolean") << QByteArray("true") << -1;
        QTest::newRow("list") << QByteArray("[4]") << -1;
        QTest::newRow("text") << QByteArray("\"3\"") << 3;
        QTest::newRow("whole decimal") << QByteArray("2.0") << 2;
        // 2.5 is a number, so it is not refused, but it is not rounded either: the result is 1,
        // not 2 or 3.
        QTest::newRow("fraction") << QByteArray("2.5") << 1;
    }

    void batch_size_that_is_no_number_is_fatal() {
        QFETCH(QByteArray, value);
        QFETCH(int, workers);
        put_file(config_file(),
                 QByteArray(kMinimalConfig).replace("batch_size = 4", "batch_size = " + value));
        // The manager is a temporary and gone after this line, yet the error below still names the
        // file, so the configuration itself has to carry its origin.
        const AppConfig config = ConfigManager().read();
        if (workers < 0) {
            QCOMPARE(error_of([&] { (void)config_batch_size(config); }),
                     "Invalid configuration file " + config_file().toStdString() +
                         ": processing.batch_size must be an integer");
        } else {
            QCOMPARE(config_batch_size(config), workers);
        }
    }

    void empty_output_dir_counts_as_absent() {
        // Applies when the key is empty or missing. It is not the folder that the default file
        // names, which is "~/Scrivara/".
        const QString fallback = home_->path() + QStringLiteral("/Scrivara Output");
        QCOMPARE(config_output_dir(parse_toml("[ui]\noutput_dir = \"\"\n")), fallback);
        QCOMPARE(config_output_dir(parse_toml("[ui]\n")), fallback);
        QCOMPARE(config_output_dir(parse_toml("[ui]\noutput_dir = \"~/out\"\n")),
                 home_->path() + QStringLiteral("/out"));
    }

    // A config.toml that is a link stays one; the file it names gets the settings.
    void write_through_a_link_keeps_it() {
        const QString real = home_->path() + QStringLiteral("/dotfiles/scrivara.toml");
        put_file(real, kMinimalConfig);
        // Nothing has created the app folder yet, and QFile::link does not create missing folders.
        QDir().mkpath(app_dir());
        QVERIFY(QFile::link(real, config_file()));
        const ConfigManager manager;
        AppConfig config = manager.read();
        config["processing"]["batch_size"] = 7;
        manager.write(config);
        // Renaming a new file over the link would replace it with a plain file and leave the
        // user's real file outdated, so the write has to go to the link's target.
        QCOMPARE(QFileInfo(config_file()).symLinkTarget(), real);
        // Reads the real file by its own path, so the new value is shown to have arrived there.
        QCOMPARE(config_int(parse_toml_file(real), {"processing", "batch_size"}, 0), 7);
        QVERIFY(!QFileInfo::exists(temp_file()));
    }

    void concurrent_writers_do_not_collide() {
        // Created before the threads start, so each of them finds a config.toml and none goes
        // through a first start.
        const ConfigManager manager = minimal_manager();
        // One slot per thread, sized in advance: each thread writes to its own element and the
        // vector does not move, so no lock is needed.
        std::vector<std::string> errors(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop goes on changing it; the other variables
            // outlive the threads, which are joined below.
            threads.emplace_back([&, t] {
                const ConfigManager own; // several instances on one file
                for (int i = 0; i < 15 && errors[t].empty(); ++i) {
                    try {
                        AppConfig config = own.read();
                        // The values run from 0 to 7 * 100 + 14 = 714 and differ for each thread
                        // and round.
                        config["processing"]["batch_size"] = t * 100 + i;
                        own.write(config);
                    } catch (const std::exception& e) {
                        // An exception leaving a thread would end the whole program, so the text
                        // is kept and checked on the main thread after the join.
                        errors[t] = e.what();
                    }
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (const std::string& error : errors)
            QVERIFY2(error.empty(), error.c_str());
        // Which writer comes last is open, and one may overwrite another's value, so the check
        // asks just for a whole, readable file with a number in it; -1 would mean that the key is
        // missing.
        QVERIFY(config_int(manager.read(), {"processing", "batch_size"}, -1) >= 0);
        QVERIFY(!QFileInfo::exists(temp_file()));
    }

    void lookups_fall_back_or_name_the_key() {
        // In the warnings below this text goes by the name "test", at the place where a
        // configuration read from disk shows its path.
        const AppConfig config =
            parse_toml("top = 3\n[a]\ntext = \"x\"\nflag = true\nnum = 7\nreal = 1.5\n");
        QCOMPARE(config_string(config, {"a", "text"}, "f"), std::string("x"));
        QCOMPARE(config_string(config, {"a", "absent"}, "f"), std::string("f"));
        QCOMPARE(config_string(config, {"b", "absent"}, "f"), std::string("f"));
        QCOMPARE(config_bool(config, {"a", "flag"}, false), true);
        QCOMPARE(config_int(config, {"a", "num"}, 0), 7);
        QCOMPARE(config_double(config, {"a", "real"}, 0), 1.5);
        QVERIFY(config_find(config, {"a"})->is_table());

        // Values of another type fall back with a warning naming the key and the type.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^test: a.num is not a text .*; using \"\"$")));
        // The pattern leaves the description of the value open but fixes the fallback at the end,
        // and a text fallback is shown in quotes.
        QCOMPARE(config_string(config, {"a", "num"}, ""), std::string());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^test: a.real is not an integer .*; using 0$")));
        // 1.5 is not cut to 1; a decimal is read as an integer only when it is whole.
        QCOMPARE(config_int(config, {"a", "real"}, 0), 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^test: a.text is not a boolean .*; using false$")));
        QCOMPARE(config_bool(config, {"a", "text"}, false), false);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^test: top is not a table ")));
        QCOMPARE(config_string(config, {"top", "x"}, ""), std::string());
    }

    void defaults_file_is_used_whole_or_replaced_by_built_in_tree() {
        const QString partial = home_->path() + QStringLiteral("/partial.toml");
        put_file(partial, "[ui]\ninput_dir = \"\"\n");
        // A file that parses is taken as it is: the missing sections are not filled up from the
        // built-in tree.
        const AppConfig whole = ConfigManager::defaults_from(partial);
        QCOMPARE(whole, parse_toml("[ui]\ninput_dir = \"\"\n"));

        const AppConfig built_in = ConfigManager::built_in_defaults();
        const QString broken = home_->path() + QStringLiteral("/broken.toml");
        put_file(broken, "[ui\n");
        // A file that does not parse and one that does not exist lead to the same built-in tree,
        // so a damaged installation still has defaults.
        QCOMPARE(ConfigManager::defaults_from(broken), built_in);
        QCOMPARE(ConfigManager::defaults_from(home_->path() + QStringLiteral("/none.toml")),
                 built_in);
        // Makes sure the built-in tree has real content; the comparisons above would also hold
        // between two empty trees.
        QCOMPARE(config_string(built_in, {"llm", "processing_modes", "cloud", "backend_url"}, ""),
                 std::string("https://api.scrivara.app"));

        // The shipped file holds every built-in value.
        QVERIFY(covers(ConfigManager::defaults(), built_in));
    }

    void seeding_never_overwrites_catalogue() {
        const QString catalogue = app_dir() + QStringLiteral("/document_types.toml");
        // The content differs from the bundled catalogue, so overwriting would show. There is no
        // config.toml, so this is a first start, the case in which seeding takes place.
        put_file(catalogue, "version = \"mine\"\n");
        const ConfigManager manager;
        QCOMPARE(read_file(catalogue), QByteArray("version = \"mine\"\n"));
    }

    void read_after_removal_returns_defaults_without_writing() {
        const ConfigManager manager;
        // Construction has written the file, so it can be removed while the manager is in use.
        QVERIFY(QFile::remove(config_file()));
        QCOMPARE(manager.read(), ConfigManager::defaults());
        // Reading a missing file does not bring it back; the defaults reach the disk at
        // construction or through write().
        QVERIFY(!QFileInfo::exists(config_file()));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include has to follow
// the class because Q_OBJECT is used in a .cpp file, and without it the class's meta-object code
// would be missing at link time.
QTEST_GUILESS_MAIN(TestConfigManager)
#include "test_config_manager.moc"

/*
 * Loads, checks, migrates and saves the application's TOML configuration, and gives the rest of
 * the program typed look-ups into it. On construction the manager makes sure that a config file
 * exists, built from the bundled defaults plus the two folders of an older JSON config, and then
 * tries to put a document types file beside it. After that, reading parses the file and replaces
 * outdated LLM settings, while each save first passes one validation under a process-wide lock.
 * Two levels of strictness run through the code: the bundled defaults must match a table of known
 * keys exactly, whereas a user's file is judged key by key at look-up, where a bad value is
 * usually logged and replaced by the caller's fallback. The look-ups are free functions that work
 * on any parsed document and keep no state of their own.
 */
#include "core/config_manager.h"

#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcConfig, "scrivara.core.config_manager")

namespace scrivara {

namespace {

using Table = AppConfig::table_type;

// The fixed name of the temporary file allows one writer at a time.
std::mutex& write_mutex() {
    // A function-local static is created on first use, and C++ makes that creation thread-safe.
    // The mutex is not recursive, so nothing that runs while write() holds it may call write()
    // again.
    static std::mutex mutex;
    return mutex;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Logged after an error message in place of a stack trace: the exception's type and text.
std::string exception_type(const std::exception& e) {
    return platform::exception_type_name(e);
}

// The message, the exception's type and its text go out as one log entry, so entries from other
// threads cannot come between them.
void log_error_with_trace(const QString& message, const std::exception& e) {
    qCCritical(lcConfig).noquote()
        << message + QStringLiteral("\n%1: %2").arg(q(exception_type(e)), q(e.what()));
}

// ---- built-in defaults ----

AppConfig table(std::initializer_list<std::pair<const toml::key, AppConfig>> items) {
    // An initializer list hands out its elements as const, so each key and value is copied into
    // the table; only the finished table is moved.
    Table t;
    for (const auto& [key, value] : items)
        t.emplace(key, value);
    return AppConfig(std::move(t));
}

// Used by validate() to fill in a missing section. The built-in defaults hold no [advanced]
// section, so a document made from them receives this one at its first write.
AppConfig advanced_defaults() {
    return table({{"log_level", "INFO"}, {"enable_telemetry", false}, {"check_updates", true}});
}

// Shared by the built-in defaults and by validate(), so a new document and one completed at a
// write start with the same values.
AppConfig tally_defaults() {
    return table({{"enabled", false}, {"host", "http://localhost"}, {"port", 9000}});
}

// ---- types of the known keys ----

enum class Kind { Text, Bool, Int, Table, TextTable, TextList, TemplateTable };

// The path is a view without ownership, which works here because each entry of the table below
// points at a string literal that lives as long as the program.
struct KeySpec {
    std::string_view path;
    Kind kind;
};

// Parents come before their children, so a section of the wrong kind is reported
// before any key inside it is looked at. llm.model is left out: it is removed on read.
constexpr std::array kKnownKeys{
    KeySpec{"version", Kind::Text},
    KeySpec{"ui", Kind::Table},
    KeySpec{"ui.input_dir", Kind::Text},
    KeySpec{"ui.output_dir", Kind::Text},
    KeySpec{"ui.theme", Kind::Text},
    KeySpec{"ui.window", Kind::Table},
    KeySpec{"ui.window.width", Kind::Int},
    KeySpec{"ui.window.height", Kind::Int},
    KeySpec{"ui.window.remember_position", Kind::Bool},
    KeySpec{"ui.window.x", Kind::Int},
    KeySpec{"ui.window.y", Kind::Int},
    KeySpec{"processing", Kind::Table},
    KeySpec{"processing.auto_rename", Kind::Bool},
    KeySpec{"processing.auto_organize", Kind::Bool},
    KeySpec{"processing.organize_base_dir", Kind::Text},
    KeySpec{"processing.skip_hidden_files", Kind::Bool},
    KeySpec{"processing.batch_size", Kind::Int},
    KeySpec{"processing.max_retries", Kind::Int},
    KeySpec{"processing.retry_delay_seconds", Kind::Int},
    KeySpec{"processing.force_reprocess", Kind::Bool},
    KeySpec{"llm", Kind::Table},
    KeySpec{"llm.provider", Kind::Text},
    KeySpec{"llm.processing_mode", Kind::Text},
    KeySpec{"llm.timeout_seconds", Kind::Int},
    KeySpec{"llm.processing_modes", Kind::Table},
    KeySpec{"llm.processing_modes.cloud", Kind::Table},
    KeySpec{"llm.processing_modes.cloud.backend_url", Kind::Text},
    KeySpec{"llm.processing_modes.cloud.use_backend", Kind::Bool},
    KeySpec{"llm.processing_modes.enterprise", Kind::Table},
    KeySpec{"llm.processing_modes.enterprise.api_key_env", Kind::Text},
    KeySpec{"llm.processing_modes.enterprise.model", Kind::Text},
    KeySpec{"llm.processing_modes.enterprise.endpoint", Kind::Text},
    KeySpec{"llm.processing_modes.enterprise.auth_type", Kind::Text},
    KeySpec{"llm.processing_modes.enterprise.custom_headers", Kind::TextTable},
    KeySpec{"storage", Kind::Table},
    KeySpec{"storage.mode", Kind::Text},
    KeySpec{"storage.json_backup", Kind::Bool},
    KeySpec{"storage.database_path", Kind::Text},
    KeySpec{"storage.cleanup_old_json", Kind::Bool},
    KeySpec{"naming", Kind::Table},
    KeySpec{"naming.use_templates", Kind::Bool},
    KeySpec{"naming.templates_file", Kind::Text},
    KeySpec{"naming.templates", Kind::TemplateTable},
    KeySpec{"naming.max_filename_length", Kind::Int},
    KeySpec{"naming.fallback_to_default", Kind::Bool},
    KeySpec{"naming.max_field_length", Kind::Int},
    KeySpec{"naming.sanitize_special_chars", Kind::Bool},
    KeySpec{"naming.replace_spaces_with", Kind::Text},
    KeySpec{"naming.handle_duplicates", Kind::Text},
    KeySpec{"tally", Kind::Table},
    KeySpec{"tally.enabled", Kind::Bool},
    KeySpec{"tally.host", Kind::Text},
    KeySpec{"tally.port", Kind::Int},
    KeySpec{"tally.auto_push", Kind::Bool},
    KeySpec{"tally.default_counterparty_ledger", Kind::Text},
    KeySpec{"tally.bank_ledgers", Kind::TextTable},
    KeySpec{"tally.default_cash_ledger", Kind::Text},
    KeySpec{"advanced", Kind::Table},
    KeySpec{"advanced.log_level", Kind::Text},
    KeySpec{"advanced.enable_telemetry", Kind::Bool},
    KeySpec{"advanced.check_updates", Kind::Bool},
    KeySpec{"state", Kind::Table},
    KeySpec{"state.active_job_id", Kind::Text},
    KeySpec{"state.active_job_files", Kind::TextList},
};

// Completes the sentence "key must be ..." in type_problem(), so every text carries its own
// article. The switch has no default case, which lets a compiler that checks switches point out a
// new kind left without a text.
const char* kind_text(Kind kind) {
    switch (kind) {
    case Kind::Text:
        return "a text";
    case Kind::Bool:
        return "a boolean";
    case Kind::Int:
        return "an integer";
    case Kind::Table:
        return "a table";
    case Kind::TextTable:
        return "a table of texts";
    case Kind::TextList:
        return "a list of texts";
    case Kind::TemplateTable:
        return "a table of name templates";
    }
    return "a value";
}

// An empty table passes, since there is no entry that could fail.
bool all_strings(const Table& t) {
    for (const auto& entry : t) {
        if (!entry.second.is_string())
            return false;
    }
    return true;
}

// Each entry must itself be a table. Within it, format must be a text and enabled a boolean if
// they are present; both may be absent, and other keys are not looked at. For example, { format =
// "x" } passes and { enabled = "true" } does not.
bool is_template_table(const AppConfig& value) {
    if (!value.is_table())
        return false;
    for (const auto& entry : value.as_table()) {
        const AppConfig& tpl = entry.second;
        if (!tpl.is_table())
            return false;
        const Table& t = tpl.as_table();
        if (const auto f = t.find("format"); f != t.end() && !f->second.is_string())
            return false;
        if (const auto e = t.find("enabled"); e != t.end() && !e->second.is_boolean())
            return false;
    }
    return true;
}

// Compares the stored TOML type and converts nothing: an integer key holding 10.0 or "10" fails
// here, although whole_number() would accept both for a user's file.
bool has_kind(const AppConfig& value, Kind kind) {
    switch (kind) {
    case Kind::Text:
        return value.is_string();
    case Kind::Bool:
        return value.is_boolean();
    case Kind::Int:
        return value.is_integer();
    case Kind::Table:
        return value.is_table();
    case Kind::TextTable:
        return value.is_table() && all_strings(value.as_table());
    case Kind::TextList:
        if (!value.is_array())
            return false;
        for (const AppConfig& item : value.as_array()) {
            if (!item.is_string())
                return false;
        }
        return true;
    case Kind::TemplateTable:
        return is_template_table(value);
    }
    return false;
}

// Looks a dotted path up without throwing; null when any step is missing or no table.
const AppConfig* find_dotted(const AppConfig& root, std::string_view dotted) {
    // Walks by pointer and copies no value, so the result points into the caller's document and
    // holds only while that part of it stays unchanged.
    const AppConfig* node = &root;
    while (true) {
        const auto dot = dotted.find('.');
        // When no dot is left, find() gives npos and substr(0, npos) takes the whole rest. For
        // "ui.window.width" the keys are therefore "ui", "window" and "width", and the node
        // returned is the one found under "width". A key that itself contains a dot cannot be
        // reached this way.
        const std::string key(dotted.substr(0, dot));
        if (!node->is_table())
            return nullptr;
        const Table& t = node->as_table();
        const auto it = t.find(key);
        if (it == t.end())
            return nullptr;
        node = &it->second;
        if (dot == std::string_view::npos)
            return node;
        dotted.remove_prefix(dot + 1);
    }
}

// The first known key holding a value of the wrong type, as "key must be <kind>".
std::optional<std::string> type_problem(const AppConfig& document) {
    if (!document.is_table())
        return std::string("the document must be a table");
    for (const KeySpec& spec : kKnownKeys) {
        const AppConfig* value = find_dotted(document, spec.path);
        if (value && !has_kind(*value, spec.kind))
            return std::string(spec.path) + " must be " + kind_text(spec.kind);
    }
    return std::nullopt;
}

// Returns the child under the key and adds an empty table if there is none. An existing value is
// returned whatever its type, so a caller that goes on to use it as a table must know that it is
// one; the defaults used in this code have passed that check. The reference points into the
// parent's table.
AppConfig& child_table(AppConfig& parent, const std::string& key) {
    Table& t = parent.as_table();
    auto it = t.find(key);
    if (it == t.end())
        it = t.emplace(key, AppConfig(Table{})).first;
    return it.value();
}

// Replaces the text inside an existing string value and leaves the value itself in place. A
// missing key, or one of another type, gets a fresh value instead. The parent must be a table,
// otherwise as_table() throws.
void set_text(AppConfig& parent, const std::string& key, const std::string& text) {
    Table& t = parent.as_table();
    auto it = t.find(key);
    if (it != t.end() && it->second.is_string())
        it.value().as_string().str = text; // keeps the value's comments
    else
        t[key] = AppConfig(text);
}

// QFile::copy does not overwrite, so an existing target ends in an error here rather than being
// replaced.
void copy_with_times(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.copy(target))
        throw Error("Could not copy " + source.toStdString() + " to " + target.toStdString() +
                    ": " + in.errorString().toStdString());
    const QFileInfo info(source);
    QFile out(target);
    // setFileTime needs an open file. ReadWrite is used because opening with WriteOnly alone would
    // empty the copy that was just made.
    if (!out.open(QIODevice::ReadWrite) ||
        !out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime) ||
        !out.setFileTime(info.lastRead(), QFileDevice::FileAccessTime))
        throw Error("Could not set the file times of " + target.toStdString() + ": " +
                    out.errorString().toStdString());
}

} // namespace

// ---- look-ups ----

namespace {

// Builds the name shown in messages: {"llm", "timeout_seconds"} becomes "llm.timeout_seconds". An
// empty path gives an empty text.
std::string dotted_key(std::initializer_list<std::string_view> path) {
    std::string dotted;
    for (const std::string_view part : path) {
        if (!dotted.empty())
            dotted += '.';
        dotted += part;
    }
    return dotted;
}

// The file a value was read from; values made in code carry none, so the document's.
std::string file_of(const AppConfig& value, const AppConfig& root) {
    // The value's own location comes first and the root is the second choice. The name "unknown
    // file" is treated like an empty one, so that a message does not show it as if it were a real
    // file.
    for (const AppConfig* candidate : {&value, &root}) {
        std::string name = candidate->location().file_name();
        if (!name.empty() && name != "unknown file")
            return name;
    }
    return "the configuration";
}

// The type found, not the value: a misplaced value may be a secret (a header's value).
const char* type_found(const AppConfig& value) {
    switch (value.type()) {
    case toml::value_t::boolean:
        return "a boolean";
    case toml::value_t::integer:
        return "an integer";
    case toml::value_t::floating:
        return "a decimal number";
    case toml::value_t::string:
        return "a text";
    case toml::value_t::array:
        return "an array";
    case toml::value_t::table:
        return "a table";
    case toml::value_t::empty:
        return "no value";
    // TOML has several date and time types, and all of them share this one wording.
    default:
        return "a date or time";
    }
}

// A hand-edited value of another type costs its key, never the whole file: the reader
// goes on with its own fallback.
void warn_wrong_type(const AppConfig& root, const AppConfig& value, const std::string& key,
                     const char* expected, const std::string& fallback) {
    // All five texts go into a single arg() call, which fills the places in one pass, so a "%1"
    // inside a file name or key is printed as it stands. A batch of wrong input then reads like
    // "llm.timeout_seconds is not an integer (found a text that does not read as one); using 30".
    qCWarning(lcConfig).noquote()
        << QStringLiteral("%1: %2 is not %3 (found %4 that does not read as one); using %5")
               .arg(q(file_of(value, root)), q(key), QString::fromUtf8(expected),
                    QString::fromUtf8(type_found(value)), q(fallback));
}

// Removes spaces and tabs at both ends; line breaks stay. The result is a view into the given
// text, so that text must outlive it. A text made of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The text of a number without its surrounding blanks and a leading "+", which from_chars
// does not take; a "+" before another sign stays, so the text does not read.
std::string_view number_text(std::string_view text) {
    text = trimmed(text);
    // The size test leaves a lone "+" as it is. "+5" becomes "5", while "+-5" keeps its plus sign
    // and from_chars then rejects it.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    return text;
}

// A number written as text, the whole text and nothing else ("10", "-3", "2.5", "1e3").
std::optional<double> number_in_text(std::string_view text) {
    text = number_text(text);
    if (text.empty())
        return std::nullopt;
    double number = 0;
    // from_chars does not depend on the locale, so the decimal sign is a dot on every machine.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Three things are ruled out: text that is no number or too large for a double ("1e400"), text
    // with a rest behind the number ("10px" stops at the "p"), and the words "inf" and "nan",
    // which from_chars itself accepts.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// A whole number that fits: 10, 10.0, "10", "10.0".
std::optional<std::int64_t> whole_number(const AppConfig& value) {
    if (value.is_integer())
        return value.as_integer();
    std::optional<double> number;
    if (value.is_floating() && std::isfinite(value.as_floating())) {
        number = value.as_floating();
    } else if (value.is_string()) {
        // Reading the text as an integer first keeps large numbers exact. "9007199254740993" has
        // no exact double and would come back as 9007199254740992 if it went through the decimal
        // reading. "10.0" stops at the dot here and goes on to that second reading.
        const std::string_view text = number_text(value.as_string().str);
        std::int64_t exact = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size())
            return exact;
        number = number_in_text(text);
    }
    // 2^63 is exact as a double and the first value out of range.
    if (!number || std::trunc(*number) != *number || *number < -9223372036854775808.0 ||
        *number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// Accepts a boolean or the words true and false in any letter case with blanks around them, so "
// TRUE " counts as true. Numbers and words such as "yes" or "on" give no result, and the caller
// then falls back.
std::optional<bool> truth_value(const AppConfig& value) {
    if (value.is_boolean())
        return value.as_boolean();
    if (!value.is_string())
        return std::nullopt;
    const QString text = q(std::string(trimmed(value.as_string().str)));
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

// A TOML float is passed on as it is, including inf and nan, which TOML allows; is_number() is the
// stricter test that refuses them. Integers beyond 2^53 may be rounded to the nearest double.
std::optional<double> decimal_number(const AppConfig& value) {
    if (value.is_floating())
        return value.as_floating();
    if (value.is_integer())
        return static_cast<double>(value.as_integer());
    if (value.is_string())
        return number_in_text(value.as_string().str);
    return std::nullopt;
}

// Any number at all, whole or not, also written as text.
bool is_number(const AppConfig& value) {
    const std::optional<double> number = decimal_number(value);
    return number && std::isfinite(*number);
}

} // namespace

// Follows the path one key at a time and returns a pointer into the caller's document, or null. A
// missing key is silent, because an absent setting is normal, while a value standing where a table
// is needed is logged. The type of the last value is left to the caller, and an empty path gives
// the document itself.
const AppConfig* config_find(const AppConfig& config,
                             std::initializer_list<std::string_view> path) {
    const AppConfig* node = &config;
    std::string dotted;
    for (const std::string_view part : path) {
        // This check runs before the next part is added to the dotted name, so the warning names
        // the value that blocks the way. With ui = "x" and the path ui, window, width it reports
        // "ui", not "ui.window".
        if (!node->is_table()) {
            warn_wrong_type(config, *node, dotted.empty() ? std::string("the document") : dotted,
                            "a table", "nothing from it");
            return nullptr;
        }
        if (!dotted.empty())
            dotted += '.';
        dotted += part;
        const Table& t = node->as_table();
        const auto it = t.find(std::string(part));
        if (it == t.end())
            return nullptr;
        node = &it->second;
    }
    return node;
}

// Takes real texts only: a number or boolean is not turned into text but gives the fallback with a
// warning. An empty text counts as a value and is returned as such, so callers that want a default
// for it must test for it, as config_output_dir() does.
std::string config_string(const AppConfig& config, std::initializer_list<std::string_view> path,
                          const std::string& fallback) {
    const AppConfig* value = config_find(config, path);
    if (!value)
        return fallback;
    if (value->is_string())
        return value->as_string().str;
    warn_wrong_type(config, *value, dotted_key(path), "a text", "\"" + fallback + "\"");
    return fallback;
}

// A missing key gives the fallback silently; a value that truth_value() cannot read gives it with
// a warning.
bool config_bool(const AppConfig& config, std::initializer_list<std::string_view> path,
                 bool fallback) {
    const AppConfig* value = config_find(config, path);
    if (!value)
        return fallback;
    if (const std::optional<bool> truth = truth_value(*value))
        return *truth;
    warn_wrong_type(config, *value, dotted_key(path), "a boolean", fallback ? "true" : "false");
    return fallback;
}

// Applies no limits: any whole number that fits 64 bits is returned, also when written as 10.0 or
// "10". Settings with bounds go through config_int_in_range().
std::int64_t config_int(const AppConfig& config, std::initializer_list<std::string_view> path,
                        std::int64_t fallback) {
    const AppConfig* value = config_find(config, path);
    if (!value)
        return fallback;
    if (const std::optional<std::int64_t> number = whole_number(*value))
        return *number;
    warn_wrong_type(config, *value, dotted_key(path), "an integer", std::to_string(fallback));
    return fallback;
}

// Integers and numbers written as text count too, so 2, 2.5 and "2.5" all read.
double config_double(const AppConfig& config, std::initializer_list<std::string_view> path,
                     double fallback) {
    const AppConfig* value = config_find(config, path);
    if (!value)
        return fallback;
    if (const std::optional<double> number = decimal_number(*value))
        return *number;
    warn_wrong_type(config, *value, dotted_key(path), "a number",
                    QString::number(fallback).toStdString());
    return fallback;
}

// The two limits act differently. A number above the maximum is cut to the maximum, but one below
// the minimum gives the fallback, not the minimum: with a fallback of 30 and a range from 1 to
// 100, 500 gives 100 and 0 gives 30. The fallback itself is not checked against the range, so the
// caller must choose one that suits.
std::int64_t config_int_in_range(const AppConfig& config,
                                 std::initializer_list<std::string_view> path,
                                 std::int64_t fallback, std::int64_t min, std::int64_t max) {
    const AppConfig* value = config_find(config, path);
    if (!value)
        return fallback;
    const std::optional<std::int64_t> whole = whole_number(*value);
    if (!whole) {
        warn_wrong_type(config, *value, dotted_key(path), "an integer", std::to_string(fallback));
        return fallback;
    }
    const std::int64_t number = *whole;
    if (number < min) {
        // The number may appear in the log here because it has already been read as a whole
        // number, unlike the values of the wrong type, which are described by type alone.
        qCWarning(lcConfig).noquote() << QString::fromStdString(dotted_key(path)) << "=" << number
                                      << "is below" << min << "- using" << fallback;
        return fallback;
    }
    if (number > max) {
        qCWarning(lcConfig).noquote() << QString::fromStdString(dotted_key(path)) << "=" << number
                                      << "is above" << max << "- using" << max;
        return max;
    }
    return number;
}

int config_batch_size(const AppConfig& config) {
    // Unlike the other look-ups, this one throws when the value is no number at all, so a batch
    // does not start on a guessed size. A fractional number such as 2.5 is still a number: it
    // passes this test and then becomes 1 with a warning, as do 0 and negative values. A missing
    // key gives 1 silently.
    if (const AppConfig* value = config_find(config, {"processing", "batch_size"});
        value && !is_number(*value))
        throw Error("Invalid configuration file " + file_of(*value, config) +
                    ": processing.batch_size must be an integer");
    return static_cast<int>(
        config_int_in_range(config, {"processing", "batch_size"}, 1, 1, kMaxBatchSize));
}

// The caller supplies the value for a missing, unreadable or too small setting. Being an int
// already, it passes through the cast unchanged.
int config_timeout_seconds(const AppConfig& config, int fallback) {
    return static_cast<int>(
        config_int_in_range(config, {"llm", "timeout_seconds"}, fallback, 1, kMaxTimeoutSeconds));
}

// A length below kMinFilenameLength gives 255 and not that minimum, following the rule of
// config_int_in_range().
int config_max_filename_length(const AppConfig& config) {
    return static_cast<int>(config_int_in_range(config, {"naming", "max_filename_length"}, 255,
                                                kMinFilenameLength, kMaxFilenameLength));
}

QString config_output_dir(const AppConfig& config) {
    const std::string dir = config_string(config, {"ui", "output_dir"}, {});
    // An empty text is treated like a missing key. The default passes through expand_user() as
    // well, so both cases are returned in the same form.
    return expand_user(q(dir.empty() ? std::string(kDefaultOutputDir) : dir));
}

// No result means that no folder is set, whether the key is missing, empty or no text. The caller
// decides what to use in that case.
std::optional<QString> config_organize_base_dir(const AppConfig& config) {
    const std::string dir = config_string(config, {"processing", "organize_base_dir"}, {});
    if (dir.empty())
        return std::nullopt;
    return expand_user(q(dir));
}

// ---- ConfigManager ----

namespace {

// Validation before every write; adds [advanced] and [tally] to the caller's document.
void validate(AppConfig& config) {
    for (const char* section : {"ui", "processing", "llm", "storage", "naming"}) {
        if (!config.is_table() || !config.contains(section))
            throw Error(std::string("Missing required config section: ") + section);
    }
    Table& root = config.as_table();
    // An existing section is left as it is, even with keys missing, because the readers bring a
    // fallback for each key. The change is made in the caller's document, so what the caller holds
    // afterwards matches what is written.
    if (!root.count("advanced"))
        root.emplace("advanced", advanced_defaults());
    if (!root.count("tally"))
        root.emplace("tally", tally_defaults());

    std::string provider;
    // A provider of another type is formatted as TOML so that the error can show it; a number 5 is
    // reported as "5". With no provider the text stays empty and is refused in the same way.
    if (const AppConfig* value = find_dotted(config, "llm.provider"))
        provider = value->is_string() ? value->as_string().str : toml::format(*value);
    if (provider != "gemini" && provider != "enterprise")
        throw Error("Invalid LLM provider: " + provider +
                    ". Must be one of: ['gemini', 'enterprise']");

    if (const AppConfig* value = find_dotted(config, "ui.input_dir"); value && value->is_string()) {
        const QString input_dir = q(value->as_string().str);
        // An empty input folder is allowed and means that none is set; clear_missing_input_dir()
        // relies on this.
        if (!input_dir.isEmpty()) {
            const QString expanded = expand_user(input_dir);
            if (!QFileInfo(expanded).isDir())
                throw Error("Input directory does not exist: " + expanded.toStdString());
        }
    }

    // Other values of another type cost only their own key when read; this one ends every
    // batch (config_batch_size).
    if (const AppConfig* value = find_dotted(config, "processing.batch_size");
        value && !is_number(*value))
        throw Error("Invalid configuration: processing.batch_size must be an integer");
}

// Old values of [llm]; true when the document changed.
bool migrate_llm(AppConfig& config) {
    if (!config.is_table())
        return false;
    Table& root = config.as_table();
    auto llm_it = root.find("llm");
    if (llm_it == root.end() || !llm_it->second.is_table())
        return false;
    AppConfig& llm = llm_it.value();
    bool changed = false;
    // Both old values are copied before anything is changed, as set_text() would alter the texts
    // they come from.
    const std::string provider = config_string(config, {"llm", "provider"}, "");
    const std::string mode = config_string(config, {"llm", "processing_mode"}, "");
    // Either sign is enough, so a document with the mode "local" is moved to gemini and cloud
    // whatever its provider was. The new values do not match this test, so the next read finds
    // nothing to replace and does not write the file again.
    if (provider == "ollama" || mode == "local") {
        set_text(llm, "provider", "gemini");
        set_text(llm, "processing_mode", "cloud");
        changed = true;
    }
    if (erase_key(llm, "model"))
        changed = true;
    return changed;
}

// The validation rejects an input folder that does not exist. At the first start that
// would stop the program for good (on a machine without ~/Downloads, or with an old
// config naming a folder since removed), so the first file starts without it.
void clear_missing_input_dir(AppConfig& config, const char* what) {
    const AppConfig* value = find_dotted(config, "ui.input_dir");
    if (!value || !value->is_string())
        return;
    const QString input_dir = q(value->as_string().str);
    if (input_dir.isEmpty() || QFileInfo(expand_user(input_dir)).isDir())
        return;
    qCInfo(lcConfig).noquote() << QStringLiteral("%1 %2 does not exist; leaving ui.input_dir empty")
                                      .arg(QString::fromUtf8(what), expand_user(input_dir));
    // The value was found under ui, so that section exists and is a table, and child_table()
    // merely returns it.
    set_text(child_table(config, "ui"), "input_dir", "");
}

} // namespace

ConfigManager::ConfigManager(std::optional<QString> config_path)
    : config_path_(config_path ? *config_path : app_data_dir() + QStringLiteral("/config.toml")) {
    // The order matters: the folder must exist before a file can be written into it, and the
    // config file comes before the document types. A failure in the first two steps leaves the
    // constructor as an exception, while seed_document_types() logs its own. A config file that is
    // already there is not touched here.
    const QString dir = config_dir();
    if (!QDir().mkpath(dir))
        throw Error("Could not create the configuration folder " + dir.toStdString());
    if (!QFileInfo::exists(config_path_))
        create_initial_file();
    seed_document_types();
}

QString ConfigManager::config_dir() const {
    // A relative config path is resolved against the working directory, so the folder is absolute
    // in either case.
    return QFileInfo(config_path_).absolutePath();
}

// Starts from the defaults, takes over the folders of an old config.json if one lies beside the
// new file, and writes the result once. Each error in the old file is thrown before that write, so
// config.toml does not come into being half migrated and the next start tries the migration again.
void ConfigManager::create_initial_file() const {
    AppConfig config = defaults();
    clear_missing_input_dir(config, "Default input folder");

    const QString legacy_path = config_dir() + QStringLiteral("/config.json");
    if (!QFileInfo::exists(legacy_path)) {
        write(config);
        qCInfo(lcConfig).noquote()
            << QStringLiteral("Created default config at %1").arg(config_path_);
        return;
    }

    qCInfo(lcConfig).noquote()
        << QStringLiteral("Detected v1.0 config at %1, migrating...").arg(legacy_path);
    QFile file(legacy_path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error("Could not read " + legacy_path.toStdString() + ": " +
                    file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    nlohmann::json legacy;
    try {
        // The range is given by two pointers, so the parser relies on the array's length and not
        // on a closing zero byte.
        legacy = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception& e) {
        throw Error("Invalid configuration file " + legacy_path.toStdString() + ": " + e.what());
    }
    if (!legacy.is_object())
        throw Error("Invalid configuration file " + legacy_path.toStdString() +
                    ": the document must be a JSON object");
    // These are the two settings taken over; everything else in the new file comes from the
    // defaults. A null counts as missing and keeps the default, while an empty text replaces it.
    for (const char* key : {"input_dir", "output_dir"}) {
        const auto it = legacy.find(key);
        if (it == legacy.end() || it->is_null())
            continue;
        if (!it->is_string())
            throw Error("Invalid configuration file " + legacy_path.toStdString() + ": " + key +
                        " must be a text");
        set_text(child_table(config, "ui"), key, it->get<std::string>());
    }
    // Needed a second time because the old file may have brought in a folder of its own after the
    // first check. Without it, write() would refuse the document.
    clear_missing_input_dir(config, "Input folder of the old config");
    write(config);
    qCInfo(lcConfig).noquote()
        << QStringLiteral("Migration complete! Config saved to %1").arg(config_path_);
    qCInfo(lcConfig).noquote()
        << QStringLiteral("Old v1.0 config preserved at %1").arg(legacy_path);
}

// Copies the bundled file once and leaves an existing one alone, so the user's edits survive each
// start. Standard exceptions end in the log, because the program can start without this file.
void ConfigManager::seed_document_types() const {
    try {
        const QString target = config_dir() + QStringLiteral("/document_types.toml");
        if (QFileInfo::exists(target))
            return;
        const QString source =
            get_resource_path(QStringLiteral("defaults/document_types.default.toml"));
        if (!QFileInfo::exists(source)) {
            qCWarning(lcConfig).noquote()
                << QStringLiteral("Default document types not found at %1").arg(source);
            return;
        }
        copy_with_times(source, target);
        qCInfo(lcConfig).noquote() << QStringLiteral("Initialized %1 from bundle").arg(target);
    } catch (const std::exception& e) {
        log_error_with_trace(
            QStringLiteral("Failed to initialize document types: %1").arg(q(e.what())), e);
    }
}

// Parses without migrating or writing; read() builds on it. A missing file gives the defaults and
// is not created here.
AppConfig ConfigManager::_read() const {
    if (!QFileInfo::exists(config_path_))
        return defaults();
    AppConfig config;
    try {
        config = parse_toml_file(config_path_);
    } catch (const InvalidData& e) {
        const std::string path = config_path_.toStdString();
        std::string what = e.what();
        // rfind() with position 0 tests whether the text starts with the path. "/a/config.toml:
        // bad value" is cut to "bad value", the 2 standing for the colon and the blank, so the
        // path does not appear twice in the new message.
        if (what.rfind(path + ": ", 0) == 0) // the check's messages name the file first
            what.erase(0, path.size() + 2);
        throw Error("Invalid configuration file " + path + ": " + what);
    }
    // Types are checked where each key is read: a hand-edited value costs only that key.
    return config;
}

// Reading can write: if migrate_llm() changed something, the new document is saved at once, and
// that save runs the full validation and may throw its errors. In that case the returned document
// also holds any section that validate() added.
AppConfig ConfigManager::read() const {
    if (!QFileInfo::exists(config_path_))
        return defaults();
    AppConfig config = _read();
    if (migrate_llm(config))
        write(config);
    return config;
}

void ConfigManager::write(AppConfig& config) const {
    qCDebug(lcConfig).noquote() << QStringLiteral("Writing config to %1").arg(config_path_);
    // The lock is held through validation and writing and is released on an exception too.
    // Validation errors reach the caller with their own text, while errors from the writing step
    // are wrapped below. A document that fails validation does not reach the file.
    const std::lock_guard lock(write_mutex());
    validate(config);
    try {
        write_toml_file(config_path_, config);
    } catch (const std::exception& e) {
        throw Error(std::string("Failed to write config: ") + e.what());
    }
}

AppConfig ConfigManager::defaults() {
    return defaults_from(get_resource_path(QStringLiteral("defaults/config.default.toml")));
}

// Always returns a usable document: a missing, unreadable or wrongly typed file leads to the
// built-in values and a log entry. Taking the path as a parameter keeps the choice of file apart
// from this handling.
AppConfig ConfigManager::defaults_from(const QString& default_path) {
    if (!QFileInfo::exists(default_path)) {
        qCWarning(lcConfig).noquote()
            << QStringLiteral("Default config file not found at %1").arg(default_path);
        return built_in_defaults();
    }
    try {
        AppConfig config = parse_toml_file(default_path);
        // One wrong type discards the whole bundled file, unlike in a user's file, where it costs
        // a single key. The error thrown here is caught just below and logged like a parse error,
        // for instance as "ui.theme must be a text".
        if (const auto problem = type_problem(config))
            throw Error(*problem);
        return config;
    } catch (const std::exception& e) {
        log_error_with_trace(QStringLiteral("Failed to load default config: %1").arg(q(e.what())),
                             e);
        return built_in_defaults();
    }
}

// The last resort, which needs no file. It has to hold the sections and the provider that
// validate() demands, otherwise the first start could not write a config. It has no [advanced]
// section, which is added at the first write; until then, readers of those keys get their own
// fallbacks.
AppConfig ConfigManager::built_in_defaults() {
    return table({
        {"version", "3.0"},
        {"ui",
         table({
             {"input_dir", "~/Downloads/"},
             {"output_dir", "~/Scrivara/"},
             {"theme", "system"},
             {"window", table({{"width", 900}, {"height", 700}, {"remember_position", true}})},
         })},
        {"processing", table({
                           {"auto_rename", true},
                           {"auto_organize", false},
                           {"organize_base_dir", "~/Scrivara"},
                           {"skip_hidden_files", true},
                           {"batch_size", 10},
                           {"max_retries", 3},
                           {"retry_delay_seconds", 2},
                       })},
        {"llm", table({
                    {"provider", "gemini"},
                    {"processing_mode", "cloud"},
                    {"timeout_seconds", 30},
                    {"processing_modes",
                     table({{"cloud", table({{"backend_url", "https://api.scrivara.app"},
                                             {"use_backend", true}})}})},
                })},
        {"storage", table({
                        {"mode", "sqlite"},
                        {"json_backup", false},
                        {"database_path", "~/.scrivara/Scrivara.db"},
                        {"cleanup_old_json", false},
                    })},
        {"naming", table({
                       {"use_templates", true},
                       {"templates_file", "~/.scrivara/document_types.toml"},
                       {"max_filename_length", 255},
                       {"fallback_to_default", true},
                       {"max_field_length", 50},
                       {"sanitize_special_chars", true},
                       {"replace_spaces_with", "_"},
                       {"handle_duplicates", "append_counter"},
                   })},
        {"tally", tally_defaults()},
    });
}

} // namespace scrivara

/*
 * Takes a document from its path to a renamed or copied file with a database record, singly or for
 * a whole folder. A file passes a destination probe and a quota check, is analysed by the
 * provider, then named, placed and recorded; a record that fails causes the placement to be
 * undone. When records are deferred, their outcome is collected later by finish_record, or by the
 * destructor for those still waiting. The provider, the parsed configuration and the catalogue
 * text are kept between files, and separate locks guard the provider, the placements, the waiting
 * records and the folder probes.
 */
#include "core/processing_orchestrator.h"

#include "api/backend_client.h"
#include "core/document_catalog.h"
#include "core/storage_manager.h"
#include "llm/base_provider.h"
#include "llm/provider_factory.h"
#include "utils/errors.h"
#include "utils/file_filters.h"
#include "utils/file_ops.h"
#include "utils/filename_builder.h"
#include "utils/paths.h"
#include "utils/supported_extensions.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace scrivara {

Q_LOGGING_CATEGORY(lcOrchestrator, "scrivara.core.processing_orchestrator")

namespace {

// Bounds the retries in place_file when other processes keep taking the chosen names.
constexpr int kMaxPlacementAttempts = 1000;
// A larger file still works, but it is parsed anew for each document because KeptWhileUnchanged
// gets no bytes to compare.
constexpr qint64 kMaxCachedFileBytes = 4 * 1024 * 1024;

// The whole content of a regular file up to a few megabytes; none otherwise.
std::optional<QByteArray> read_small_file(const QString& path) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly) ||
        file.size() > kMaxCachedFileBytes)
        return std::nullopt;
    QByteArray bytes = file.readAll();
    // readAll has no error result of its own, so a read broken off halfway would otherwise pass
    // for the whole content.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// Whether a new entry can be made in an existing folder, tried as the move or copy would
// make one (so read-only mounts and permissions count as they do for the real step, for any
// user): a hidden file created without replacing anything and removed at once. The reason
// when it cannot.
std::optional<std::string> cannot_create_in(const QString& folder) {
    // Process id and counter together keep probes of parallel threads and processes apart, for
    // example .scrivara-probe-4711-0.part and then .scrivara-probe-4711-1.part.
    static std::atomic<unsigned> counter{0};
    const QString probe = QDir(folder).filePath(QStringLiteral(".scrivara-probe-%1-%2.part")
                                                    .arg(QCoreApplication::applicationPid())
                                                    .arg(counter.fetch_add(1)));
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (file.error() != QFileDevice::NoError && QFileInfo::exists(probe))
            return std::nullopt; // a left-over name: the folder takes new entries
        return file.errorString().toStdString();
    }
    file.close();
    file.remove();
    return std::nullopt;
}

} // namespace

// The parameters are moved into the members, so the checks in the body must look at the members.
// The configuration is read once with the result dropped, which makes an unusable file fail here
// and not at the first document. The filename builder gets a raw pointer, and config_manager_
// keeps that object alive. A null backend client is accepted and means that no quota is checked.
ProcessingOrchestrator::ProcessingOrchestrator(std::shared_ptr<ConfigManager> config_manager,
                                               std::shared_ptr<StorageManager> storage_manager,
                                               LogCallback log_callback,
                                               ProgressCallback progress_callback,
                                               std::shared_ptr<BackendClient> backend_client)
    : config_manager_(std::move(config_manager)), storage_manager_(std::move(storage_manager)),
      log_callback_(std::move(log_callback)), progress_callback_(std::move(progress_callback)),
      backend_client_(std::move(backend_client)) {
    if (!config_manager_)
        throw InvalidArgument("ProcessingOrchestrator requires a configuration manager");
    if (!storage_manager_)
        throw InvalidArgument("ProcessingOrchestrator requires a document database");
    (void)config_manager_->read();
    filename_builder_ = std::make_unique<FilenameBuilder>(config_manager_.get());
}

// Waits for the records nobody collected, so destruction can block. Undoing a placement logs, so
// whatever log_callback_ refers to must still exist at this point. The members are alive until the
// body ends.
ProcessingOrchestrator::~ProcessingOrchestrator() {
    try {
        finish_deferred_records();
    } catch (...) {
        // Each file's outcome has been logged; nothing may escape a destructor.
    }
}

void ProcessingOrchestrator::_log(const std::string& line) const {
    if (log_callback_)
        log_callback_(line);
}

// handed_path is what the caller knows the file by and is returned in the result unchanged. When
// it is a working copy, original names the user's own file, which is the one recorded and, without
// auto_organize, the one renamed. Lack of credits, a missing file and an unsupported type return a
// plain result with no database record; a destination problem or an exception from the analysis
// goes through fail_file, which records it when auto_rename is set.
ProcessingResult ProcessingOrchestrator::process_single_file(
    const QString& handed_path, const QString& output_dir, bool auto_rename, bool auto_organize,
    const std::optional<QString>& organize_base_dir, const std::optional<QString>& original) {
    // One path, as the kernel sees it, for reading, uploading, placing and recording.
    const QString file_path = resolve_folder_part(handed_path);
    const QString owner_path = original ? resolve_folder_part(*original) : file_path;
    QElapsedTimer timer;
    timer.start();
    auto elapsed = [&timer] { return static_cast<double>(timer.nsecsElapsed()) / 1e9; };

    ProcessingResult result;
    result.file_path = handed_path;

    // Before anything is sent for it: a file that cannot be moved or copied afterwards would
    // have its analysis paid for and fail all the same.
    if (auto_rename && native_exists(file_path) && FileFilter::is_supported_extension(file_path)) {
        // A protected file is renamed as its original, in the original's folder.
        if (const std::optional<std::string> problem =
                destination_problem(auto_organize ? file_path : owner_path, output_dir,
                                    auto_organize, organize_base_dir))
            return fail_file(handed_path, owner_path, *problem, elapsed(), auto_rename);
    }

    // Only a clear answer of no credits stops the file. A check that throws is logged and the
    // analysis goes ahead, so an unreachable quota service does not block work.
    if (backend_client_) {
        _log("Checking quota...");
        try {
            const QuotaStatus quota = backend_client_->check_quota();
            const std::string warning = quota.warning.value_or(std::string());
            if (!quota.has_credits) {
                _log("⚠️  Quota exceeded: " +
                     (warning.empty() ? "No credits remaining" : warning));
                result.error = "Quota exceeded - purchase more credits";
                result.processing_time = elapsed();
                return result;
            }
            if (!warning.empty())
                _log("⚠️  " + warning);
        } catch (const std::exception& e) {
            _log(std::string("Warning: Quota check failed - ") + e.what() +
                 " (continuing in offline mode)");
        }
    }

    const QFileInfo info(file_path);
    // Both tests must miss the file before it counts as absent. A missing file was also left out
    // of the destination probe above, so it gets this message and not one about a folder.
    if (!info.exists() && !native_exists(file_path)) {
        result.error = "File not found";
        result.processing_time = elapsed();
        return result;
    }
    if (!FileFilter::is_supported_extension(file_path)) {
        result.error = "Unsupported file type: " + file_suffix(file_path).toStdString();
        result.processing_time = elapsed();
        return result;
    }

    // From here on an exception becomes a failed result, so one document cannot end a batch. The
    // provider and the catalogue come first: if either is unusable, nothing has been sent yet.
    try {
        // One read of the configuration serves the provider and the catalogue.
        const AppConfig config = read_config();
        const std::shared_ptr<BaseLLMProvider> provider = _get_or_create_provider(config);
        const std::string catalog = _load_document_types(config);

        _log("  Analyzing " + info.fileName().toStdString() + "...");
        const LLMResponse response = provider->analyze_document(file_path, catalog);

        std::string provider_name, model;
        {
            // Copied under the lock because another thread may be replacing the provider while
            // this one was waiting for its answer.
            const std::lock_guard lock(provider_mutex_);
            provider_name = provider_name_;
            model = provider_model_;
        }
        result = apply_analysis(file_path, response, output_dir, auto_rename, auto_organize,
                                organize_base_dir, QString::fromStdString(provider_name),
                                QString::fromStdString(model.empty() ? response.provider : model),
                                original);
        // apply_analysis was given the resolved path and put that in the result, so the caller's
        // own path is restored.
        result.file_path = handed_path;
        // This is the time for the whole file, while the database record carries
        // response.processing_time.
        result.processing_time = elapsed();
        return result;
    } catch (const std::exception& e) {
        return fail_file(handed_path, owner_path, e.what(), elapsed(), auto_rename);
    }
}

// Logs the failure, stores a "failed" record when auto_rename is set, and builds the result. A
// preview run leaves the database untouched. file_path is the path recorded, handed_path the one
// reported back.
ProcessingResult ProcessingOrchestrator::fail_file(const QString& handed_path,
                                                   const QString& file_path,
                                                   const std::string& message, double elapsed,
                                                   bool auto_rename) {
    qCCritical(lcOrchestrator).noquote() << QStringLiteral("Failed to process file %1: %2")
                                                .arg(file_path, QString::fromStdString(message));
    if (auto_rename) {
        std::string provider_name, model;
        {
            const std::lock_guard lock(provider_mutex_);
            // Before any provider has been created there is no name yet, so the default of
            // llm.provider is recorded.
            provider_name = provider_name_.empty() ? "gemini" : provider_name_;
            model = provider_model_;
        }
        try {
            storage_manager_->save_document(
                file_path, QStringLiteral("Unknown"), Json::object(),
                QString::fromStdString(provider_name), QString::fromStdString(model), elapsed,
                std::nullopt, 0.0, QStringLiteral("failed"), QString::fromStdString(message));
        } catch (const std::exception&) {
            // The failure itself is what the caller reports.
        }
    }
    ProcessingResult result;
    result.file_path = handed_path;
    result.success = false;
    // Only the result gets the substitute text; the record keeps the empty message.
    result.error = message.empty() ? "Unknown error after retries" : message;
    result.processing_time = elapsed;
    return result;
}

// Settles a deferred record: success returns the result as it was, failure undoes the placement
// and returns a failed result in its place. A result without a ticket passes straight through, so
// calling this again on the returned value does nothing.
ProcessingResult ProcessingOrchestrator::finish_record(ProcessingResult result) {
    if (!result.pending_record)
        return result;
    const std::shared_ptr<PendingDocumentRecord> pending = std::move(result.pending_record);
    // Claimed before the wait, so that finish_deferred_records cannot undo the same placement as
    // well. None is found when the file already lay where it belonged, and then there is nothing
    // to undo.
    const std::optional<Placement> placement = take_deferred_placement(pending);
    try {
        (void)storage_manager_->wait_for_record(pending);
        return result;
    } catch (const std::exception& e) {
        const std::string message = placement ? undo_placement(*placement, e.what()) : e.what();
        // The last argument can be fixed at true because tickets are created only when auto_rename
        // is set.
        return fail_file(result.file_path, resolve_folder_part(result.file_path), message,
                         result.processing_time, true);
    }
}

// Hands the placement for a ticket to exactly one caller by removing it under the lock. Tickets
// are matched by pointer identity, not by content.
std::optional<ProcessingOrchestrator::Placement> ProcessingOrchestrator::take_deferred_placement(
    const std::shared_ptr<PendingDocumentRecord>& ticket) {
    const std::lock_guard lock(deferred_mutex_);
    const auto it = std::find_if(deferred_placements_.begin(), deferred_placements_.end(),
                                 [&](const auto& entry) { return entry.first == ticket; });
    if (it == deferred_placements_.end())
        return std::nullopt;
    // Copied out first, since erase invalidates the iterator.
    Placement placement = it->second;
    deferred_placements_.erase(it);
    return placement;
}

// Takes entries one at a time and waits with the lock released, so that other threads can add or
// claim placements during a slow database write. There is no caller left to receive these
// failures, so they go only to the log and the database.
void ProcessingOrchestrator::finish_deferred_records() {
    for (;;) {
        std::pair<std::shared_ptr<PendingDocumentRecord>, Placement> entry;
        {
            const std::lock_guard lock(deferred_mutex_);
            if (deferred_placements_.empty())
                return;
            entry = std::move(deferred_placements_.front());
            deferred_placements_.erase(deferred_placements_.begin());
        }
        const auto& [ticket, placement] = entry;
        try {
            (void)storage_manager_->wait_for_record(ticket);
        } catch (const std::exception& e) {
            (void)fail_file(placement.source, placement.source, undo_placement(placement, e.what()),
                            0.0, true);
        }
    }
}

// Returns the message to report and does not throw when the removal or move fails: the record
// error alone if the file is back, otherwise with the place where it was left, as in "disk full;
// it could not be moved back to /in/a.pdf and stays at /in/Invoice.pdf: ...". Folders created for
// the placement remain.
std::string ProcessingOrchestrator::undo_placement(const Placement& placement,
                                                   const std::string& record_error) {
    // Shares the lock with place_file, so a file is not moved back between another thread's name
    // test and its move.
    const std::lock_guard lock(placement_mutex_);
    const std::string placed = placement.placed.toStdString();
    const std::string source = placement.source.toStdString();
    try {
        if (placement.copy) {
            // The original never moved: only the copy made for this file goes.
            QFile copy(placement.placed);
            if (!copy.remove())
                throw Error(copy.errorString().toStdString());
            _log("  ↩ Removed the copy " + placed);
        } else {
            // Nothing is replaced here either: if a new file has taken the old name in the
            // meantime, this throws and the placed file stays where it is.
            move_file_no_replace(placement.placed, placement.source);
            _log("  ↩ Moved back to: " + QFileInfo(placement.source).fileName().toStdString());
        }
        return record_error;
    } catch (const std::exception& e) {
        return record_error +
               (placement.copy ? "; the copy " + placed + " could not be removed: "
                               : "; it could not be moved back to " + source + " and stays at " +
                                     placed + ": ") +
               e.what();
    }
}

// Builds the name and target from the model's answer, then either places and records the file or,
// without auto_rename, only works out where it would go. Errors are thrown, and
// process_single_file turns them into a failed result.
ProcessingResult ProcessingOrchestrator::apply_analysis(
    const QString& handed_path, const LLMResponse& response, const QString& output_dir,
    bool auto_rename, bool auto_organize, const std::optional<QString>& organize_base_dir,
    const QString& provider, const QString& model, const std::optional<QString>& original) {
    const QString file_path = resolve_folder_part(handed_path);
    // The user's own file: named after, recorded, and the one renamed in its folder.
    const QString owner_path = original ? resolve_folder_part(*original) : file_path;
    // A working copy goes into the tree in place of its protected original.
    const QString placed_path = auto_organize ? file_path : owner_path;
    const QFileInfo info(owner_path);
    const QString suffix = file_suffix(owner_path);
    QString new_filename =
        filename_builder_->build_filename(QString::fromStdString(response.document_type),
                                          response.matched_fields, info.fileName(), suffix);
    // A name that already ends in the suffix is left alone, so the suffix is not doubled.
    if (!new_filename.endsWith(suffix))
        new_filename += suffix;

    // In the organised case output_dir is only the fallback root, used when organize_base_dir has
    // no value.
    const QString target_dir = auto_organize ? output_dir : info.absolutePath();
    QString output_path =
        _build_output_path(response.document_type, response.matched_fields, new_filename,
                           response.document_year, target_dir, auto_organize, organize_base_dir);

    std::shared_ptr<PendingDocumentRecord> pending_record;
    if (auto_rename) {
        bool placed = false;
        output_path = place_file(placed_path, output_path, auto_organize, placed);
        new_filename = QFileInfo(output_path).fileName();
        _log(std::string(auto_organize ? "  ✓ Copied to: " : "  ✓ Renamed to: ") +
             new_filename.toStdString());
        // A file placed but not recorded would be uploaded and renamed again by the next
        // batch: without its record it goes back where it was.
        std::optional<Placement> placement;
        // Remembered only when something was really moved or copied. If the source already was the
        // target, undoing a "copy" would delete the user's own file.
        if (placed)
            placement = Placement{placed_path, output_path, auto_organize};
        try {
            pending_record = storage_manager_->queue_document(
                owner_path, QString::fromStdString(response.document_type), response.matched_fields,
                provider, model, response.processing_time, output_path, response.confidence,
                QStringLiteral("success"), std::nullopt, response.is_predefined_type,
                QString::fromStdString(response.document_year),
                QString::fromStdString(response.document_summary));
            // Without deferral the ticket is settled here and cleared, so the caller sees no
            // pending record. With deferral the placement is stored before the result is returned,
            // which lets finish_record find it by the ticket.
            if (!deferred_records_) {
                (void)storage_manager_->wait_for_record(pending_record);
                pending_record.reset();
            } else if (placement) {
                const std::lock_guard lock(deferred_mutex_);
                deferred_placements_.emplace_back(pending_record, *placement);
            }
        } catch (const std::exception& e) {
            // Covers a record that cannot be queued as well as one that fails while being waited
            // for; the text tells whether the file went back.
            throw Error(placement ? undo_placement(*placement, e.what()) : e.what());
        }
    } else {
        // The preview tests for clashes but reserves nothing, so a later real run may end up with
        // a different counter.
        output_path = resolve_clash(placed_path, output_path);
        new_filename = QFileInfo(output_path).fileName();
    }

    ProcessingResult result;
    result.file_path = handed_path;
    result.success = true;
    result.document_type = response.document_type;
    // A null value becomes an empty object, so readers of the result can treat the fields as an
    // object.
    result.extracted_fields =
        response.matched_fields.is_null() ? Json::object() : response.matched_fields;
    result.new_filename = new_filename;
    // Left unset in a preview, where no file exists at that path yet.
    if (auto_rename)
        result.new_path = output_path;
    result.pending_record = std::move(pending_record);
    return result;
}

// Remembers successful probes briefly, so that a batch into one folder does not create a probe
// file for each document. Refusals are not kept: a folder whose permissions are corrected is
// accepted at the next try. The probe runs outside the lock, so two threads may test the same
// folder at once, which does no harm.
std::optional<std::string>
ProcessingOrchestrator::cannot_create_in_folder(const QString& folder) const {
    constexpr std::chrono::seconds kTrusted(1);
    // A steady clock, so that setting the system time cannot stretch or cut the second.
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(writable_mutex_);
        const auto it = writable_folders_.constFind(folder);
        if (it != writable_folders_.constEnd() && now - *it < kTrusted)
            return std::nullopt;
    }
    std::optional<std::string> reason = cannot_create_in(folder);
    const std::lock_guard lock(writable_mutex_);
    if (reason) {
        writable_folders_.remove(folder);
    } else {
        // Limits the memory used over a long run: once 1025 folders are held, the next success
        // empties the table before it is added.
        if (writable_folders_.size() > 1024)
            writable_folders_.clear();
        writable_folders_.insert(folder, now);
    }
    return reason;
}

// Returns the message to report, or nothing when the destination takes new entries. No folder of
// the destination is created here.
std::optional<std::string>
ProcessingOrchestrator::destination_problem(const QString& file_path, const QString& output_dir,
                                            bool auto_organize,
                                            const std::optional<QString>& organize_base_dir) const {
    if (!auto_organize) {
        // Renamed in place: the file's own folder takes the new name.
        const QString folder = QFileInfo(resolve_folder_part(file_path)).absolutePath();
        if (const std::optional<std::string> reason = cannot_create_in_folder(folder))
            return "Cannot move to " + folder.toStdString() + ": " + *reason;
        return std::nullopt;
    }
    // Copied under the organise root, into type and year folders made as needed: the nearest
    // folder that exists must take them.
    const QString base =
        QDir::cleanPath(QDir(organize_base_dir.value_or(output_dir)).absolutePath());
    QString existing = base;
    // With /data/out/sorted wanted and only /data present, the walk ends at /data. A dangling link
    // also stops it: exists() follows the link and says no, yet the name is taken and mkpath could
    // not create a folder there.
    while (!QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink()) {
        const QString parent = QFileInfo(existing).absolutePath();
        // The root is its own parent, so this ends the walk when nothing on the path exists.
        if (parent == existing)
            break;
        existing = parent;
    }
    // Catches a plain file or a dangling link in the middle of the path, and names it beside the
    // folder that was wanted.
    if (!QFileInfo(existing).isDir())
        return "Cannot create folder: " + base.toStdString() + ": " + existing.toStdString() +
               " is not a folder";
    if (const std::optional<std::string> reason = cannot_create_in_folder(existing))
        return "Cannot create folder: " + base.toStdString() + ": " + *reason;
    return std::nullopt;
}

// Translates the configuration into provider settings by mode. Cloud needs the backend client,
// enterprise needs a key from the environment, and any other mode gets the timeout alone. It
// throws when a requirement is not met, before a provider is created.
ProviderConfig
ProcessingOrchestrator::_build_provider_config(const std::string& provider_name,
                                               const AppConfig& config,
                                               const std::string& processing_mode) const {
    (void)provider_name;
    ProviderConfig settings;
    settings.values["timeout"] = config_timeout_seconds(config, 30);
    if (processing_mode == "cloud") {
        if (!backend_client_)
            throw Error(
                "Cloud mode requires a backend client. Please configure your Scrivara API key.");
        settings.has_backend_client = true;
        settings.backend_client = backend_client_;
    } else if (processing_mode == "enterprise") {
        // The configuration holds the name of the environment variable; the key itself is read
        // from the environment.
        const std::string env_name = config_string(
            config, {"llm", "processing_modes", "enterprise", "api_key_env"}, "ENTERPRISE_API_KEY");
        const char* key = std::getenv(env_name.c_str());
        // A variable that is set but empty counts as missing.
        if (!key || !*key)
            throw Error(env_name + " not found in environment. Please set " + env_name +
                        " for enterprise mode.");
        settings.values["api_key"] = std::string(key);
        settings.values["model"] =
            config_string(config, {"llm", "processing_modes", "enterprise", "model"}, "");
        // An absent endpoint is passed as null, which the provider can tell apart from an empty
        // text.
        if (config_find(config, {"llm", "processing_modes", "enterprise", "endpoint"}))
            settings.values["endpoint"] =
                config_string(config, {"llm", "processing_modes", "enterprise", "endpoint"}, "");
        else
            settings.values["endpoint"] = nullptr;
        settings.values["auth_type"] = config_string(
            config, {"llm", "processing_modes", "enterprise", "auth_type"}, "api_key");
        Json headers = Json::object();
        // Headers are stricter than the settings around them: a wrong type throws and names the
        // header, where config_string would log a warning and use its fallback.
        if (const AppConfig* table =
                config_find(config, {"llm", "processing_modes", "enterprise", "custom_headers"})) {
            if (!table->is_table())
                throw Error("llm.processing_modes.enterprise.custom_headers must be a table");
            for (const auto& [name, value] : table->as_table()) {
                if (!value.is_string())
                    throw Error("llm.processing_modes.enterprise.custom_headers." + name +
                                " must be a text");
                headers[name] = value.as_string().str;
            }
        }
        settings.values["custom_headers"] = headers;
        settings.has_backend_client = true;
        settings.backend_client = backend_client_;
    }
    return settings;
}

std::shared_ptr<BaseLLMProvider> ProcessingOrchestrator::_get_or_create_provider() {
    return _get_or_create_provider(read_config());
}

// Returns the kept provider while the configured name equals the one it reported, and otherwise
// builds a new one. The mode and the other settings are used for building, not for that
// comparison.
std::shared_ptr<BaseLLMProvider>
ProcessingOrchestrator::_get_or_create_provider(const AppConfig& config) {
    const std::string name = config_string(config, {"llm", "provider"}, "gemini");
    const std::string mode = config_string(config, {"llm", "processing_mode"}, "cloud");

    // Held through creation, so threads that start together share one provider and do not each
    // build their own.
    const std::lock_guard lock(provider_mutex_);
    if (provider_ && provider_name_ == name)
        return provider_;

    const ProviderConfig settings = _build_provider_config(name, config, mode);
    qCDebug(lcOrchestrator).noquote()
        << QStringLiteral("Creating provider %1 (mode %2) with settings: %3")
               .arg(QString::fromStdString(name), QString::fromStdString(mode),
                    QString::fromStdString(describe_provider_config(settings)));
    std::shared_ptr<BaseLLMProvider> created;
    // The handler for InvalidArgument must stand before the general one, which would otherwise
    // catch it too and lose the list of available names.
    try {
        created = ProviderFactory::create(name, settings);
    } catch (const InvalidArgument& e) {
        std::string names;
        for (const std::string& registered : ProviderFactory::get_available_providers())
            names += (names.empty() ? "" : ", ") + registered;
        throw Error("Provider '" + name + "' not available. Available providers: " + names +
                    "\nError: " + e.what());
    } catch (const std::exception& e) {
        throw Error("Failed to create " + name + " provider: " + e.what());
    }
    // The members change only after creation has succeeded, so a failure leaves the earlier
    // provider and its name in place.
    provider_ = std::move(created);
    // The name the provider reports is what the next call compares with llm.provider, so the two
    // must agree for it to be reused.
    provider_name_ = provider_->provider_name();
    provider_model_ = provider_->model();
    qCDebug(lcOrchestrator).noquote()
        << QStringLiteral("Using provider %1").arg(QString::fromStdString(provider_->describe()));
    return provider_;
}

std::string ProcessingOrchestrator::_load_document_types() const {
    return _load_document_types(read_config());
}

// Returns the kept value while path and bytes are the same, which saves the parsing but still
// reads the file. Comparing content notices an edit that leaves size and time stamp alike. make
// runs outside the lock, so two threads may both compute a value and the later one to store it
// wins. If make throws, nothing is stored; a file that cannot be read or is too large is never
// kept.
template <class T>
template <class Make>
T ProcessingOrchestrator::KeptWhileUnchanged<T>::get(const QString& path, Make make) {
    const std::optional<QByteArray> bytes = read_small_file(path);
    if (bytes) {
        const std::lock_guard lock(mutex_);
        if (value_ && path == path_ && *bytes == bytes_)
            return *value_;
    }
    T value = make();
    // A file that changed meanwhile (a migration rewrites config.toml) is read again next time.
    if (bytes && read_small_file(path) == bytes) {
        const std::lock_guard lock(mutex_);
        path_ = path;
        bytes_ = *bytes;
        value_ = value;
    }
    return value;
}

// Each caller receives its own copy, so the kept configuration cannot be altered through it.
AppConfig ProcessingOrchestrator::read_config() const {
    // Parsing config.toml costs more than the rest of a file's own work.
    return config_.get(config_manager_->config_path(), [this] { return config_manager_->read(); });
}

// The path takes part in the comparison, so pointing naming.templates_file at another file takes
// effect with the next document. A failed load is not kept: it is tried, and its warning logged,
// again for each file.
std::string ProcessingOrchestrator::_load_document_types(const AppConfig& config) const {
    // Parsing the catalogue costs more than all the rest of a file's own work.
    return catalog_.get(document_types_path(config),
                        [&] { return load_document_types_text(config, log_callback_); });
}

std::string ProcessingOrchestrator::_format_toml_for_llm(const AppConfig& catalog) {
    return format_catalog_for_llm(catalog);
}

// Organised files go to root/type/year/name, for example /out/Invoice/2024/a.pdf, provided
// sanitising leaves the parts unchanged. The test for a slash also matters because QDir::filePath
// returns an absolute name as it is, without the folder.
QString ProcessingOrchestrator::_build_output_path(
    const std::string& document_type, const Json& extracted_fields, const QString& new_filename,
    const std::string& year, const QString& output_dir, bool auto_organize,
    const std::optional<QString>& organize_base_dir) const {
    (void)extracted_fields;
    // Names come from model answers and templates: never let one climb out of its folder.
    if (new_filename.isEmpty() || new_filename == QStringLiteral(".") ||
        new_filename == QStringLiteral("..") || new_filename.contains(QLatin1Char('/')) ||
        new_filename.contains(QChar(0)))
        throw Error("Invalid file name: " + new_filename.toStdString());
    if (!auto_organize)
        return QDir(output_dir).filePath(new_filename);

    QString path = organize_base_dir.value_or(output_dir);
    const QString type_folder = FilenameBuilder::sanitize_field(document_type);
    // A type that sanitises to nothing drops its level, while a missing year is replaced by the
    // current one, so the year level is always there.
    if (!type_folder.isEmpty())
        path = QDir(path).filePath(type_folder);
    QString year_folder = FilenameBuilder::sanitize_field(year);
    if (year_folder.isEmpty())
        year_folder = QString::number(QDate::currentDate().year());
    return QDir(QDir(path).filePath(year_folder)).filePath(new_filename);
}

// Gives back the target when it is free or is the source itself, otherwise the same folder with a
// counted name. The answer holds only for the moment of the test; place_file guards the gap before
// the move.
QString ProcessingOrchestrator::resolve_clash(const QString& source, const QString& target) const {
    const QFileInfo info(target);
    // A dangling link fails exists() but still occupies the name, so it is tested separately.
    if ((!info.exists() && !info.isSymLink()) || same_file(source, target))
        return target;
    const QString name = info.fileName();
    // Only the last dot splits the name: report.v2.pdf gives report.v2 and .pdf. A dot in first
    // place does not count, so .notes stays whole and a counter goes after it.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString suffix = dot > 0 ? name.mid(dot) : QString();
    const QString free_base =
        filename_builder_->handle_duplicate(stem, suffix, info.absolutePath());
    return QDir(info.absolutePath()).filePath(free_base + suffix);
}

// Moves the source, or copies it, to the target or the next free name, and returns the path used.
// placed tells the caller whether anything was done that may have to be undone.
QString ProcessingOrchestrator::place_file(const QString& source, const QString& target, bool copy,
                                           bool& placed) {
    // Reset first, so it is also false when the file is already in place or an exception leaves
    // early.
    placed = false;
    // The copy itself is made before the guard is taken; inside it only a rename places it.
    // The clash rule keeps the target's folder, so the staged copy lies in the right one.
    std::optional<StagedCopy> staged;
    if (copy) {
        const QString folder = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(folder))
            throw Error("Cannot create folder: " + folder.toStdString());
        staged.emplace(source, folder);
    }
    // Keeps threads of this orchestrator from picking the same free name. Other processes do not
    // know this lock; against them the placing step refuses to replace a file and the loop tries
    // again.
    const std::lock_guard lock(placement_mutex_);
    QString candidate = resolve_clash(source, target);
    for (int attempt = 0; attempt < kMaxPlacementAttempts; ++attempt) {
        if (same_file(source, candidate))
            return candidate; // already where it belongs
        const QString folder = QFileInfo(candidate).absolutePath();
        // For a plain move this is the first time the folder is ensured; for a copy it brings back
        // one removed since staging.
        if (!QDir().mkpath(folder))
            throw Error("Cannot create folder: " + folder.toStdString());
        // Runs after the clash test and before the placing, with placement_mutex_ held, exactly
        // where a competing file would cause a retry.
        if (before_placement_hook_)
            before_placement_hook_(candidate);
        // Only a taken name leads to another attempt; any other error, such as a full disk, goes
        // straight to the caller.
        try {
            if (staged)
                staged->place(candidate);
            else
                move_file_no_replace(source, candidate);
            placed = true;
            return candidate;
        } catch (const TargetExistsError&) {
            // Another process took the name between the test and the move: the counter
            // starts again from the first target's name, so X_1 taken gives X_2, not X_1_1.
            candidate = resolve_clash(source, target);
        }
    }
    throw Error("No free file name for " + target.toStdString());
}

// Handles the files one after another on the calling thread. Failures come back as results and are
// counted, so a bad document does not stop the rest. If discovery fails, the summary is returned
// before any counting.
DirectorySummary
ProcessingOrchestrator::process_directory(const QString& input_dir, const QString& output_dir,
                                          bool auto_rename, bool auto_organize,
                                          const std::optional<QString>& organize_base_dir) {
    DirectorySummary summary;
    _log("Starting directory processing: " + input_dir.toStdString());
    QStringList files;
    try {
        files = FileFilter::discover_files(input_dir, true);
        _log("Discovered " + std::to_string(files.size()) + " files");
    } catch (const std::exception& e) {
        _log(std::string("Error discovering files: ") + e.what());
        return summary;
    }

    QStringList to_process = files;
    QStringList already;
    if (config_bool(config_manager_->read(), {"processing", "force_reprocess"}, false)) {
        _log("Re-processing enabled: will process all files");
    } else {
        // The order in std::tie matters: files still to do come first, those already in the
        // database second. With force_reprocess the split is skipped and to_process stays the full
        // list.
        std::tie(to_process, already) =
            FileFilter::filter_already_processed(files, [this](const QString& path) {
                return storage_manager_->is_file_processed(path);
            });
        if (!already.isEmpty())
            _log("Skipping " + std::to_string(already.size()) + " already-processed files");
    }
    summary.skipped = static_cast<int>(already.size());
    QDir().mkpath(output_dir);

    const int total = static_cast<int>(to_process.size());
    for (int i = 0; i < total; ++i) {
        const QString& file = to_process.at(i);
        _log("Processing [" + std::to_string(i + 1) + "/" + std::to_string(total) +
             "]: " + QFileInfo(file).fileName().toStdString());
        ProcessingResult result =
            process_single_file(file, output_dir, auto_rename, auto_organize, organize_base_dir);
        if (result.success)
            ++summary.successful;
        else
            ++summary.failed;
        // Individual results are kept for a preview only; a real run reports through the counts,
        // the log and the database. The move must come after success has been read.
        if (!auto_rename)
            summary.results.push_back(std::move(result));
        // Called after each file whether it succeeded or not: with five files the calls run from
        // (1, 5) to (5, 5), and with none there is no call.
        if (progress_callback_)
            progress_callback_(i + 1, total);
    }
    // Skipped files are included: ten found and three skipped gives 7 + 3 = 10, which equals
    // successful, failed and skipped together.
    summary.total = total + summary.skipped;
    const std::string rule(50, '=');
    _log("\n" + rule);
    _log("Processing complete:");
    _log("  Successful: " + std::to_string(summary.successful));
    _log("  Failed: " + std::to_string(summary.failed));
    _log("  Skipped: " + std::to_string(summary.skipped));
    _log("  Total: " + std::to_string(summary.total));
    _log(rule);
    return summary;
}

} // namespace scrivara

#pragma once

#include "core/config_manager.h"
#include "utils/json_text.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scrivara {

class BackendClient;
class BaseLLMProvider;
struct ProviderConfig;
class FilenameBuilder;
class StorageManager;
struct LLMResponse;
struct PendingDocumentRecord;

// The outcome of one file.
struct ProcessingResult {
    QString file_path;
    bool success = false;
    std::optional<std::string> document_type;
    Json extracted_fields = Json::object(); // never null
    std::optional<QString> new_filename;
    std::optional<QString> new_path; // only when the file was renamed or copied
    std::optional<std::string> error;
    double processing_time = 0.0;
    bool skipped = false;
    bool from_cache = false;
    // With deferred records: the success record, queued but perhaps not yet on disk.
    std::shared_ptr<PendingDocumentRecord> pending_record;
};

struct DirectorySummary {
    int successful = 0;
    int failed = 0;
    int skipped = 0;
    int total = 0;
    std::vector<ProcessingResult> results; // only without auto-rename
};

// Takes one document from its path to its new name and place. Shared by every worker
// of a batch: the provider is created under a guard, and the clash test, the choice of
// a free name and the move or copy are one guarded step.
class ProcessingOrchestrator final {
public:
    using LogCallback = std::function<void(const std::string&)>;
    using ProgressCallback = std::function<void(int current, int total)>;

    ProcessingOrchestrator(std::shared_ptr<ConfigManager> config_manager,
                           std::shared_ptr<StorageManager> storage_manager,
                           LogCallback log_callback = {}, ProgressCallback progress_callback = {},
                           std::shared_ptr<BackendClient> backend_client = {});
    ~ProcessingOrchestrator();
    ProcessingOrchestrator(const ProcessingOrchestrator&) = delete;
    ProcessingOrchestrator& operator=(const ProcessingOrchestrator&) = delete;

    // With deferred records the success record of a file is queued, not awaited, so the
    // caller can go on with its next file; finish_record then waits for it. Off by default.
    void set_deferred_records(bool deferred) { deferred_records_ = deferred; }
    // Waits for the queued record of a result. A record that failed turns the result into
    // the failure process_single_file gives for any failure after the analysis, the file
    // put back first as for an immediate record; a result without a queued record comes
    // back as it is. Never throws.
    [[nodiscard]] ProcessingResult finish_record(ProcessingResult result);
    // Waits for every queued record whose result was never finished (a batch stopped early)
    // and puts back each file whose record failed. The destructor calls it too.
    void finish_deferred_records();

    // Never throws: every outcome comes back as a result.
    //
    // `original`: file_path is a decrypted working copy of this protected file. The copy is
    // what gets analysed; the name is built from the original's name, and the original is what
    // the record names. Renaming moves the original within its own folder; organising copies
    // the working copy into the tree.
    [[nodiscard]] ProcessingResult
    process_single_file(const QString& file_path, const QString& output_dir,
                        bool auto_rename = true, bool auto_organize = false,
                        const std::optional<QString>& organize_base_dir = std::nullopt,
                        const std::optional<QString>& original = std::nullopt);

    [[nodiscard]] DirectorySummary
    process_directory(const QString& input_dir, const QString& output_dir, bool auto_rename = true,
                      bool auto_organize = false,
                      const std::optional<QString>& organize_base_dir = std::nullopt);

    // Each reads the configuration itself, or takes one the caller has read.
    [[nodiscard]] std::string _load_document_types() const;
    [[nodiscard]] std::string _load_document_types(const AppConfig& config) const;
    [[nodiscard]] static std::string _format_toml_for_llm(const AppConfig& catalog);
    [[nodiscard]] std::shared_ptr<BaseLLMProvider> _get_or_create_provider();
    [[nodiscard]] std::shared_ptr<BaseLLMProvider> _get_or_create_provider(const AppConfig& config);
    [[nodiscard]] ProviderConfig _build_provider_config(const std::string& provider_name,
                                                        const AppConfig& config,
                                                        const std::string& processing_mode) const;
    [[nodiscard]] QString _build_output_path(const std::string& document_type,
                                             const Json& extracted_fields,
                                             const QString& new_filename, const std::string& year,
                                             const QString& output_dir, bool auto_organize,
                                             const std::optional<QString>& organize_base_dir) const;

    // The steps after an analysis, shared by every batch: the new name from the response,
    // the output path (the output folder when organising, else the file's own folder), the
    // clash rule and, with auto-rename, the move or copy and a "success" record naming
    // provider and model. A record that cannot be written puts the file back (a moved file
    // returns to its old name, never over another file; a copy is removed) before the
    // failure is thrown, so disk and database agree. Without auto-rename nothing is touched
    // or recorded and the result carries the proposed name. Throws on any failure;
    // processing_time is left at 0. `original` as for process_single_file.
    [[nodiscard]] ProcessingResult
    apply_analysis(const QString& file_path, const LLMResponse& response, const QString& output_dir,
                   bool auto_rename, bool auto_organize,
                   const std::optional<QString>& organize_base_dir, const QString& provider,
                   const QString& model, const std::optional<QString>& original = std::nullopt);

    // Whether a file's destination can take the move or copy that auto-rename makes after
    // the analysis (renaming: the file's own folder; organising: the organise root, or the
    // output folder, made as needed): the error the move or copy would give, none when it
    // can. Checked before anything is sent for the file.
    [[nodiscard]] std::optional<std::string>
    destination_problem(const QString& file_path, const QString& output_dir, bool auto_organize,
                        const std::optional<QString>& organize_base_dir) const;

    // Called with each target just before the move or copy onto it, inside the placement
    // guard. For tests that make a name appear between the clash test and the move.
    void set_before_placement_hook(std::function<void(const QString& target)> hook) {
        before_placement_hook_ = std::move(hook);
    }

    void _log(const std::string& line) const;

    [[nodiscard]] FilenameBuilder& filename_builder() { return *filename_builder_; }

private:
    // Finds a free name for target (the clash rule) and moves or copies source there, as
    // one step under the shared guard. A target taken meanwhile sends the clash rule back to
    // the first target, so the file gets the next counter. Returns the path used; a target
    // that is the source itself is left alone (placed stays false).
    QString place_file(const QString& source, const QString& target, bool copy, bool& placed);

    // A file moved or copied onto its new path, until its record is written.
    struct Placement {
        QString source; // where it lay
        QString placed; // where it was moved or copied
        bool copy = false;
    };
    // Puts a file whose record failed back, under the placement guard: a move is undone
    // without replacing anything, a copy removed. Returns the failure text: record_error,
    // followed by why the file could not be put back when that failed too.
    [[nodiscard]] std::string undo_placement(const Placement& placement,
                                             const std::string& record_error);
    [[nodiscard]] std::optional<Placement>
    take_deferred_placement(const std::shared_ptr<PendingDocumentRecord>& ticket);
    // The failure of a file after its checks: logged, recorded as "failed" with auto-rename.
    [[nodiscard]] ProcessingResult fail_file(const QString& handed_path, const QString& file_path,
                                             const std::string& message, double elapsed,
                                             bool auto_rename);
    // The clash rule alone: target when free (or the source itself), else the next free name.
    [[nodiscard]] QString resolve_clash(const QString& source, const QString& target) const;

    std::shared_ptr<ConfigManager> config_manager_;
    std::shared_ptr<StorageManager> storage_manager_;
    LogCallback log_callback_;
    ProgressCallback progress_callback_;
    std::shared_ptr<BackendClient> backend_client_;
    std::unique_ptr<FilenameBuilder> filename_builder_;

    std::mutex provider_mutex_;
    std::shared_ptr<BaseLLMProvider> provider_;
    std::string provider_name_;
    std::string provider_model_;

    bool deferred_records_ = false;
    std::mutex deferred_mutex_;
    // Placements whose queued record has not been finished yet, oldest first.
    std::vector<std::pair<std::shared_ptr<PendingDocumentRecord>, Placement>> deferred_placements_;

    std::mutex placement_mutex_;
    std::function<void(const QString&)> before_placement_hook_;

    // Folders that took a test file in the last second: a batch of many files in one folder
    // makes one test file a second, not one per file. A folder refused is tested every time.
    [[nodiscard]] std::optional<std::string> cannot_create_in_folder(const QString& folder) const;
    mutable std::mutex writable_mutex_;
    mutable QHash<QString, std::chrono::steady_clock::time_point> writable_folders_;

    // config.toml as ConfigManager::read gives it, kept while the file's bytes stay the same.
    [[nodiscard]] AppConfig read_config() const;

    // What was last made from a small file, kept while the file's bytes stay the same, so
    // every file still reads it and an edit counts from the next one.
    template <class T> class KeptWhileUnchanged {
    public:
        // The kept value when path still holds the same bytes, else make()'s, kept when the
        // file did not change while it was made.
        template <class Make> T get(const QString& path, Make make);

    private:
        std::mutex mutex_;
        QString path_;
        QByteArray bytes_;
        std::optional<T> value_;
    };
    mutable KeptWhileUnchanged<AppConfig> config_;
    mutable KeptWhileUnchanged<std::string> catalog_;
};

} // namespace scrivara

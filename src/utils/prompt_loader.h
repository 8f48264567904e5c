#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace scrivara {

// Reads prompt files as UTF-8 and keeps the texts of the most recently requested names.
// Safe to share between threads.
class PromptLoader final {
public:
    // Maps a file name to the path of the file.
    using Resolver = std::function<QString(const QString& filename)>;

    explicit PromptLoader(Resolver resolver, std::size_t capacity = 10);

    // Throws Error "Prompt file not found: {path}" for a missing file, and Error when the file
    // cannot be read or is not UTF-8. Failures are not remembered.
    [[nodiscard]] QString load(const QString& filename);

private:
    Resolver resolver_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::list<std::pair<QString, QString>> entries_; // most recently requested first
};

// The file of that name in the resource folder "prompts", through one process-wide loader.
[[nodiscard]] QString load_prompt(const QString& filename);

} // namespace scrivara

#include "api/tally/duckdb_library.h"

#include "api/tally/cache.h"
#include "utils/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <QStringList>

#include <mutex>
#include <string>
#include <type_traits>

Q_LOGGING_CATEGORY(lcDuckDbLibrary, "scrivara.api.tally.duckdb_library")

namespace scrivara {

namespace {

std::mutex test_path_lock;
QString test_path;

// Beside the executable first, where the build and the installation put it, so a copied or
// installed program does not depend on the build tree; then the file CMake found; then the
// system's.
QStringList candidates() {
    std::lock_guard guard(test_path_lock);
    if (!test_path.isEmpty())
        return {test_path};
    const QString recorded = QFile::decodeName(SCRIVARA_DUCKDB_LIBRARY);
    const QString beside = executable_dir() + u'/' + QFileInfo(recorded).fileName();
    QStringList out{beside};
    if (QFileInfo(recorded).absoluteFilePath() != QFileInfo(beside).absoluteFilePath())
        out << recorded;
    out << QStringLiteral("duckdb");
    return out;
}

DuckDbLibrary load() {
    QStringList failures;
    for (const QString& name : candidates()) {
        // QLibrary would also try other prefixes and suffixes and report the last of them.
        if (QFileInfo(name).isAbsolute() && !QFileInfo::exists(name)) {
            failures << name + QStringLiteral(": no such file");
            continue;
        }
        // The library is never unloaded: the QLibrary going out of scope leaves it in place.
        QLibrary library(name);
        if (!library.load()) {
            failures << name + QStringLiteral(": ") + library.errorString();
            continue;
        }
        DuckDbLibrary api;
        const auto resolve = [&library](const char* symbol, auto& member) {
            member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(
                library.resolve(symbol));
            // QLibrary gives no reason for a missing symbol.
            if (!member)
                throw TallyCacheError("Tally cache: the DuckDB library " +
                                      library.fileName().toStdString() + " has no function " +
                                      symbol);
        };
#define SCRIVARA_DUCKDB_RESOLVE(name) resolve(#name, api.name);
        SCRIVARA_DUCKDB_FUNCTIONS(SCRIVARA_DUCKDB_RESOLVE)
#undef SCRIVARA_DUCKDB_RESOLVE
        qCDebug(lcDuckDbLibrary).noquote()
            << QStringLiteral("Loaded DuckDB from %1").arg(library.fileName());
        return api;
    }
    throw TallyCacheError("Tally cache: cannot load the DuckDB library (" +
                          failures.join(QStringLiteral("; ")).toStdString() + ")");
}

} // namespace

const DuckDbLibrary& duckdb_library() {
    // A load that throws leaves the static unset, so the next call tries again. Never destroyed:
    // the shared cache closes its database during static destruction.
    static const DuckDbLibrary* const library = new DuckDbLibrary(load());
    return *library;
}

void set_duckdb_library_path_for_tests(const QString& path) {
    std::lock_guard guard(test_path_lock);
    test_path = path;
}

} // namespace scrivara

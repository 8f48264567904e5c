#include "utils/file_ops.h"

#include "utils/platform.h"

#include <QFileInfo>

#include <random>
#include <system_error>

namespace scrivara {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, std::error_code error) {
    if (error == std::errc::file_exists)
        throw TargetExistsError("File already exists: " + path.toStdString());
    throw Error(what.toStdString() + " " + path.toStdString() + ": " + error.message());
}

// A copy left behind by a killed process ends in ".part", so no later scan takes it
// for a document; the name stays short whatever the target's length.
QString hidden_sibling(const QString& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const QFileInfo info(target);
    return info.absolutePath() + QStringLiteral("/.scrivara-partial-") +
           QString::number(rng(), 16) + QStringLiteral(".part");
}

} // namespace

StagedCopy::StagedCopy(const QString& source, const QString& folder)
    : partial_(hidden_sibling(folder + QStringLiteral("/x"))) {
    if (const std::error_code error = platform::copy_new_file(source, partial_))
        fail(QStringLiteral("Cannot copy ") + source + QStringLiteral(" to"), partial_, error);
}

StagedCopy::~StagedCopy() {
    if (!placed_)
        platform::remove_file(partial_);
}

void StagedCopy::place(const QString& target) {
    // A rename first: FAT and exFAT drives, common targets of an organised tree, have no
    // hard links but do refuse to replace on rename.
    if (const std::error_code error = platform::rename_no_replace(partial_, target))
        fail(QStringLiteral("Cannot create"), target, error);
    placed_ = true;
}

void copy_file_no_replace(const QString& source, const QString& target) {
    if (QFileInfo(target).exists() || QFileInfo(target).isSymLink())
        fail(QString(), target, std::make_error_code(std::errc::file_exists));
    StagedCopy staged(source, QFileInfo(target).absolutePath());
    staged.place(target);
}

void move_file_no_replace(const QString& source, const QString& target) {
    const std::error_code error = platform::rename_no_replace(source, target);
    if (!error)
        return;
    if (error != std::errc::cross_device_link)
        fail(QStringLiteral("Cannot move to"), target, error);
    // Across file systems: the copy lands complete or not at all, then the source goes.
    copy_file_no_replace(source, target);
    if (const std::error_code removed = platform::remove_file(source)) {
        platform::remove_file(target);
        fail(QStringLiteral("Cannot remove"), source, removed);
    }
}

bool same_file(const QString& a, const QString& b) {
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

} // namespace scrivara

/*
 * Reads whole UTF-8 text files and answers repeated requests for a name from a short list ordered
 * by last use. load() searches the list under the mutex, resolves and reads the file unlocked on a
 * miss, then locks again to put the text at the front and trim the back. A failed read throws
 * before the second lock, so it leaves the list as it was.
 */
#include "utils/prompt_loader.h"

#include "utils/errors.h"
#include "utils/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace scrivara {

namespace {

QString read_utf8_file(const QString& path) {
    if (!QFileInfo(path).isFile())
        throw Error("Prompt file not found: " + path.toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error("Cannot read prompt file " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll() has no error result of its own; a read that broke off shows only here.
    if (file.error() != QFileDevice::NoError)
        throw Error("Cannot read prompt file " + path.toStdString() + ": " +
                    file.errorString().toStdString());
    // Stateless, so a truncated sequence at the end counts as an error instead of pending input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw Error("Prompt file is not valid UTF-8: " + path.toStdString());
    return text;
}

} // namespace

PromptLoader::PromptLoader(Resolver resolver, std::size_t capacity)
    : resolver_(std::move(resolver)), capacity_(capacity) {}

QString PromptLoader::load(const QString& filename) {
    {
        const std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == filename) {
                entries_.splice(entries_.begin(), entries_, it);
                return entries_.front().second;
            }
        }
    }

    // Read outside the lock; two threads missing on one name both read it, which is harmless.
    QString text = read_utf8_file(resolver_(filename));

    const std::lock_guard lock(mutex_);
    // Another thread may have stored this name since the first search. Removing its entry keeps
    // names unique, and the text just read takes its place.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == filename) {
            entries_.erase(it);
            break;
        }
    }
    if (capacity_ == 0)
        return text;
    entries_.emplace_front(filename, text);
    // With capacity 2 and the list B, A, storing C gives C, B, A and drops A.
    while (entries_.size() > capacity_)
        entries_.pop_back();
    return text;
}

QString load_prompt(const QString& filename) {
    static PromptLoader loader(
        [](const QString& name) { return get_resource_path(QStringLiteral("prompts/") + name); });
    return loader.load(filename);
}

} // namespace scrivara

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QFile;

namespace scrivara {

// Read-only access to a Compound File (OLE2 structured storage), the container of .doc, .xls
// and password-protected .docx/.xlsx files.
//
// Files come from users and may be damaged or hostile: every sector number, chain, count and
// size is checked against the file before it is used, chains are followed with loop detection,
// and the directory has a fixed cap, so a bad file throws InvalidData rather than crashing,
// hanging or allocating without bound. The header, FAT and directory are read when the object
// is made; stream data and the mini FAT only when asked for.
//
// Not thread-safe; use one object per thread.
class CompoundFile final {
public:
    enum class EntryType : std::uint8_t { Empty = 0, Storage = 1, Stream = 2, Root = 5 };

    struct Entry {
        QString name;
        EntryType type = EntryType::Empty;
        std::uint32_t left = kNoEntry;
        std::uint32_t right = kNoEntry;
        std::uint32_t child = kNoEntry;
        std::uint32_t start_sector = 0;
        std::uint64_t size = 0;
        QByteArray clsid; // 16 bytes
    };

    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
    static constexpr std::uint32_t kRoot = 0;
    // Far above real documents (a few dozen entries), far below what would strain memory.
    static constexpr std::size_t kMaxDirectoryEntries = 1u << 16;

    // True when `head` begins with the Compound File signature.
    [[nodiscard]] static bool has_signature(const QByteArray& head);

    // Opens the file and reads its header, FAT and directory. Throws InvalidData when the
    // file cannot be read or is not a sound Compound File.
    explicit CompoundFile(const QString& path);
    ~CompoundFile();
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    [[nodiscard]] int major_version() const { return major_version_; }
    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

    // The members of a storage (kRoot for the top level), in tree order. Throws InvalidData
    // when the directory tree loops.
    [[nodiscard]] std::vector<std::uint32_t> children(std::uint32_t storage = kRoot) const;

    // The member of `storage` named `name` (compared case-insensitively, as the format asks)
    // that is a stream, if any.
    [[nodiscard]] std::optional<std::uint32_t> find_stream(QStringView name,
                                                           std::uint32_t storage = kRoot) const;

    // The first `max_bytes` of a stream, or all of it when it is shorter. The whole chain is
    // checked against the stream's declared size even when only a prefix is read. Throws
    // InvalidData on any inconsistency.
    [[nodiscard]] QByteArray read_stream(std::uint32_t entry, std::int64_t max_bytes) const;

private:
    void read_header();
    void read_fat();
    void read_directory();
    void load_mini_stream() const;

    [[nodiscard]] QByteArray read_sector(std::uint32_t sector) const;
    void read_sector_into(std::uint32_t sector, char* out, qsizetype bytes) const;
    [[nodiscard]] std::vector<std::uint32_t> chain(const std::vector<std::uint32_t>& table,
                                                   std::uint32_t start, std::size_t length,
                                                   const char* what) const;

    std::unique_ptr<QFile> file_;
    std::int64_t file_size_ = 0;
    int major_version_ = 0;
    std::uint32_t sector_size_ = 512;
    std::uint32_t sector_count_ = 0;
    std::uint32_t fat_sector_count_ = 0;
    std::uint32_t first_directory_sector_ = 0;
    std::uint32_t first_mini_fat_sector_ = 0;
    std::uint32_t mini_fat_sector_count_ = 0;
    std::uint32_t first_difat_sector_ = 0;
    std::uint32_t difat_sector_count_ = 0;
    QByteArray header_;
    std::vector<std::uint32_t> fat_;
    std::vector<Entry> entries_;

    // Loaded on the first read of a small stream.
    mutable bool mini_loaded_ = false;
    mutable std::vector<std::uint32_t> mini_fat_;
    mutable std::vector<std::uint32_t> mini_stream_sectors_;
};

} // namespace scrivara

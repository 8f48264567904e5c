/*
 * Reads Compound File containers, in which named streams are stored as chains of sectors inside
 * one file. The constructor loads the header, the FAT and the directory in that order, each step
 * needing the one before. Callers then look up a stream by name and read it by its entry index.
 * Streams of 4096 bytes or more follow the FAT; smaller ones lie in 64-byte pieces inside the root
 * entry's stream, which is mapped on first use. Malformed input throws InvalidData. Reading moves
 * the shared file position even in const methods, so calls on one object must not overlap.
 */
#include "utils/compound_file.h"

#include "utils/errors.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>

namespace scrivara {

namespace {

// Higher values are markers, such as the end of a chain, and not positions in the file.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMiniStreamCutoff = 4096;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint32_t kEntrySize = 128;
constexpr int kHeaderSize = 512;
// These entries fill the header from offset 0x4C to its end: 76 + 109 * 4 = 512.
constexpr int kHeaderDifatEntries = 109;

// The array also holds a terminating zero, which is why the length 8 is given explicitly where it
// is compared.
const char kSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// No bounds check: the caller must make sure that four bytes exist at the offset. The offset need
// not be aligned.
std::uint32_t u32(const QByteArray& data, qsizetype offset) {
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

std::uint16_t u16(const QByteArray& data, qsizetype offset) {
    return qFromLittleEndian<quint16>(data.constData() + offset);
}

[[noreturn]] void fail(const std::string& message) {
    throw InvalidData(message);
}

// Rounds up: 4097 bytes in sectors of 512 take 9. Callers limit the byte count first, so the
// addition cannot overflow.
std::size_t sectors_for(std::uint64_t bytes, std::uint32_t sector_size) {
    return static_cast<std::size_t>((bytes + sector_size - 1) / sector_size);
}

} // namespace

// Input shorter than the signature gives false. The signature is wrapped without copying.
bool CompoundFile::has_signature(const QByteArray& head) {
    return head.startsWith(QByteArray::fromRawData(kSignature, 8));
}

// The file stays open for the object's lifetime, since stream contents are read only on request.
// If a step throws, the unique_ptr closes the file.
CompoundFile::CompoundFile(const QString& path) : file_(std::make_unique<QFile>(path)) {
    if (!file_->open(QIODevice::ReadOnly))
        fail("cannot open the file: " + file_->errorString().toStdString());
    file_size_ = file_->size();
    read_header();
    read_fat();
    read_directory();
}

CompoundFile::~CompoundFile() = default;

void CompoundFile::read_header() {
    header_ = file_->read(kHeaderSize);
    if (header_.size() < kHeaderSize || !has_signature(header_))
        fail("not a Compound File");
    major_version_ = u16(header_, 0x1A);
    if (major_version_ != 3 && major_version_ != 4)
        fail("unknown Compound File version " + std::to_string(major_version_));
    if (u16(header_, 0x1C) != 0xFFFE)
        fail("bad byte order mark");
    const std::uint16_t sector_shift = u16(header_, 0x1E);
    if (sector_shift != 9 && sector_shift != 12)
        fail("bad sector size");
    // A shift of 9 gives 512 bytes and 12 gives 4096.
    sector_size_ = 1u << sector_shift;
    // The constants for the mini sector size (1 << 6 = 64) and the cutoff are used throughout, so
    // a file that declares other values is refused here.
    if (u16(header_, 0x20) != 6 || u32(header_, 0x38) != kMiniStreamCutoff)
        fail("bad mini stream parameters");

    // The header occupies sector -1. A short final sector is tolerated: some writers do not
    // pad the end of the file.
    if (file_size_ > sector_size_) {
        // The header's share is taken off first. With sectors of 512, a file of 2000 bytes leaves
        // 1488, which makes 3 sectors, the last one holding 464 bytes.
        const auto count =
            sectors_for(static_cast<std::uint64_t>(file_size_ - sector_size_), sector_size_);
        // The cap keeps valid sector numbers below the marker values, so the test against
        // sector_count_ in the read functions also rejects markers such as kEndOfChain.
        sector_count_ = static_cast<std::uint32_t>(
            std::min<std::size_t>(count, std::size_t{kMaxRegularSector} + 1));
    }

    fat_sector_count_ = u32(header_, 0x2C);
    first_directory_sector_ = u32(header_, 0x30);
    first_mini_fat_sector_ = u32(header_, 0x3C);
    mini_fat_sector_count_ = u32(header_, 0x40);
    first_difat_sector_ = u32(header_, 0x44);
    difat_sector_count_ = u32(header_, 0x48);
    // Ties the header's counts to the real file size, so that memory reserved from them later
    // cannot exceed what the file justifies.
    if (fat_sector_count_ > sector_count_ || mini_fat_sector_count_ > sector_count_ ||
        difat_sector_count_ > sector_count_)
        fail("header counts more sectors than the file holds");
}

// Returns a full sector, padded with zeros if the file ends early. Sector 0 follows the header,
// hence the + 1: with sectors of 512, sector 3 starts at byte 2048. The cast comes first so that
// the product is computed in 64 bits.
QByteArray CompoundFile::read_sector(std::uint32_t sector) const {
    if (sector >= sector_count_)
        fail("sector " + std::to_string(sector) + " lies beyond the end of the file");
    if (!file_->seek((static_cast<qint64>(sector) + 1) * sector_size_))
        fail("cannot seek: " + file_->errorString().toStdString());
    QByteArray data = file_->read(sector_size_);
    if (data.isEmpty())
        fail("cannot read sector " + std::to_string(sector));
    // Only the last sector can be short (see read_header).
    data.resize(sector_size_, '\0');
    return data;
}

// Like read_sector, but writes straight into the caller's buffer, which must have room for the
// given number of bytes. That number must not exceed one sector, or the read would run on into the
// next sector of the file, which need not belong to the same stream.
void CompoundFile::read_sector_into(std::uint32_t sector, char* out, qsizetype bytes) const {
    if (sector >= sector_count_)
        fail("sector " + std::to_string(sector) + " lies beyond the end of the file");
    if (!file_->seek((static_cast<qint64>(sector) + 1) * sector_size_))
        fail("cannot seek: " + file_->errorString().toStdString());
    const qint64 got = file_->read(out, bytes);
    if (got <= 0)
        fail("cannot read sector " + std::to_string(sector));
    // Only the last sector can be short (see read_header).
    if (got < bytes)
        std::fill(out + got, out + bytes, '\0');
}

void CompoundFile::read_fat() {
    // Entries past the last sector of the file could never be used, so a header that claims a
    // larger FAT costs nothing.
    const std::uint32_t per_sector = sector_size_ / 4;
    // With sectors of 512 bytes one FAT sector describes 128 sectors, so a file of 1000 sectors
    // needs at most 8 of them.
    const auto needed = static_cast<std::uint32_t>(
        std::min<std::size_t>(fat_sector_count_, sectors_for(sector_count_, per_sector)));

    std::vector<std::uint32_t> fat_sectors;
    fat_sectors.reserve(needed);
    // The header lists the first FAT sectors itself; the DIFAT chain below is followed only when
    // more are needed.
    for (int i = 0; i < kHeaderDifatEntries && fat_sectors.size() < needed; ++i)
        fat_sectors.push_back(u32(header_, 0x4C + 4 * i));

    std::vector<bool> seen(sector_count_, false);
    std::uint32_t difat = first_difat_sector_;
    // The loop ends in each case: either enough sectors are listed, or the declared count, the
    // file's end or a repeated sector stops it.
    for (std::uint32_t n = 0; fat_sectors.size() < needed; ++n) {
        if (n >= difat_sector_count_ || difat >= sector_count_)
            fail("DIFAT ends before listing every FAT sector");
        if (seen[difat])
            fail("DIFAT chain loops");
        seen[difat] = true;
        const QByteArray block = read_sector(difat);
        // The last slot of a DIFAT sector is not an entry but the number of the next one, so a
        // sector of 512 bytes gives 127 entries.
        for (std::uint32_t i = 0; i + 1 < per_sector && fat_sectors.size() < needed; ++i)
            fat_sectors.push_back(u32(block, 4 * i));
        difat = u32(block, 4 * (per_sector - 1));
    }

    fat_.reserve(static_cast<std::size_t>(needed) * per_sector);
    for (const std::uint32_t sector : fat_sectors) {
        const QByteArray block = read_sector(sector);
        for (std::uint32_t i = 0; i < per_sector; ++i)
            fat_.push_back(u32(block, 4 * i));
    }
    // Cut to the file's size, so an index that lies within fat_ is also a sector that exists.
    // chain() and read_directory() rely on this when they test only against the table.
    fat_.resize(std::min<std::size_t>(fat_.size(), sector_count_));
}

// Follows links from start and returns exactly length sector numbers, or throws. If table[5] is 6
// and table[6] ends the chain, start 5 with length 2 gives 5 and 6, while length 3 fails. The link
// after the last wanted sector is not looked at, and length 0 gives an empty list whatever start
// is. Callers must limit length beforehand, because memory for it is reserved at once.
std::vector<std::uint32_t> CompoundFile::chain(const std::vector<std::uint32_t>& table,
                                               std::uint32_t start, std::size_t length,
                                               const char* what) const {
    std::vector<std::uint32_t> sectors;
    sectors.reserve(length);
    std::vector<bool> seen(table.size(), false);
    std::uint32_t current = start;
    for (std::size_t i = 0; i < length; ++i) {
        // Tested before the range check, which the end marker would also fail, so that a short
        // chain gets its own message.
        if (current == kEndOfChain)
            fail(std::string(what) + " chain ends before its declared size");
        if (current >= table.size())
            fail(std::string(what) + " chain leaves the file");
        if (seen[current])
            fail(std::string(what) + " chain loops");
        seen[current] = true;
        sectors.push_back(current);
        current = table[current];
    }
    return sectors;
}

// The directory is read up to the end marker, not to a declared length, so the loop test and the
// entry limit are what bound it. Unused entries are kept as well: left, right and child refer to
// entries by position, and dropping one would shift those after it.
void CompoundFile::read_directory() {
    const std::uint32_t per_sector = sector_size_ / kEntrySize;
    std::vector<bool> seen(fat_.size(), false);
    std::uint32_t sector = first_directory_sector_;
    while (sector != kEndOfChain) {
        if (sector >= fat_.size())
            fail("directory chain leaves the file");
        if (seen[sector])
            fail("directory chain loops");
        seen[sector] = true;
        if (entries_.size() + per_sector > kMaxDirectoryEntries)
            fail("directory has too many entries");
        const QByteArray block = read_sector(sector);
        for (std::uint32_t i = 0; i < per_sector; ++i) {
            const QByteArray raw = block.mid(static_cast<qsizetype>(i * kEntrySize), kEntrySize);
            Entry entry;
            const std::uint16_t name_bytes = u16(raw, 0x40);
            // The stored length is in bytes and includes the terminating zero: 10 bytes mean 4
            // characters. An impossible length leaves the name empty and does not reject the file.
            if (name_bytes >= 2 && name_bytes <= 64 && name_bytes % 2 == 0) {
                for (int c = 0; c + 1 < name_bytes / 2; ++c)
                    entry.name.append(QChar(u16(raw, 2 * c)));
            }
            const auto type = static_cast<std::uint8_t>(raw.at(0x42));
            // Other values leave the entry with its default type.
            if (type == 1 || type == 2 || type == 5)
                entry.type = static_cast<EntryType>(type);
            entry.left = u32(raw, 0x44);
            entry.right = u32(raw, 0x48);
            entry.child = u32(raw, 0x4C);
            entry.clsid = raw.mid(0x50, 16);
            entry.start_sector = u32(raw, 0x74);
            entry.size = qFromLittleEndian<quint64>(raw.constData() + 0x78);
            // Version 3 files may leave garbage in the upper half of the size.
            if (sector_size_ == 512)
                entry.size &= 0xFFFFFFFFu;
            entries_.push_back(std::move(entry));
        }
        sector = fat_[sector];
    }
    // load_mini_stream() takes the first entry as the root without testing again.
    if (entries_.empty() || entries_.front().type != EntryType::Root)
        fail("directory has no root entry");
}

// Returns the entry numbers directly inside the given storage, in tree order. Nested storages are
// listed but not entered.
std::vector<std::uint32_t> CompoundFile::children(std::uint32_t storage) const {
    if (storage >= entries_.size())
        fail("no such directory entry");
    std::vector<std::uint32_t> result;
    std::vector<bool> seen(entries_.size(), false);
    // Marked in advance, so a sibling link that leads back to the storage itself is reported as a
    // loop.
    seen[storage] = true;
    std::vector<std::uint32_t> pending;
    std::uint32_t current = entries_[storage].child;
    // In-order walk of the sibling tree, an explicit stack in place of recursion.
    while (current != kNoEntry || !pending.empty()) {
        // Goes left as far as possible and stacks the entries passed. If the child is 3, with 1 on
        // its left and 5 on its right, the result is 1, 3, 5.
        while (current != kNoEntry) {
            if (current >= entries_.size())
                fail("directory entry out of range");
            if (seen[current])
                fail("directory tree loops");
            seen[current] = true;
            pending.push_back(current);
            current = entries_[current].left;
        }
        current = pending.back();
        pending.pop_back();
        // An empty entry is left out of the result, but the links to its siblings are still
        // followed.
        if (entries_[current].type != EntryType::Empty)
            result.push_back(current);
        current = entries_[current].right;
    }
    return result;
}

// Searches only the direct children of the storage and ignores case. A storage of the same name
// does not match. No match gives nullopt, while a damaged tree throws from children().
std::optional<std::uint32_t> CompoundFile::find_stream(QStringView name,
                                                       std::uint32_t storage) const {
    for (const std::uint32_t index : children(storage)) {
        const Entry& entry = entries_[index];
        if (entry.type == EntryType::Stream &&
            QStringView(entry.name).compare(name, Qt::CaseInsensitive) == 0)
            return index;
    }
    return std::nullopt;
}

// Prepares the sector list of the mini stream and the mini FAT. The work is put off until a small
// stream is read, so files used only for large streams never pay for it.
void CompoundFile::load_mini_stream() const {
    if (mini_loaded_)
        return;
    const Entry& root = entries_.front();
    if (root.size > static_cast<std::uint64_t>(file_size_))
        fail("mini stream larger than the file");
    // The root entry's start sector and size describe the mini stream, which itself lies in
    // ordinary sectors.
    std::vector<std::uint32_t> stream_sectors =
        chain(fat_, root.start_sector, sectors_for(root.size, sector_size_), "mini stream");

    std::vector<std::uint32_t> mini_fat;
    for (const std::uint32_t sector :
         chain(fat_, first_mini_fat_sector_, mini_fat_sector_count_, "mini FAT")) {
        const QByteArray block = read_sector(sector);
        for (std::uint32_t i = 0; i < sector_size_ / 4; ++i)
            mini_fat.push_back(u32(block, 4 * i));
    }
    // Mini sectors past the end of the mini stream cannot hold data.
    mini_fat.resize(std::min<std::size_t>(mini_fat.size(), stream_sectors.size() *
                                                               (sector_size_ / kMiniSectorSize)));
    // The members are set only after all reading has succeeded, so a failure leaves the object as
    // it was and a later call starts afresh.
    mini_stream_sectors_ = std::move(stream_sectors);
    mini_fat_ = std::move(mini_fat);
    mini_loaded_ = true;
}

// Returns at most max_bytes from the start of the stream. The chain is still checked for the
// stream's full size, so a damaged tail fails even when only the beginning is wanted.
QByteArray CompoundFile::read_stream(std::uint32_t index, std::int64_t max_bytes) const {
    if (index >= entries_.size() || entries_[index].type != EntryType::Stream)
        fail("not a stream");
    const Entry& entry = entries_[index];
    // An empty stream returns before its start sector is looked at, since that need not be a real
    // sector.
    if (entry.size == 0 || max_bytes <= 0)
        return {};
    const auto wanted = static_cast<qsizetype>(
        std::min<std::uint64_t>(entry.size, static_cast<std::uint64_t>(max_bytes)));
    QByteArray data;

    // 4096 bytes is already an ordinary stream; 4095 still lies in the mini stream.
    if (entry.size >= kMiniStreamCutoff) {
        // Limits the chain length, and the memory reserved for it, by the file size.
        if (entry.size > static_cast<std::uint64_t>(file_size_))
            fail("stream larger than the file");
        const auto sectors =
            chain(fat_, entry.start_sector, sectors_for(entry.size, sector_size_), "stream");
        // Read in place: the stream may be as large as the file.
        data.resize(wanted);
        // The last step may be shorter: 5000 bytes in sectors of 512 are 9 full steps and one of
        // 392.
        for (qsizetype done = 0, i = 0; done < wanted; ++i) {
            const qsizetype step = std::min<qsizetype>(sector_size_, wanted - done);
            read_sector_into(sectors[static_cast<std::size_t>(i)], data.data() + done, step);
            done += step;
        }
        return data;
    }

    load_mini_stream();
    const auto mini_sectors =
        chain(mini_fat_, entry.start_sector, sectors_for(entry.size, kMiniSectorSize), "mini");
    const std::uint32_t per_sector = sector_size_ / kMiniSectorSize;
    data.reserve(wanted);
    for (std::size_t i = 0; data.size() < wanted; ++i) {
        const std::uint32_t mini = mini_sectors[i];
        // With 8 mini sectors to a sector, mini sector 19 lies in the third sector of the mini
        // stream (19 / 8 = 2) at offset 3 * 64 = 192. The index is in range because
        // load_mini_stream() cut mini_fat_ to fit the stream.
        const QByteArray block = read_sector(mini_stream_sectors_[mini / per_sector]);
        data.append(block.mid(static_cast<qsizetype>((mini % per_sector) * kMiniSectorSize),
                              kMiniSectorSize));
    }
    // Mini sectors are copied whole, so the surplus is cut off: for 100 bytes, 128 were gathered.
    data.truncate(wanted);
    return data;
}

} // namespace scrivara

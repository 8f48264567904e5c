/*
 * Turns a tree of storages and streams into the bytes of a Compound File in memory. The Builder
 * constructor flattens the tree into a table whose index is the directory id and links each
 * storage's members. build() then lays out large streams, mini stream, mini FAT, directory, FAT
 * and DIFAT in that order and puts the header in front. Sector numbers come from the growing size
 * of fat_, so each allocation must be matched by appending exactly that many sectors to the body,
 * in the same order.
 */
#include "utils/compound_file_writer.h"

#include "utils/errors.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>

namespace scrivara {

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint32_t kMiniCutoff = 4096;
constexpr std::uint32_t kEntrySize = 128;
constexpr std::uint32_t kPerSector = kSectorSize / 4;
constexpr std::uint32_t kHeaderDifat = 109;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
constexpr std::uint8_t kRed = 0;
constexpr std::uint8_t kBlack = 1;

void put16(QByteArray& out, qsizetype at, std::uint16_t v) {
    qToLittleEndian<quint16>(v, out.data() + at);
}
void put32(QByteArray& out, qsizetype at, std::uint32_t v) {
    qToLittleEndian<quint32>(v, out.data() + at);
}
void append32(QByteArray& out, std::uint32_t v) {
    char raw[4];
    qToLittleEndian<quint32>(v, raw);
    out.append(raw, 4);
}

std::uint32_t sectors_for(std::uint64_t bytes, std::uint32_t size) {
    return static_cast<std::uint32_t>((bytes + size - 1) / size);
}

void pad_to(QByteArray& data, std::uint32_t size) {
    const auto rest = data.size() % size;
    if (rest)
        data.append(static_cast<qsizetype>(size - rest), '\0');
}

// Directory order: shorter names first, then by upper-cased code units.
bool name_less(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return a.size() < b.size();
    return a.toUpper() < b.toUpper();
}

// One directory entry in the making; its index in flat_ is the id that left, right and child refer
// to. start counts 64-byte mini sectors for a small stream and 512-byte sectors for a large one.
struct Flat {
    const CompoundFileNode* node = nullptr;
    std::uint32_t left = kNoEntry;
    std::uint32_t right = kNoEntry;
    std::uint32_t child = kNoEntry;
    std::uint8_t color = kBlack;
    std::uint32_t start = kEnd;
    std::uint64_t size = 0;
};

// Keeps pointers into the caller's tree, so that tree must outlive it. Good for one build() call:
// build() adds to fat_, and a second call would number its sectors after the first one's.
class Builder {
public:
    explicit Builder(const CompoundFileNode& root) { flatten(root); }

    QByteArray build();

private:
    void flatten(const CompoundFileNode& root);
    std::uint32_t tree(std::vector<std::uint32_t>& ids, std::size_t lo, std::size_t hi, int depth,
                       int red_depth);
    // Reserves consecutive sectors and chains them in the FAT: with 10 entries present, a request
    // for 3 adds 11, 12 and the end mark and returns 10. A zero count reserves nothing and yields
    // kEnd, an empty chain.
    std::uint32_t alloc(std::uint32_t count) {
        if (count == 0)
            return kEnd;
        const auto start = static_cast<std::uint32_t>(fat_.size());
        for (std::uint32_t i = 0; i < count; ++i)
            fat_.push_back(i + 1 < count ? start + i + 1 : kEnd);
        return start;
    }

    std::vector<Flat> flat_;
    std::vector<std::uint32_t> fat_;
};

void Builder::flatten(const CompoundFileNode& root) {
    flat_.push_back(Flat{&root});
    // Breadth-first: each storage's members get consecutive ids, then their tree is linked.
    for (std::size_t i = 0; i < flat_.size(); ++i) {
        // Copy the pointer rather than hold a reference to flat_[i]: the push_back below can
        // reallocate flat_.
        const CompoundFileNode* node = flat_[i].node;
        if (i != 0 && !node->storage)
            continue;
        std::vector<const CompoundFileNode*> members;
        for (const CompoundFileNode& child : node->children) {
            // 31 code units plus a terminating zero take 64 bytes, exactly the space ahead of the
            // length field at 0x40; a longer name would run into it.
            if (child.name.isEmpty() || child.name.size() > 31)
                throw InvalidArgument("bad Compound File entry name");
            members.push_back(&child);
        }
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return name_less(a->name, b->name); });
        // After sorting, equal names are neighbours, and neighbours that are not strictly ordered
        // must be equal. "Data" and "DATA" in one storage therefore fail.
        for (std::size_t m = 1; m < members.size(); ++m) {
            if (!name_less(members[m - 1]->name, members[m]->name))
                throw InvalidArgument("two Compound File entries share a name");
        }
        std::vector<std::uint32_t> ids;
        for (const CompoundFileNode* member : members) {
            ids.push_back(static_cast<std::uint32_t>(flat_.size()));
            flat_.push_back(Flat{member});
        }
        // A tree built by halving has its leaves on the last two levels; colouring the
        // incomplete last level red makes it a valid red-black tree.
        int height = 0;
        // Finds the smallest height whose full tree holds all members. Five members need height 3
        // (7 slots), so depth 3 turns red; three fill height 2 exactly, and red_depth 0 matches no
        // depth, leaving all black.
        while ((std::size_t{1} << height) - 1 < ids.size())
            ++height;
        const bool full = ids.size() == (std::size_t{1} << height) - 1;
        flat_[i].child = tree(ids, 0, ids.size(), 1, full ? 0 : height);
    }
}

// Links ids[lo, hi) by making the middle one the parent and recursing into both halves, so an
// in-order walk gives the sorted order. For five ids the root is index 2, its children are 1 and
// 4, and the leaves 0 and 3 sit at depth 3.
std::uint32_t Builder::tree(std::vector<std::uint32_t>& ids, std::size_t lo, std::size_t hi,
                            int depth, int red_depth) {
    if (lo >= hi)
        return kNoEntry;
    const std::size_t mid = (lo + hi) / 2;
    const std::uint32_t id = ids[mid];
    flat_[id].left = tree(ids, lo, mid, depth + 1, red_depth);
    flat_[id].right = tree(ids, mid + 1, hi, depth + 1, red_depth);
    flat_[id].color = depth == red_depth ? kRed : kBlack;
    return id;
}

QByteArray Builder::build() {
    QByteArray body;
    QByteArray mini;
    std::vector<std::uint32_t> mini_fat;
    for (std::size_t i = 1; i < flat_.size(); ++i) {
        Flat& f = flat_[i];
        if (f.node->storage)
            continue;
        const QByteArray& data = f.node->data;
        f.size = static_cast<std::uint64_t>(data.size());
        if (data.isEmpty())
            continue;
        if (f.size < kMiniCutoff) {
            const std::uint32_t count = sectors_for(f.size, kMiniSectorSize);
            f.start = static_cast<std::uint32_t>(mini_fat.size());
            for (std::uint32_t s = 0; s < count; ++s)
                mini_fat.push_back(s + 1 < count ? f.start + s + 1 : kEnd);
            mini.append(data);
            pad_to(mini, kMiniSectorSize);
        } else {
            f.start = alloc(sectors_for(f.size, kSectorSize));
            body.append(data);
            pad_to(body, kSectorSize);
        }
    }

    // The root entry owns the mini stream, so its size and start can be set only after the loop
    // has collected the small streams. Without any, the size is 0 and the start is kEnd.
    flat_[0].size = static_cast<std::uint64_t>(mini.size());
    flat_[0].start = alloc(sectors_for(flat_[0].size, kSectorSize));
    body.append(mini);
    pad_to(body, kSectorSize);

    QByteArray mini_fat_bytes;
    for (const std::uint32_t v : mini_fat)
        append32(mini_fat_bytes, v);
    if (!mini_fat_bytes.isEmpty()) {
        // Slots past the last mini sector must read as kFree, and four 0xFF bytes give that value.
        const QByteArray fill(kSectorSize, '\xFF');
        const auto rest = mini_fat_bytes.size() % kSectorSize;
        if (rest)
            mini_fat_bytes.append(fill.left(static_cast<qsizetype>(kSectorSize - rest)));
    }
    const std::uint32_t mini_fat_count = sectors_for(mini_fat_bytes.size(), kSectorSize);
    const std::uint32_t mini_fat_start = alloc(mini_fat_count);
    body.append(mini_fat_bytes);

    QByteArray directory;
    for (const Flat& f : flat_) {
        QByteArray entry(kEntrySize, '\0');
        const QString name = &f == &flat_[0] ? QStringLiteral("Root Entry") : f.node->name;
        for (qsizetype c = 0; c < name.size(); ++c)
            put16(entry, 2 * c, name.at(c).unicode());
        // The length is in bytes and includes the terminating zero, which the zero-filled entry
        // already supplies: "Root Entry" gives 2 * 11 = 22.
        put16(entry, 0x40, static_cast<std::uint16_t>(2 * (name.size() + 1)));
        entry[0x42] = static_cast<char>(&f == &flat_[0] ? 5 : (f.node->storage ? 1 : 2));
        entry[0x43] = static_cast<char>(f.color);
        put32(entry, 0x44, f.left);
        put32(entry, 0x48, f.right);
        put32(entry, 0x4C, f.child);
        if ((f.node->storage || &f == &flat_[0]) && f.node->clsid.size() == 16)
            entry.replace(0x50, 16, f.node->clsid);
        put32(entry, 0x74, f.node->storage && &f != &flat_[0] ? 0 : f.start);
        qToLittleEndian<quint64>(f.size, entry.data() + 0x78);
        directory.append(entry);
    }
    // Unused directory slots are empty entries with no siblings.
    while (directory.size() % kSectorSize) {
        QByteArray entry(kEntrySize, '\0');
        put32(entry, 0x44, kNoEntry);
        put32(entry, 0x48, kNoEntry);
        put32(entry, 0x4C, kNoEntry);
        directory.append(entry);
    }
    const std::uint32_t directory_start = alloc(sectors_for(directory.size(), kSectorSize));
    body.append(directory);

    // FAT and DIFAT sectors describe themselves too: grow both until they cover everything.
    const auto data_sectors = static_cast<std::uint32_t>(fat_.size());
    std::uint32_t fat_count = 0;
    std::uint32_t difat_count = 0;
    // Each round counts the sectors that the previous sizes would occupy. With 128 data sectors
    // the first round asks for 1 FAT sector, the second sees 129 sectors and asks for 2, and the
    // third sees 130, still needs 2 and stops.
    for (;;) {
        const std::uint32_t total = data_sectors + fat_count + difat_count;
        const std::uint32_t need_fat = sectors_for(total, kPerSector);
        const std::uint32_t need_difat =
            need_fat > kHeaderDifat ? sectors_for(need_fat - kHeaderDifat, kPerSector - 1) : 0;
        if (need_fat == fat_count && need_difat == difat_count)
            break;
        fat_count = need_fat;
        difat_count = need_difat;
    }
    const std::uint32_t fat_start = data_sectors;
    const std::uint32_t difat_start = data_sectors + fat_count;
    // FAT entries come first, then DIFAT, to match fat_start and difat_start. The resize only adds
    // free entries, because the loop above ended with room for all sectors.
    fat_.insert(fat_.end(), fat_count, kFatSector);
    fat_.insert(fat_.end(), difat_count, kDifatSector);
    fat_.resize(static_cast<std::size_t>(fat_count) * kPerSector, kFree);
    for (const std::uint32_t v : fat_)
        append32(body, v);
    for (std::uint32_t d = 0; d < difat_count; ++d) {
        for (std::uint32_t k = 0; k + 1 < kPerSector; ++k) {
            // The header lists the first 109 FAT sectors; each DIFAT sector lists up to 127 more
            // and keeps its last slot for the link to the next. The second one therefore begins at
            // index 109 + 127 = 236.
            const std::uint32_t index = kHeaderDifat + d * (kPerSector - 1) + k;
            append32(body, index < fat_count ? fat_start + index : kFree);
        }
        append32(body, d + 1 < difat_count ? difat_start + d + 1 : kEnd);
    }

    QByteArray header(kSectorSize, '\0');
    header.replace(0, 8, QByteArray::fromRawData("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    put16(header, 0x18, 0x3E);
    put16(header, 0x1A, 3);
    put16(header, 0x1C, 0xFFFE);
    // These are the exponents of the two sector sizes, 2^9 = 512 and 2^6 = 64, and must stay in
    // step with kSectorSize and kMiniSectorSize.
    put16(header, 0x1E, 9);
    put16(header, 0x20, 6);
    put32(header, 0x2C, fat_count);
    put32(header, 0x30, directory_start);
    put32(header, 0x38, kMiniCutoff);
    put32(header, 0x3C, mini_fat_count ? mini_fat_start : kEnd);
    put32(header, 0x40, mini_fat_count);
    put32(header, 0x44, difat_count ? difat_start : kEnd);
    put32(header, 0x48, difat_count);
    for (std::uint32_t i = 0; i < kHeaderDifat; ++i)
        put32(header, 0x4C + 4 * i, i < fat_count ? fat_start + i : kFree);
    // The header fills 512 bytes but has no sector number, so sector n starts at byte (n + 1) *
    // 512.
    return header + body;
}

} // namespace

QByteArray write_compound_file(const CompoundFileNode& root) {
    return Builder(root).build();
}

} // namespace scrivara

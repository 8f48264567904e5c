#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace scrivara {

// One storage or stream of a Compound File to be written. The root is a storage whose name
// is ignored ("Root Entry" is written).
struct CompoundFileNode {
    QString name; // at most 31 UTF-16 code units
    bool storage = false;
    QByteArray data;  // streams only
    QByteArray clsid; // storages only; 16 bytes or empty
    std::vector<CompoundFileNode> children;
};

// Serialises a tree as a version 3 Compound File (512-byte sectors): streams under 4096 bytes
// in the mini stream, the directory as a red-black tree in the format's name order, and DIFAT
// sectors when the FAT outgrows the header. Throws InvalidArgument for a name that is empty or
// too long, or for two members of one storage whose names compare equal.
[[nodiscard]] QByteArray write_compound_file(const CompoundFileNode& root);

} // namespace scrivara

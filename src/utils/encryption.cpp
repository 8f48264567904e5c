#include "utils/encryption.h"

#include "utils/compound_file.h"
#include "utils/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtEndian>

// qpdf 11 warns unless told which PointerHolder compatibility it should offer; none is used.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>

#include <exception>
#include <optional>

namespace scrivara {

namespace {

Q_LOGGING_CATEGORY(lcEncryption, "scrivara.utils.encryption")

// Readers accept a PDF header this far into the file; beyond it the file is not a PDF, and
// qpdf's recovery scan of a large non-PDF would be slow.
constexpr qint64 kPdfHeaderWindow = 1024;

// FILEPASS follows the BOF of the workbook globals within a few records; this prefix reaches
// it in any real workbook without reading the whole stream.
constexpr std::int64_t kWorkbookPrefix = 256 * 1024;

constexpr quint16 kFibEncrypted = 0x0100;
constexpr quint16 kFibWhichTable = 0x0200;
constexpr quint16 kFibObfuscated = 0x8000;

constexpr quint16 kBiffBof = 0x0809;
constexpr quint16 kBiffEof = 0x000A;
constexpr quint16 kBiffFilePass = 0x002F;

quint16 u16(const QByteArray& data, qsizetype offset) {
    return qFromLittleEndian<quint16>(data.constData() + offset);
}

void log_failure(const char* kind, const QString& path, const QString& failure) {
    qCDebug(lcEncryption).noquote() << QStringLiteral("Encryption check failed for %1 %2: %3")
                                           .arg(QString::fromLatin1(kind), path, failure);
}

QString what_of(const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
}

QByteArray read_head(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InvalidData("cannot open the file: " + file.errorString().toStdString());
    return file.read(bytes);
}

// EncryptionVersionInfo, shared by the OOXML EncryptionInfo stream and the RC4 headers.
struct Version {
    quint16 major = 0;
    quint16 minor = 0;
};

std::optional<Version> version_at(const QByteArray& data, qsizetype offset) {
    if (data.size() < offset + 4)
        return std::nullopt;
    return Version{u16(data, offset), u16(data, offset + 2)};
}

OfficeEncryption rc4_kind(std::optional<Version> v) {
    if (!v)
        return OfficeEncryption::Unknown;
    if (v->major == 1 && v->minor == 1)
        return OfficeEncryption::Rc4;
    if (v->major >= 2 && v->major <= 4 && v->minor == 2)
        return OfficeEncryption::Rc4CryptoApi;
    return OfficeEncryption::Unknown;
}

OfficeEncryption package_kind(const QByteArray& info) {
    const auto v = version_at(info, 0);
    if (!v)
        return OfficeEncryption::Unknown;
    if (v->major == 4 && v->minor == 4)
        return OfficeEncryption::Agile;
    if (v->major >= 2 && v->major <= 4 && v->minor == 2)
        return OfficeEncryption::Standard;
    if ((v->major == 3 || v->major == 4) && v->minor == 3)
        return OfficeEncryption::Extensible;
    return OfficeEncryption::Unknown;
}

OfficeEncryption word_kind(const CompoundFile& cfb, std::uint32_t document) {
    const QByteArray fib = cfb.read_stream(document, 0x20);
    if (fib.size() < 0x0C)
        throw InvalidData("WordDocument stream too short for a FIB");
    const quint16 flags = u16(fib, 0x0A);
    if (!(flags & kFibEncrypted))
        return OfficeEncryption::None;
    if (flags & kFibObfuscated)
        return OfficeEncryption::XorObfuscation;
    // The encryption header opens the table stream the FIB names.
    const auto table = cfb.find_stream((flags & kFibWhichTable) ? u"1Table" : u"0Table");
    if (!table)
        return OfficeEncryption::Unknown;
    return rc4_kind(version_at(cfb.read_stream(*table, 4), 0));
}

OfficeEncryption workbook_kind(const QByteArray& stream) {
    qsizetype pos = 0;
    auto record_at = [&stream](qsizetype at, quint16& type, quint16& length) {
        if (at + 4 > stream.size())
            return false;
        type = u16(stream, at);
        length = u16(stream, at + 2);
        return at + 4 + length <= stream.size();
    };

    quint16 type = 0;
    quint16 length = 0;
    // BIFF8 and BIFF5 share the BOF record type; BIFF2-4 (0x0009, 0x0209, 0x0409) have no
    // Compound File container and so are not seen here.
    if (!record_at(pos, type, length) || type != kBiffBof || length < 2)
        throw InvalidData("workbook stream does not begin with a BOF record");
    const bool biff8 = u16(stream, pos + 4) == 0x0600;
    pos += 4 + length;

    // Only the globals substream, which ends at its EOF, can carry the workbook's FILEPASS.
    while (record_at(pos, type, length)) {
        if (type == kBiffEof || type == kBiffBof)
            return OfficeEncryption::None;
        if (type == kBiffFilePass) {
            const QByteArray payload = stream.mid(pos + 4, length);
            if (!biff8)
                return OfficeEncryption::XorObfuscation; // Excel 5 knows nothing else
            if (payload.size() < 2)
                return OfficeEncryption::Unknown;
            const quint16 method = u16(payload, 0);
            if (method == 0)
                return OfficeEncryption::XorObfuscation;
            if (method == 1)
                return rc4_kind(version_at(payload, 2));
            return OfficeEncryption::Unknown;
        }
        pos += 4 + length;
    }
    return OfficeEncryption::None;
}

// Whether the trailer that qpdf read before it failed carries /Encrypt.
bool trailer_names_encryption(QPDF& pdf) {
    try {
        return pdf.getTrailer().hasKey("/Encrypt");
    } catch (...) {
        return false;
    }
}

} // namespace

OfficeEncryption office_encryption(const QString& path) {
    const QByteArray head = read_head(path, 8);
    // OOXML packages are ZIP files; a protected one is a Compound File instead.
    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06"))
        return OfficeEncryption::None;
    if (!CompoundFile::has_signature(head))
        throw InvalidData("not an Office document");

    const CompoundFile cfb(path);
    const auto info = cfb.find_stream(u"EncryptionInfo");
    if (info && cfb.find_stream(u"EncryptedPackage"))
        return package_kind(cfb.read_stream(*info, 8));
    if (const auto document = cfb.find_stream(u"WordDocument"))
        return word_kind(cfb, *document);
    auto workbook = cfb.find_stream(u"Workbook");
    if (!workbook)
        workbook = cfb.find_stream(u"Book");
    if (workbook)
        return workbook_kind(cfb.read_stream(*workbook, kWorkbookPrefix));
    throw InvalidData("no Word or Excel document inside the Compound File");
}

bool is_office_encrypted(const QString& path) {
    try {
        return office_encryption(path) != OfficeEncryption::None;
    } catch (const std::exception& e) {
        log_failure("Office file", path, what_of(e));
    } catch (...) {
        log_failure("Office file", path, QStringLiteral("unknown error"));
    }
    return false;
}

bool is_pdf_encrypted(const QString& path) {
    // A private logger with every channel discarded: the default one is shared by all
    // threads and writes to stderr.
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    QPDF pdf;
    pdf.setLogger(logger);
    pdf.setSuppressWarnings(true);
    try {
        if (!read_head(path, kPdfHeaderWindow).contains("%PDF-"))
            throw InvalidData("not a PDF file");
        pdf.processFile(QFile::encodeName(path).constData());
        return pdf.isEncrypted();
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password)
            return true;
        // qpdf refuses security handlers it does not know (a certificate /Filter, a newer
        // /R or /V) after it has read the trailer: the file is still encrypted.
        if (trailer_names_encryption(pdf))
            return true;
        log_failure("PDF", path, what_of(e));
    } catch (const std::exception& e) {
        log_failure("PDF", path, what_of(e));
    } catch (...) {
        log_failure("PDF", path, QStringLiteral("unknown error"));
    }
    return false;
}

bool is_file_encrypted(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"pdf")
        return is_pdf_encrypted(path);
    if (suffix == u"doc" || suffix == u"xls" || suffix == u"docx" || suffix == u"xlsx")
        return is_office_encrypted(path);
    return false;
}

} // namespace scrivara

#pragma once

#include <QString>
#include <QStringList>

namespace scrivara {

// Suffixes the system accepts, compared in lower case. The order is user-visible: it is the
// order of the "Supported: ..." texts.
inline const QStringList FILE_TYPES{
    QStringLiteral(".docx"), QStringLiteral(".doc"), QStringLiteral(".pdf"),
    QStringLiteral(".png"),  QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
};

// Name filter of the file dialog. It also offers spreadsheets and CSV files, which FILE_TYPES
// does not accept; the intake drops them.
inline const QString FILE_TYPES_FORMATED =
    QStringLiteral("All Supported (*.docx *.doc *.pdf *.xlsx *.xls *.csv *.png *.jpg *.jpeg);;"
                   "Documents (*.docx *.doc *.pdf);;"
                   "Spreadsheets (*.xlsx *.xls *.csv);;"
                   "Images (*.png *.jpg *.jpeg)");

// Office suffixes whose files can carry a password.
inline const QStringList OFFICE_PASSWORD_TYPES{
    QStringLiteral(".doc"),
    QStringLiteral(".xls"),
    QStringLiteral(".docx"),
    QStringLiteral(".xlsx"),
};

// The suffix of the path's last component as written, dot included: "report.PDF" gives
// ".PDF". A name without a dot, ending in a dot, or whose only dot leads (".profile") has none.
[[nodiscard]] QString file_suffix(const QString& path);

// Where a file name's extension starts when leading dots do not start one (".bashrc" has
// none, "a.tar.gz" starts at ".gz", "a." at its final dot): the index of that dot, or -1.
[[nodiscard]] qsizetype extension_start(const QString& name);

// MIME type of an upload or a record, by the lower-cased suffix: ".pdf" application/pdf,
// ".png" image/png, ".jpg" and ".jpeg" image/jpeg, anything else (Word files included)
// application/octet-stream.
[[nodiscard]] QString mime_type_for(const QString& path);

// Whether the lower-cased suffix of the path is one of FILE_TYPES. Looks at the name only.
[[nodiscard]] bool has_supported_extension(const QString& path);

// Throws scrivara::InvalidArgument "Unsupported file format: <suffix as written>. Supported:
// <FILE_TYPES>" when has_supported_extension(path) is false.
void check_supported_extension(const QString& path);

} // namespace scrivara

#pragma once

#include "core/toml_document.h"

#include <QList>
#include <QPair>
#include <QString>

#include <vector>

namespace scrivara {

// The rules of the document-types editor that need no widgets.

enum class CatalogForm { Array, Table };

// The form of document_types (the array form when absent), after checking the type of
// every entry and field key the editor reads; throws scrivara::Error naming the first
// value of the wrong type ("document_types[1].fields[0].required must be true or false").
CatalogForm check_catalog(const TomlDocument& catalog);

// The sort key of a type's name: full case folding, compared by code points.
[[nodiscard]] bool catalog_name_less(const QString& a, const QString& b);
// Positions 0..n-1 in the order of their names; equal names keep their order.
[[nodiscard]] std::vector<int> sorted_positions(const std::vector<QString>& names);

// A field name as it stands in a template: split at runs of white space, each word with
// its first character in upper case and the rest in lower case, joined ("invoice number"
// gives "InvoiceNumber", "InvoiceNumber" gives "Invoicenumber").
[[nodiscard]] QString camel_case_field(const QString& name);

// The file name a template gives with the examples of the fields (name, example) in
// order: "Preview: {name}.pdf", or "Preview: (no template)" for an empty template.
[[nodiscard]] QString template_preview(const QString& naming_template,
                                       const QList<QPair<QString, QString>>& fields);

} // namespace scrivara

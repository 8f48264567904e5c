/*
 * Shows and edits a catalogue of document types kept in a TOML file, working on one in-memory
 * copy, data_, that is written back whole on saving. Loading fills data_ and then the list; a list
 * item carries the position of its entry in data_, and selecting it copies that entry into the
 * detail widgets. Edits there set details_dirty_ and stay in the widgets until they are written
 * back, which must happen before the selection moves, the list is rebuilt or the file is saved.
 * The enabled flag is the exception: the list's checkbox and the detail checkbox write it to data_
 * at once and mirror each other. mode_ decides whether edits are accepted, and modified_ tells
 * that data_ or the widgets differ from the file.
 */
#include "gui/document_types_editor.h"

#include "gui/dialog_service.h"
#include "gui/document_types_rules.h"
#include "gui/theme_manager.h"
#include "utils/errors.h"
#include "utils/paths.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcDocTypes, "scrivara.gui.document_types_editor")

namespace scrivara {
namespace {

using Table = TomlDocument::table_type;
using Array = TomlDocument::array_type;

// In a 32-pixel row the 16-pixel box has 8 pixels above and below it. It ends 24 pixels from the
// left edge, so text starting at 31 leaves a gap of 7.
constexpr int kRowHeight = 32;
constexpr int kBoxSize = 16;
constexpr int kBoxLeft = 8;
constexpr int kTextLeft = 31;
constexpr int kTextRightMargin = 8;

// Base names for new entries; add_document_type() and add_field() append a number when the name is
// already taken.
const QString kNewTypeName = QStringLiteral("New Document Type");
const QString kNewFieldName = QStringLiteral("NewField");

QString from_std(const std::string& text) {
    return QString::fromStdString(text);
}

// Null both when the value is not a table and when the key is absent, so callers need one test.
// The pointer leads into the table itself and must not be kept across insertions or removals
// there.
const TomlDocument* member(const TomlDocument& table, const char* key) {
    if (!table.is_table())
        return nullptr;
    const Table& t = table.as_table();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// The fallback also covers a value of the wrong type: a name given as a number reads as empty text
// instead of throwing.
QString text_or(const TomlDocument& table, const char* key, const QString& fallback = {}) {
    const TomlDocument* value = member(table, key);
    return value && value->is_string() ? from_std(value->as_string().str) : fallback;
}

// Like text_or, a value that is not a boolean counts as absent.
bool bool_or(const TomlDocument& table, const char* key, bool fallback) {
    const TomlDocument* value = member(table, key);
    return value && value->is_boolean() ? value->as_boolean() : fallback;
}

// Sets a key, keeping the comments that stood with its old value.
void put(TomlDocument& table, const std::string& key, TomlDocument value) {
    // Indexing creates the key when it is missing, and then there are no comments to carry over.
    // They are copied out first because the assignment replaces the slot's comments together with
    // its value.
    TomlDocument& slot = table.as_table()[key];
    auto comments = slot.comments();
    slot = std::move(value);
    slot.comments() = std::move(comments);
}

TomlDocument text_value(const QString& text) {
    return TomlDocument(text.toStdString());
}

// The plain text of an edit as typed: no-break spaces kept, paragraph and line
// separators as line breaks.
QString plain_text_of(const QPlainTextEdit* edit) {
    // toPlainText() would turn no-break spaces into ordinary ones, so the raw text is taken and
    // its separators are converted here.
    QString text = edit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

// A cell that was never given an item has a null item and reads as empty text.
QString cell_text(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

// Tries path.bak, then path.bak1 up to path.bak999, and returns an empty string when all of them
// are taken; the caller must treat that as a failure.
QString first_free_backup(const QString& path) {
    for (int n = 0; n < 1000; ++n) {
        const QString candidate =
            n == 0 ? path + QStringLiteral(".bak") : path + QStringLiteral(".bak%1").arg(n);
        // exists() follows links and is false for a dangling one, so links are tested separately;
        // otherwise a name already used by a broken link would count as free.
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
    return {};
}

} // namespace

// ---- DocTypeDelegate ----

QRect DocTypeDelegate::_checkbox_rect(const QRect& row) {
    // Both paint() and editorEvent() take the box from here, so the clickable area matches the
    // drawn one. For a row at left 0, top 64 and height 32 the box starts at (8, 72).
    return {row.left() + kBoxLeft, row.top() + (row.height() - kBoxSize) / 2, kBoxSize, kBoxSize};
}

QSize DocTypeDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // The style decides the width, while the height is fixed; the list relies on that equal height
    // when it declares uniform item sizes.
    return {QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight};
}

// Lets the style draw the row's background and selection with the text, icon and check mark taken
// out, then draws the checkbox and the name by hand over it.
void DocTypeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    QStyleOptionViewItem panel(option);
    initStyleOption(&panel, index);
    // The name is kept before the option's text is cleared, since the style would otherwise draw
    // it a second time under the hand-drawn one.
    const QString name = panel.text;
    panel.text.clear();
    panel.icon = QIcon();
    panel.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QVariant flag = index.data(DocumentTypesPage::ENABLED_ROLE);
    // An item without the flag counts as enabled, the same default that editorEvent() and the list
    // filling use.
    const bool enabled = !flag.isValid() || flag.toBool();
    // Moving the edges in by half a pixel puts the one-pixel outline on pixel centres, which keeps
    // it sharp with antialiasing on.
    const QRectF box = QRectF(_checkbox_rect(option.rect)).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPalette& palette = option.palette;
    if (enabled) {
        painter->setPen(Qt::NoPen);
        // Colours come from the Active group whatever the widget's state, so the box looks the
        // same when the window loses focus.
        painter->setBrush(palette.color(QPalette::Active, QPalette::Highlight));
        painter->drawRoundedRect(box, 3, 3);
        QPen tick(palette.color(QPalette::Active, QPalette::HighlightedText), 2.0);
        tick.setCapStyle(Qt::RoundCap);
        tick.setJoinStyle(Qt::RoundJoin);
        painter->setPen(tick);
        painter->setBrush(Qt::NoBrush);
        const QPointF o = box.topLeft();
        // The tick's three points are offsets from the box's corner and are chosen for a 16-pixel
        // box; changing kBoxSize means changing them too.
        const QPointF points[] = {o + QPointF(3.5, 8.0), o + QPointF(6.5, 11.0),
                                  o + QPointF(12.0, 4.5)};
        painter->drawPolyline(points, 3);
    } else {
        painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Mid), 1.0));
        painter->setBrush(palette.color(QPalette::Active, QPalette::Base));
        painter->drawRoundedRect(box, 3, 3);
    }
    painter->restore();

    // A row 200 pixels wide leaves 200 - 31 - 8 = 161 pixels for the name.
    const QRect text_rect(option.rect.left() + kTextLeft, option.rect.top(),
                          option.rect.width() - kTextLeft - kTextRightMargin, option.rect.height());
    painter->save();
    painter->setFont(panel.font);
    painter->setPen(palette.color(QPalette::Active, QPalette::WindowText));
    // In a row narrower than 39 pixels the text width would be negative, so it is held at 0 before
    // the name is shortened.
    const QString shown =
        QFontMetrics(panel.font).elidedText(name, Qt::ElideRight, qMax(0, text_rect.width()));
    painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter->restore();
}

// Turns a left-button release inside the box into a flip of the enabled flag. The delegate touches
// just the model; the resulting dataChanged signal leads to _on_list_model_data_changed(), which
// updates data_ and the detail checkbox.
bool DocTypeDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (!read_only_ && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            _checkbox_rect(option.rect).contains(mouse->position().toPoint())) {
            const QVariant flag = index.data(DocumentTypesPage::ENABLED_ROLE);
            const bool enabled = !flag.isValid() || flag.toBool();
            // A missing flag reads as enabled, so the first click on such an item stores false.
            model->setData(index, !enabled, DocumentTypesPage::ENABLED_ROLE);
            // Reporting the event as handled keeps the base class from acting on the same release.
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// ---- DocumentTypesPage: building ----

DocumentTypesPage::DocumentTypesPage(const QString& toml_path, QWidget* parent)
    : QWidget(parent),
      toml_path_(toml_path.isEmpty()
                     ? expand_user(QStringLiteral("~/.scrivara/document_types.toml"))
                     : toml_path) {
    setObjectName(QStringLiteral("documentTypesPage"));
    setWindowTitle(QStringLiteral("Document Types Editor"));
    // The size a window of its own needs; inside the main window the stack decides.
    if (!parent)
        setMinimumSize(1100, 700);
    // The widgets must exist before loading, because _load_toml() fills the list and apply_mode()
    // sets the state of the buttons and editors. Loading may also show a message box while the
    // page is being constructed.
    _create_ui();
    _load_toml();
}

void DocumentTypesPage::_create_ui() {
    // A window too short for the details scrolls the page rather than squeezing its parts.
    auto* root = new QVBoxLayout(ThemeManager::make_scrolling_body(this));
    root->setContentsMargins(ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_TOP,
                             ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_BOTTOM);
    root->setSpacing(ThemeManager::SPACING_MD);

    auto* title = new QLabel(QStringLiteral("Document Types Editor"), this);
    title->setFont(ThemeManager::font_section_header());
    root->addWidget(title);
    root->addWidget(ThemeManager::make_hseparator(this));

    // Hidden while there is nothing to say; apply_mode() sets its text and visibility. Plain text
    // keeps characters in a message from being read as markup.
    notice_ = ThemeManager::make_muted_label({}, this);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->hide();
    root->addWidget(notice_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(_create_list_section());
    splitter->addWidget(_create_details_section());
    // Extra width is shared 1 to 3: of 400 additional pixels, about 100 go to the list and 300 to
    // the details.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    root->addWidget(splitter, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_button_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button_->setObjectName(QStringLiteral("cancelButton"));
    save_button_ = new QPushButton(QStringLiteral("Save Changes"), this);
    save_button_->setObjectName(QStringLiteral("primaryBtn"));
    save_button_->setDefault(true);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(save_button_);
    root->addLayout(buttons);

    // Cancel reads the file again, which drops unsaved edits without a question. In the failed
    // state it also serves as the retry.
    connect(cancel_button_, &QPushButton::clicked, this, [this] { _load_toml(); });
    connect(save_button_, &QPushButton::clicked, this, [this] { save_changes(); });
}

QWidget* DocumentTypesPage::_create_list_section() {
    auto* group = new QGroupBox(QStringLiteral("Document Types"), this);
    auto* layout = new QVBoxLayout(group);

    list_ = new QListWidget(group);
    list_->setObjectName(QStringLiteral("documentTypeList"));
    list_->setAlternatingRowColors(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    delegate_ = new DocTypeDelegate(list_);
    list_->setItemDelegate(delegate_);
    layout->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    add_type_button_ = new QPushButton(QStringLiteral("Add Type"), group);
    delete_button_ = new QPushButton(QStringLiteral("Delete"), group);
    // Nothing is selected yet; _on_type_selected() and apply_mode() switch the button on later.
    delete_button_->setEnabled(false);
    buttons->addWidget(add_type_button_);
    buttons->addWidget(delete_button_);
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(list_, &QListWidget::currentItemChanged, this, &DocumentTypesPage::_on_type_selected);
    // This one connection catches clicks on the drawn checkbox as well as flags set on an item
    // from the detail side.
    connect(list_->model(), &QAbstractItemModel::dataChanged, this,
            &DocumentTypesPage::_on_list_model_data_changed);
    connect(add_type_button_, &QPushButton::clicked, this, &DocumentTypesPage::add_document_type);
    connect(delete_button_, &QPushButton::clicked, this, &DocumentTypesPage::delete_document_type);
    return group;
}

// Stretches above and below keep the widget in the middle. The holder starts out as a child of the
// page, and the caller may give it another parent.
QWidget* DocumentTypesPage::_create_centered_widget(QWidget* widget) {
    auto* holder = new QWidget(this);
    auto* layout = new QVBoxLayout(holder);
    layout->addStretch();
    layout->addWidget(widget, 0, Qt::AlignCenter);
    layout->addStretch();
    return holder;
}

QWidget* DocumentTypesPage::_create_details_section() {
    auto* side = new QWidget(this);
    // The details scroll on their own: the splitter gives them no more than the window has,
    // and the wrapped preview needs its full height at the width they get.
    auto* side_layout = new QVBoxLayout(ThemeManager::make_scrolling_body(side));
    side_layout->setContentsMargins(0, 0, 0, 0);

    // The placeholder and the details share one layout; show_details() shows one and hides the
    // other.
    placeholder_ = new QLabel(QStringLiteral("← Select a document type to view details"), side);
    placeholder_->setObjectName(QStringLiteral("detailsPlaceholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setStyleSheet(QStringLiteral(
        "QLabel#detailsPlaceholder { color: palette(mid); font-size: 14px; font-style: italic; }"));
    placeholder_holder_ = _create_centered_widget(placeholder_);
    placeholder_holder_->setParent(side);
    side_layout->addWidget(placeholder_holder_, 1);

    details_ = new QWidget(side);
    details_->setObjectName(QStringLiteral("documentTypeDetails"));
    auto* layout = new QVBoxLayout(details_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ThemeManager::SPACING_MD);

    auto* basic = new QGroupBox(QStringLiteral("Basic Information"), details_);
    auto* basic_form = new QFormLayout(basic);
    name_edit_ = new QLineEdit(basic);
    description_edit_ = new QPlainTextEdit(basic);
    description_edit_->setMaximumHeight(60);
    enabled_check_ = new QCheckBox(basic);
    basic_form->addRow(QStringLiteral("Name:"), name_edit_);
    basic_form->addRow(QStringLiteral("Description:"), description_edit_);
    basic_form->addRow(QStringLiteral("Enabled:"), enabled_check_);
    layout->addWidget(basic);

    auto* fields = new QGroupBox(QStringLiteral("Fields"), details_);
    auto* fields_layout = new QVBoxLayout(fields);
    // The column order is relied on elsewhere by number: 0 name, 1 description, 2 required, 3
    // example. Column 2 holds a checkbox in a cell widget and has no item.
    fields_table_ = new QTableWidget(0, 4, fields);
    fields_table_->setObjectName(QStringLiteral("fieldsTable"));
    fields_table_->setHorizontalHeaderLabels(
        {QStringLiteral("Field Name"), QStringLiteral("Description"), QStringLiteral("Required"),
         QStringLiteral("Example")});
    QHeaderView* header = fields_table_->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    fields_table_->setAlternatingRowColors(true);
    // Single cells are selected rather than rows; delete_field() works from the row of the current
    // cell.
    fields_table_->setSelectionBehavior(QAbstractItemView::SelectItems);
    fields_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    fields_table_->setStyleSheet(QStringLiteral(
        "QTableWidget#fieldsTable { border: 1px solid palette(mid); border-radius: 4px; "
        "gridline-color: palette(mid); } QTableWidget#fieldsTable::item { border: none; }"));
    fields_layout->addWidget(fields_table_, 1);
    auto* field_buttons = new QHBoxLayout;
    add_field_button_ = new QPushButton(QStringLiteral("Add Field"), fields);
    add_field_button_->setObjectName(QStringLiteral("secondaryBtn"));
    delete_field_button_ = new QPushButton(QStringLiteral("Delete Field"), fields);
    delete_field_button_->setObjectName(QStringLiteral("secondaryBtn"));
    field_buttons->addWidget(add_field_button_);
    field_buttons->addWidget(delete_field_button_);
    field_buttons->addStretch();
    fields_layout->addLayout(field_buttons);
    layout->addWidget(fields, 1);

    auto* naming = new QGroupBox(QStringLiteral("Naming Template"), details_);
    auto* naming_layout = new QVBoxLayout(naming);
    auto* naming_form = new QFormLayout;
    template_edit_ = new QPlainTextEdit(naming);
    template_edit_->setMinimumHeight(60);
    template_edit_->setMaximumHeight(80);
    template_edit_->setPlaceholderText(QStringLiteral("{DocumentType}_{Field1}_{Field2}"));
    template_enabled_check_ = new QCheckBox(naming);
    // A type without a stored setting has its template enabled, which matches the default used
    // when details are loaded.
    template_enabled_check_->setChecked(true);
    naming_form->addRow(QStringLiteral("Template:"), template_edit_);
    naming_form->addRow(QStringLiteral("Enabled:"), template_enabled_check_);
    naming_layout->addLayout(naming_form);
    preview_label_ = new QLabel(QStringLiteral("Preview: (no template)"), naming);
    preview_label_->setObjectName(QStringLiteral("templatePreview"));
    preview_label_->setTextFormat(Qt::PlainText);
    preview_label_->setWordWrap(true);
    preview_label_->setStyleSheet(
        QStringLiteral("QLabel#templatePreview { background-color: palette(base); "
                       "border: 1px solid palette(mid); border-radius: 4px; padding: 8px; }"));
    naming_layout->addWidget(preview_label_);
    layout->addWidget(naming);

    side_layout->addWidget(details_, 1);
    details_->hide();

    // The connections come after the initial values are set, so building the widgets does not
    // reach the change handlers.
    connect(name_edit_, &QLineEdit::textChanged, this, [this] { _mark_modified(); });
    connect(description_edit_, &QPlainTextEdit::textChanged, this, [this] { _mark_modified(); });
    // Unlike the other editors, this checkbox has a handler that stores its value at once, so that
    // the list item follows it immediately.
    connect(enabled_check_, &QCheckBox::toggled, this,
            [this](bool on) { _on_enabled_check_changed(on ? Qt::Checked : Qt::Unchecked); });
    connect(fields_table_, &QTableWidget::itemChanged, this, [this] { _mark_modified(); });
    connect(template_edit_, &QPlainTextEdit::textChanged, this, [this] {
        _mark_modified();
        _update_preview();
    });
    connect(template_enabled_check_, &QCheckBox::toggled, this, [this] { _mark_modified(); });
    connect(add_field_button_, &QPushButton::clicked, this, &DocumentTypesPage::add_field);
    connect(delete_field_button_, &QPushButton::clicked, this, &DocumentTypesPage::delete_field);
    return side;
}

// ---- entries ----

TomlDocument* DocumentTypesPage::entry_at(int position) {
    // A position counts entries in the order data_ stores them, which can differ from the list
    // row. The result is null for a missing catalogue or a position outside it, and it leads into
    // data_, so it must be fetched again after entries are added or removed.
    if (!data_.is_table() || position < 0)
        return nullptr;
    Table& root = data_.as_table();
    auto it = root.find("document_types");
    if (it == root.end())
        return nullptr;
    TomlDocument& types = it.value();
    if (types.is_array()) {
        Array& items = types.as_array();
        return position < static_cast<int>(items.size()) ? &items[position] : nullptr;
    }
    if (types.is_table()) {
        Table& items = types.as_table();
        if (position >= static_cast<int>(items.size()))
            return nullptr;
        // In the table form the entry is reached by walking from the first key. The iterator's
        // value() is used because it gives write access to the entry.
        return &std::next(items.begin(), position).value();
    }
    return nullptr;
}

QString DocumentTypesPage::entry_name(int position) {
    // In the table form a type's name is its key rather than a "name" value inside the entry, so
    // the name is taken from the key at that position.
    if (mode_ == Mode::ReadOnly) {
        const Table& items = data_.as_table().at("document_types").as_table();
        if (position < 0 || position >= static_cast<int>(items.size()))
            return {};
        return from_std(std::next(items.begin(), position)->first);
    }
    const TomlDocument* entry = entry_at(position);
    return entry ? text_or(*entry, "name") : QString();
}

QListWidgetItem* DocumentTypesPage::item_for(int position) const {
    // Searches by the stored position instead of using it as a row, since the table form is listed
    // in a different order than it is stored. Null when no item carries the position.
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        if (item->data(INDEX_ROLE).toInt() == position)
            return item;
    }
    return nullptr;
}

QCheckBox* DocumentTypesPage::required_check(int row) const {
    // The checkbox sits inside a centring holder, so it has to be looked up as a child. A row
    // without a holder gives null, which callers check.
    QWidget* holder = fields_table_->cellWidget(row, 2);
    return holder ? holder->findChild<QCheckBox*>() : nullptr;
}

// ---- loading ----

void DocumentTypesPage::_load_toml() {
    // The new catalogue is built in a local value and moved into data_ at the end, so a failed
    // load leaves the entries on the page untouched.
    TomlDocument loaded;
    Mode mode = Mode::Editable;
    // A missing file is not an error: after a warning the page starts with an empty, editable
    // catalogue. The file itself is not created until the user saves.
    if (!QFileInfo::exists(toml_path_)) {
        dialog_service().warning(
            this, QStringLiteral("File Not Found"),
            QStringLiteral("Could not find %1.\nUsing empty configuration.").arg(toml_path_));
        Table root;
        root.emplace("version", TomlDocument(std::string("1.0")));
        root.emplace("document_types", TomlDocument(Array{}));
        loaded = TomlDocument(std::move(root));
    } else {
        try {
            loaded = parse_toml_file(toml_path_);
            // The form check is inside the try block as well, so an exception from it is handled
            // like a parse error.
            mode = check_catalog(loaded) == CatalogForm::Table ? Mode::ReadOnly : Mode::Editable;
        } catch (const std::exception& e) {
            const QString reason = QString::fromUtf8(e.what());
            qCWarning(lcDocTypes).noquote()
                << QStringLiteral("Could not load %1: %2").arg(toml_path_, reason);
            dialog_service().critical(this, QStringLiteral("Error Loading File"),
                                      QStringLiteral("Failed to load TOML file: %1").arg(reason));
            // What the page held stays, edits included; with nothing held nothing may be
            // written, so the file that failed is never replaced by an empty catalogue.
            if (mode_ != Mode::Failed)
                reload_error_ = reason;
            // The data stays as it was, but the notice and buttons must now reflect the failed
            // attempt.
            apply_mode();
            return;
        }
        // Just the array form is put into a new order; the table form keeps its order because
        // saving must write it back as it was loaded.
        if (mode == Mode::Editable) {
            Table& root = loaded.as_table();
            if (auto it = root.find("document_types"); it != root.end()) {
                Array& items = it.value().as_array();
                // All names are read before entries are moved out, as a moved entry no longer has
                // a name to compare.
                std::vector<QString> names;
                names.reserve(items.size());
                for (const TomlDocument& entry : items)
                    names.push_back(text_or(entry, "name"));
                Array sorted;
                sorted.reserve(items.size());
                // The result lists old positions in their new order: {2, 0, 1} puts the third
                // entry first. A later save writes this order, although modified_ stays false for
                // the reordering alone.
                for (const int position : sorted_positions(names))
                    sorted.push_back(std::move(items[position]));
                items = std::move(sorted);
            }
        }
    }

    data_ = std::move(loaded);
    mode_ = mode;
    reload_error_.clear();
    // The old position and dirty flag are dropped before the list is rebuilt, so text still in the
    // widgets cannot be written into an entry of the new catalogue.
    current_index_.reset();
    details_dirty_ = false;
    _populate_list();
    modified_ = false;
    // Runs after the list is filled, because the Delete button's state depends on the current
    // item.
    apply_mode();
}

// Sets the controls from mode_, reload_error_ and the current item. It can be called again at no
// cost and has to follow changes to the mode or the reload error.
void DocumentTypesPage::apply_mode() {
    const bool editable = mode_ == Mode::Editable;
    delegate_->set_read_only(!editable);
    add_type_button_->setEnabled(editable);
    delete_button_->setEnabled(editable && list_->currentItem() != nullptr);
    // Saving stays possible in the read-only mode, where data_ is written back as loaded; only the
    // failed mode blocks it.
    save_button_->setEnabled(mode_ != Mode::Failed);

    name_edit_->setReadOnly(!editable);
    description_edit_->setReadOnly(!editable);
    enabled_check_->setEnabled(editable);
    fields_table_->setEditTriggers(editable ? QAbstractItemView::DoubleClicked |
                                                  QAbstractItemView::EditKeyPressed |
                                                  QAbstractItemView::AnyKeyPressed
                                            : QAbstractItemView::NoEditTriggers);
    // Checkboxes of rows already in the table are switched here; rows added later take their state
    // from the mode in _add_field_row().
    for (int row = 0; row < fields_table_->rowCount(); ++row) {
        if (QCheckBox* box = required_check(row))
            box->setEnabled(editable);
    }
    add_field_button_->setEnabled(editable);
    delete_field_button_->setEnabled(editable);
    template_edit_->setReadOnly(!editable);
    template_enabled_check_->setEnabled(editable);

    // At most one notice is shown, and the failed state comes first, then the read-only form, then
    // a failed reload.
    QString notice;
    if (mode_ == Mode::Failed)
        notice = QStringLiteral("The document types could not be loaded, so nothing can be added "
                                "or saved. Correct the file and press Cancel to load it again.");
    else if (mode_ == Mode::ReadOnly)
        notice = QStringLiteral("This catalogue lists its types in the older table form. It is "
                                "shown read-only; saving writes it back unchanged.");
    else if (!reload_error_.isEmpty())
        notice = QStringLiteral("The file could not be loaded again; the document types shown "
                                "are those loaded before. Saving asks first and keeps a copy of "
                                "the file.");
    notice_->setText(notice);
    notice_->setVisible(!notice.isEmpty());
}

// Rebuilds the rows from data_ and drops the current selection together with details not yet
// written back. Callers that want to keep those details must run _save_current_type() first.
void DocumentTypesPage::_populate_list() {
    list_->clear();
    // A reset of the rows reports no change of the current row.
    _on_type_selected(nullptr, nullptr);

    const TomlDocument* types = member(data_, "document_types");
    // A missing "document_types", or one that is neither an array nor a table, gives an empty
    // list.
    const int count = !types              ? 0
                      : types->is_array() ? static_cast<int>(types->as_array().size())
                      : types->is_table() ? static_cast<int>(types->as_table().size())
                                          : 0;
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        order[static_cast<std::size_t>(i)] = i;
    if (types && types->is_table()) { // the table form lists by name, the file keeps its order
        std::vector<QString> names;
        for (int i = 0; i < count; ++i)
            names.push_back(from_std(std::next(types->as_table().begin(), i)->first));
        // The order holds stored positions, not rows. With the keys Receipt and Invoice stored in
        // that order and listed by name, row 0 carries position 1.
        order = sorted_positions(names);
    }

    for (const int position : order) {
        const TomlDocument* entry = entry_at(position);
        if (!entry)
            continue;
        auto* item = new QListWidgetItem;
        item->setText(types->is_table()
                          ? from_std(std::next(types->as_table().begin(), position)->first)
                          : text_or(*entry, "name"));
        item->setToolTip(QStringLiteral("Click checkbox to enable/disable"));
        // The roles are set before the item joins the list, so no dataChanged signal is sent and
        // filling the list does not count as an edit.
        item->setData(ENABLED_ROLE, bool_or(*entry, "enabled", true));
        item->setData(INDEX_ROLE, position);
        list_->addItem(item);
    }
}

// ---- selection and details ----

void DocumentTypesPage::_on_type_selected(QListWidgetItem* current, QListWidgetItem*) {
    // With no current item the pending details are dropped, not saved. Deleting a type depends on
    // this, and adding one saves them beforehand.
    if (!current) {
        current_index_.reset();
        details_dirty_ = false;
        show_details(false);
        delete_button_->setEnabled(false);
        return;
    }
    // Must run while current_index_ still names the previous entry and the widgets still show its
    // values; after the switch the edits would land in the newly selected type.
    if (current_index_ && details_dirty_)
        _save_current_type();
    const int position = current->data(INDEX_ROLE).toInt();
    TomlDocument* entry = entry_at(position);
    if (!entry)
        return;
    // Set before the details are loaded, since both the name lookup and the preview read it.
    current_index_ = position;
    show_details(true);
    delete_button_->setEnabled(mode_ == Mode::Editable);
    _load_type_details(*entry);
    details_dirty_ = false;
}

void DocumentTypesPage::show_details(bool shown) {
    placeholder_holder_->setVisible(!shown);
    details_->setVisible(shown);
}

void DocumentTypesPage::_load_type_details(const TomlDocument& entry) {
    // While this is set, the change handlers ignore signals caused by filling the widgets; without
    // it, merely selecting a type would mark the page as modified.
    filling_ = true;
    // Going through entry_name() shows the key as the name in the table form, where the entry need
    // not hold a name of its own.
    name_edit_->setText(current_index_ ? entry_name(*current_index_) : text_or(entry, "name"));
    description_edit_->setPlainText(text_or(entry, "description"));
    {
        const QSignalBlocker block(enabled_check_);
        enabled_check_->setChecked(bool_or(entry, "enabled", true));
    }
    // Removes the rows of the previous type together with their checkbox holders.
    fields_table_->setRowCount(0);
    if (const TomlDocument* fields = member(entry, "fields"); fields && fields->is_array()) {
        for (const TomlDocument& field : fields->as_array())
            _add_field_row(field);
    }
    const TomlDocument* naming = member(entry, "naming");
    // A type without a naming table shows an empty template that counts as enabled.
    template_edit_->setPlainText(naming ? text_or(*naming, "template") : QString());
    template_enabled_check_->setChecked(naming ? bool_or(*naming, "enabled", true) : true);
    filling_ = false;
    // The preview also depends on the field rows, so it is computed once more when everything is
    // in place, whether or not the template text changed.
    _update_preview();
}

// Appends one row and returns its index. It changes the table widget alone; storing the field in
// data_ is left to the caller.
int DocumentTypesPage::_add_field_row(const TomlDocument& field) {
    // The previous value is restored at the end, because this runs inside _load_type_details()
    // with the flag set and from add_field() with it clear. Resetting it to false would let the
    // rest of a load count as edits.
    const bool was_filling = filling_;
    filling_ = true;
    const int row = fields_table_->rowCount();
    fields_table_->insertRow(row);
    fields_table_->setItem(row, 0, new QTableWidgetItem(text_or(field, "name")));
    fields_table_->setItem(row, 1, new QTableWidgetItem(text_or(field, "description")));
    auto* holder = new QWidget(fields_table_);
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    holder_layout->setAlignment(Qt::AlignCenter);
    auto* box = new QCheckBox(holder);
    box->setChecked(bool_or(field, "required", false));
    box->setEnabled(mode_ == Mode::Editable);
    holder_layout->addWidget(box);
    fields_table_->setCellWidget(row, 2, holder);
    fields_table_->setItem(row, 3, new QTableWidgetItem(text_or(field, "example")));
    // Connected after the initial state is set, so that setting it is not reported as a change.
    connect(box, &QCheckBox::toggled, this, [this] { _mark_modified(); });
    filling_ = was_filling;
    return row;
}

void DocumentTypesPage::_update_preview() {
    if (!current_index_)
        return;
    // Names and examples come from the table cells rather than data_, so edits not yet written
    // back are included.
    QList<QPair<QString, QString>> fields;
    for (int row = 0; row < fields_table_->rowCount(); ++row)
        fields.append({cell_text(fields_table_, row, 0), cell_text(fields_table_, row, 3)});
    preview_label_->setText(template_preview(plain_text_of(template_edit_), fields));
}

// Copies the detail widgets into the current entry of data_ and clears details_dirty_. It does not
// touch the file, and modified_ stays set until a save succeeds.
void DocumentTypesPage::_save_current_type() {
    if (!current_index_ || mode_ != Mode::Editable)
        return;
    TomlDocument* entry = entry_at(*current_index_);
    if (!entry || !entry->is_table())
        return;
    put(*entry, "name", text_value(name_edit_->text()));
    put(*entry, "description", text_value(plain_text_of(description_edit_)));
    put(*entry, "enabled", TomlDocument(enabled_check_->isChecked()));

    // The array is built anew from the rows, so the table decides which fields exist and in what
    // order. A new property of a field has to be added here, in _add_field_row() and in
    // add_field().
    Array fields;
    for (int row = 0; row < fields_table_->rowCount(); ++row) {
        Table field;
        field.emplace("name", text_value(cell_text(fields_table_, row, 0)));
        field.emplace("description", text_value(cell_text(fields_table_, row, 1)));
        const QCheckBox* box = required_check(row);
        // A row without a checkbox is stored as not required.
        field.emplace("required", TomlDocument(box != nullptr && box->isChecked()));
        field.emplace("example", text_value(cell_text(fields_table_, row, 3)));
        fields.emplace_back(std::move(field));
    }
    put(*entry, "fields", TomlDocument(std::move(fields)));

    // The naming table keeps its own comments and those of its two keys.
    TomlDocument naming(Table{});
    if (const TomlDocument* old = member(*entry, "naming"); old && old->is_table()) {
        naming.comments() = old->comments();
        // Indexing creates empty values that carry just the old comments; the two put() calls
        // below then fill in the values and keep those comments.
        for (const char* key : {"template", "enabled"}) {
            if (const TomlDocument* value = member(*old, key))
                naming.as_table()[key].comments() = value->comments();
        }
    }
    put(naming, "template", text_value(plain_text_of(template_edit_)));
    put(naming, "enabled", TomlDocument(template_enabled_check_->isChecked()));
    {
        // Assigned directly instead of through put(), because the new table already carries the
        // comments it should have.
        TomlDocument& slot = entry->as_table()["naming"];
        slot = std::move(naming);
    }

    // The list shows the stored name, so a renamed type appears under its new name after this
    // write and not while it is being typed.
    _update_list_item_text();
    details_dirty_ = false;
}

void DocumentTypesPage::_update_list_item_text() {
    if (!current_index_)
        return;
    if (QListWidgetItem* item = item_for(*current_index_))
        item->setText(entry_name(*current_index_));
}

// Sets two flags with different lives: details_dirty_ ends when the widgets are written to data_,
// modified_ when the file is saved or loaded. Signals are ignored during filling, without a
// selected type, and outside the editable mode.
void DocumentTypesPage::_mark_modified() {
    if (filling_ || !current_index_ || mode_ != Mode::Editable)
        return;
    modified_ = true;
    details_dirty_ = true;
}

// ---- enabled flag, both ways ----

void DocumentTypesPage::_on_list_model_data_changed(const QModelIndex& top_left,
                                                    const QModelIndex& bottom_right,
                                                    const QList<int>& roles) {
    // Changes of other roles, such as the text set after a rename, arrive here too and are
    // ignored.
    if (!roles.contains(ENABLED_ROLE) || mode_ != Mode::Editable)
        return;
    for (int row = top_left.row(); row <= bottom_right.row(); ++row) {
        const QListWidgetItem* item = list_->item(row);
        if (!item)
            continue;
        const int position = item->data(INDEX_ROLE).toInt();
        TomlDocument* entry = entry_at(position);
        if (!entry)
            continue;
        const bool enabled = item->data(ENABLED_ROLE).toBool();
        // Stored right away, so a type can be switched on or off in the list without being
        // selected.
        put(*entry, "enabled", TomlDocument(enabled));
        // The comparison is false when no type is selected, so the detail checkbox changes just
        // for the type it shows.
        if (current_index_ == position) {
            // Blocked so that the checkbox does not report the change back through
            // _on_enabled_check_changed().
            const QSignalBlocker block(enabled_check_);
            enabled_check_->setChecked(enabled);
        }
        modified_ = true;
    }
}

// The opposite direction of the list handler: stores the flag, then passes it to the list item.
// The item's signal leads back to _on_list_model_data_changed(), which stores the same value and
// sets the checkbox with its signals blocked, so the exchange ends there.
void DocumentTypesPage::_on_enabled_check_changed(int state) {
    if (!current_index_ || filling_ || mode_ != Mode::Editable)
        return;
    TomlDocument* entry = entry_at(*current_index_);
    if (!entry)
        return;
    const bool enabled = state == Qt::Checked;
    put(*entry, "enabled", TomlDocument(enabled));
    if (QListWidgetItem* item = item_for(*current_index_))
        item->setData(ENABLED_ROLE, enabled);
    modified_ = true;
}

// ---- actions ----

void DocumentTypesPage::add_document_type() {
    if (mode_ != Mode::Editable)
        return;
    // Pending details go into data_ first, because rebuilding the list below drops them.
    if (current_index_ && details_dirty_)
        _save_current_type();

    Table& root = data_.as_table();
    if (root.find("document_types") == root.end())
        root.emplace("document_types", TomlDocument(Array{}));
    Array& types = root.at("document_types").as_array();

    // Names are compared exactly, including case, and entries without a text name are skipped.
    const auto taken = [&types](const QString& name) {
        return std::any_of(types.begin(), types.end(), [&name](const TomlDocument& entry) {
            const TomlDocument* value = member(entry, "name");
            return value && value->is_string() && from_std(value->as_string().str) == name;
        });
    };
    // Tries the plain name first and then counts up: with "New Document Type" and "New Document
    // Type 1" present, the result is "New Document Type 2".
    QString name = kNewTypeName;
    for (int n = 1; taken(name); ++n)
        name = kNewTypeName + QStringLiteral(" %1").arg(n);

    // The starting template repeats the name without spaces: "New Document Type 1" gives
    // {DocumentType}_{NewDocumentType1}. The spaces are removed from a copy, since the name itself
    // is still needed.
    Table naming;
    naming.emplace("template",
                   text_value(QStringLiteral("{DocumentType}_{") +
                              QString(name).remove(QLatin1Char(' ')) + QLatin1Char('}')));
    naming.emplace("enabled", TomlDocument(true));
    Table entry;
    entry.emplace("name", text_value(name));
    entry.emplace("description", TomlDocument(std::string()));
    entry.emplace("enabled", TomlDocument(true));
    entry.emplace("fields", TomlDocument(Array{}));
    entry.emplace("naming", TomlDocument(std::move(naming)));
    types.emplace_back(std::move(entry));

    _populate_list();
    // The new entry was appended and the array form is listed in stored order, so it is the last
    // row. Making it current loads its details through _on_type_selected().
    list_->setCurrentRow(list_->count() - 1);
    name_edit_->setFocus();
    // With the name selected, the first keystroke replaces the generated one.
    name_edit_->selectAll();
    modified_ = true;
}

void DocumentTypesPage::delete_document_type() {
    QListWidgetItem* item = list_->currentItem();
    if (!item || mode_ != Mode::Editable)
        return;
    // The question defaults to No, so pressing Enter by habit does not delete the type.
    if (!dialog_service().ask_yes_no(this, QStringLiteral("Confirm Delete"),
                                     QStringLiteral("Delete '%1'?").arg(item->text()), false))
        return;
    // Read before the list is rebuilt, which destroys the item.
    const int position = item->data(INDEX_ROLE).toInt();
    // The details belong to the entry that goes: nothing is written back.
    current_index_.reset();
    details_dirty_ = false;
    Array& types = data_.as_table().at("document_types").as_array();
    if (position >= 0 && position < static_cast<int>(types.size()))
        types.erase(types.begin() + position);
    // Entries behind the removed one move down by one: after position 1 goes, the old position 2
    // becomes 1. Rebuilding the list renews the positions the items carry.
    _populate_list();
    modified_ = true;
}

void DocumentTypesPage::add_field() {
    if (!current_index_ || mode_ != Mode::Editable)
        return;
    TomlDocument* entry = entry_at(*current_index_);
    if (!entry)
        return;
    Table& table = entry->as_table();
    // An entry loaded without fields gets an empty array here, so the new field has a place to go.
    if (table.find("fields") == table.end())
        table.emplace("fields", TomlDocument(Array{}));
    Array& stored = table.at("fields").as_array();
    const auto taken = [&stored](const QString& name) {
        return std::any_of(stored.begin(), stored.end(), [&name](const TomlDocument& field) {
            const TomlDocument* value = member(field, "name");
            return value && value->is_string() && from_std(value->as_string().str) == name;
        });
    };
    // The number follows without a space, unlike for types: NewField, then NewField1, then
    // NewField2.
    QString name = kNewFieldName;
    for (int n = 1; taken(name); ++n)
        name = kNewFieldName + QString::number(n);

    Table field;
    field.emplace("name", text_value(name));
    field.emplace("description", TomlDocument(std::string()));
    field.emplace("required", TomlDocument(false));
    field.emplace("example", TomlDocument(std::string("example")));
    TomlDocument value(std::move(field));
    // The row is filled before the value is moved into the stored array, after which it can no
    // longer be read.
    const int row = _add_field_row(value);
    stored.push_back(std::move(value));
    // Set directly, because _add_field_row() holds back the change signals while it fills the
    // cells.
    modified_ = true;
    details_dirty_ = true;
    fields_table_->setCurrentCell(row, 0);
    // Opens the name cell for typing at once, so the generated name can be replaced.
    fields_table_->editItem(fields_table_->item(row, 0));
}

void DocumentTypesPage::delete_field() {
    if (!current_index_ || mode_ != Mode::Editable)
        return;
    const int row = fields_table_->currentRow();
    // The current row is -1 when no cell has been chosen.
    if (row < 0) {
        dialog_service().information(this, QStringLiteral("No Selection"),
                                     QStringLiteral("Please select a field to delete."));
        return;
    }
    const QString name = cell_text(fields_table_, row, 0);
    if (!dialog_service().ask_yes_no(this, QStringLiteral("Confirm Delete"),
                                     QStringLiteral("Delete field '%1'?").arg(name), false))
        return;
    if (TomlDocument* entry = entry_at(*current_index_)) {
        Table& table = entry->as_table();
        if (auto it = table.find("fields"); it != table.end() && it->second.is_array()) {
            Array& stored = it.value().as_array();
            stored.erase(std::remove_if(stored.begin(), stored.end(),
                                        [&name](const TomlDocument& field) {
                                            // text_or() also gives empty text for a missing name,
                                            // so the second test keeps a field without that key
                                            // from matching a row whose name cell is empty.
                                            return text_or(field, "name") == name &&
                                                   member(field, "name") != nullptr;
                                        }),
                         stored.end());
        }
    }
    // The table has the last word: details_dirty_ makes the next write rebuild the stored array
    // from the rows. If two fields are called Date, both leave the array above, but the row that
    // remains is stored again.
    fields_table_->removeRow(row);
    modified_ = true;
    details_dirty_ = true;
}

// ---- saving and closing ----

bool DocumentTypesPage::confirm_replacing_unreadable_file() {
    // Called when the last reload failed and the page holds older data. Returns true when saving
    // may go on, which requires the user's consent and, if the file still exists, a finished copy
    // of it.
    const bool exists = QFileInfo::exists(toml_path_);
    const QString backup = exists ? first_free_backup(toml_path_) : QString();
    QString text = QStringLiteral("%1 could not be loaded again:\n%2\n\n"
                                  "Saving replaces it with the document types shown here.")
                       .arg(toml_path_, reload_error_);
    if (exists)
        text += QStringLiteral(" A copy of the file as it is now is kept as %1.").arg(backup);
    text += QStringLiteral("\n\nSave anyway?");
    if (!dialog_service().ask_yes_no(this, QStringLiteral("Replace Catalogue File?"), text, false))
        return false;
    if (!exists)
        return true;
    // An empty name means no free backup name was found. QFile::copy() does not overwrite, so it
    // also fails if the name was taken while the question was open; either way the save is given
    // up and the file stays as it is.
    if (backup.isEmpty() || !QFile::copy(toml_path_, backup)) {
        dialog_service().critical(
            this, QStringLiteral("Error"),
            QStringLiteral("Failed to save: could not keep a copy of %1").arg(toml_path_));
        return false;
    }
    qCInfo(lcDocTypes).noquote()
        << QStringLiteral("Kept a copy of %1 as %2 before replacing it").arg(toml_path_, backup);
    return true;
}

bool DocumentTypesPage::save_changes() {
    // In the failed state there is no loaded catalogue, so writing would replace the file with
    // nothing useful.
    if (mode_ == Mode::Failed)
        return false;
    // The file is written from data_, so edits still in the widgets have to be moved there first.
    if (current_index_ && details_dirty_)
        _save_current_type();
    // Asked before anything is written; a refusal leaves the edits in memory and the page still
    // marked as modified.
    if (!reload_error_.isEmpty() && !confirm_replacing_unreadable_file())
        return false;
    try {
        const QString folder = QFileInfo(toml_path_).absolutePath();
        // mkpath() also succeeds when the folder already exists, so this matters mainly for the
        // first save to a new location.
        if (!QDir().mkpath(folder))
            throw Error("Could not create the folder " + folder.toStdString());
        write_toml_file(toml_path_, data_);
    } catch (const std::exception& e) {
        const QString reason = QString::fromUtf8(e.what());
        qCWarning(lcDocTypes).noquote()
            << QStringLiteral("Failed to save %1: %2").arg(toml_path_, reason);
        dialog_service().critical(this, QStringLiteral("Error"),
                                  QStringLiteral("Failed to save: %1").arg(reason));
        // On failure modified_ and reload_error_ keep their values, so the user can try again and
        // is still asked about unsaved changes on closing.
        return false;
    }
    modified_ = false;
    // The file now matches the page, so the reload notice and the question about replacing the
    // file no longer apply; apply_mode() then hides the notice.
    reload_error_.clear();
    apply_mode();
    // Sent before the message box, so listeners learn of the change without waiting for the user
    // to close it.
    emit types_changed();
    dialog_service().information(this, QStringLiteral("Saved"),
                                 QStringLiteral("Document types saved successfully."));
    return true;
}

bool DocumentTypesPage::confirm_close() {
    // Nothing to lose, so no question is asked.
    if (!modified_)
        return true;
    const QMessageBox::StandardButton answer = dialog_service().ask(
        this, QStringLiteral("Unsaved Changes"), QStringLiteral("Save changes before closing?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    // Choosing Save allows closing only if the save succeeds; after an error or a refused
    // replacement the page stays open with its edits.
    if (answer == QMessageBox::Save)
        return save_changes();
    // Discard lets the page close; Cancel, or closing the question without a choice, does not.
    return answer == QMessageBox::Discard;
}

void DocumentTypesPage::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open when the user cancels or the save fails.
    if (confirm_close())
        event->accept();
    else
        event->ignore();
}

} // namespace scrivara

#pragma once

#include "core/toml_document.h"
#include "gui/document_types_rules.h"

#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace scrivara {

// Paints the rows of the type list: the item panel, a 16 px check box for the enabled
// flag and the name in the window-text colour. A release inside the box flips the flag.
class DocTypeDelegate final : public QStyledItemDelegate {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DocTypeDelegate)

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // No flips while the catalogue is read-only.
    void set_read_only(bool read_only) { read_only_ = read_only; }

    [[nodiscard]] static QRect _checkbox_rect(const QRect& row);

private:
    bool read_only_ = false;
};

// The editor of the document-type catalogue (document_types.toml), the file's only writer.
// Lists the types, edits one type's name, description, enabled flag, fields and naming
// template with a preview, adds and deletes types and fields, and saves the whole
// catalogue atomically, keeping keys it does not edit and the file's comments.
//
// The file is never lost: every entry and field is type-checked at load; when a load
// fails with nothing usable held, Save and Add are disabled; when a reload fails while an
// earlier catalogue is held, the next save asks first and keeps a copy of the file. A
// catalogue in the older table form is shown read-only and saved back unchanged.
class DocumentTypesPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DocumentTypesPage)

public:
    static constexpr int ENABLED_ROLE = Qt::UserRole + 1;
    static constexpr int INDEX_ROLE = Qt::UserRole + 2;

    // toml_path empty: ~/.scrivara/document_types.toml. Builds the page and loads the file.
    explicit DocumentTypesPage(const QString& toml_path = {}, QWidget* parent = nullptr);

    void add_document_type();
    void delete_document_type();
    void add_field();
    void delete_field();
    // True when the catalogue was written; failures are reported in a box.
    bool save_changes();
    void _load_toml();

    // Asks "Unsaved Changes" when there are unsaved edits. True when the page may close:
    // nothing to save, Discard, or Save that succeeded.
    [[nodiscard]] bool confirm_close();

    [[nodiscard]] bool is_modified() const { return modified_; }
    [[nodiscard]] bool is_read_only() const { return mode_ == Mode::ReadOnly; }
    [[nodiscard]] bool is_load_failed() const { return mode_ == Mode::Failed; }
    [[nodiscard]] const TomlDocument& data() const { return data_; }
    [[nodiscard]] const QString& toml_path() const { return toml_path_; }
    [[nodiscard]] std::optional<int> current_index() const { return current_index_; }

    [[nodiscard]] QListWidget* type_list() const { return list_; }
    [[nodiscard]] QLineEdit* name_edit() const { return name_edit_; }
    [[nodiscard]] QPlainTextEdit* description_edit() const { return description_edit_; }
    [[nodiscard]] QCheckBox* enabled_check() const { return enabled_check_; }
    [[nodiscard]] QTableWidget* fields_table() const { return fields_table_; }
    [[nodiscard]] QPlainTextEdit* template_edit() const { return template_edit_; }
    [[nodiscard]] QCheckBox* template_enabled_check() const { return template_enabled_check_; }
    [[nodiscard]] QLabel* preview_label() const { return preview_label_; }
    [[nodiscard]] QLabel* placeholder_label() const { return placeholder_; }
    [[nodiscard]] QWidget* details_widget() const { return details_; }
    [[nodiscard]] QLabel* notice_label() const { return notice_; }
    [[nodiscard]] QPushButton* add_type_button() const { return add_type_button_; }
    [[nodiscard]] QPushButton* delete_button() const { return delete_button_; }
    [[nodiscard]] QPushButton* add_field_button() const { return add_field_button_; }
    [[nodiscard]] QPushButton* delete_field_button() const { return delete_field_button_; }
    [[nodiscard]] QPushButton* cancel_button() const { return cancel_button_; }
    [[nodiscard]] QPushButton* save_button() const { return save_button_; }
    // The "Required" checkbox of a field row.
    [[nodiscard]] QCheckBox* required_check(int row) const;

signals:
    void types_changed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Editable: the array form (or no file). ReadOnly: the table form. Failed: nothing
    // usable was ever loaded, so nothing may be written.
    enum class Mode { Editable, ReadOnly, Failed };

    void _create_ui();
    QWidget* _create_list_section();
    QWidget* _create_details_section();
    QWidget* _create_centered_widget(QWidget* widget);
    void _populate_list();
    void _on_list_model_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right,
                                     const QList<int>& roles);
    void _on_enabled_check_changed(int state);
    void _on_type_selected(QListWidgetItem* current, QListWidgetItem* previous);
    void _load_type_details(const TomlDocument& entry);
    int _add_field_row(const TomlDocument& field);
    void _update_preview();
    void _save_current_type();
    void _update_list_item_text();
    void _mark_modified();

    void apply_mode();
    void show_details(bool shown);
    [[nodiscard]] TomlDocument* entry_at(int position);
    [[nodiscard]] QString entry_name(int position);
    [[nodiscard]] QListWidgetItem* item_for(int position) const;
    // Keeps a copy of the file before a save replaces a file that failed to load.
    [[nodiscard]] bool confirm_replacing_unreadable_file();

    QString toml_path_;
    TomlDocument data_;
    std::optional<int> current_index_;
    bool modified_ = false;      // edits since the last load or save
    bool details_dirty_ = false; // the details differ from the selected entry
    bool filling_ = false;       // the page itself is setting widgets
    Mode mode_ = Mode::Failed;
    QString reload_error_; // why the last load failed while a catalogue was held

    QListWidget* list_ = nullptr;
    DocTypeDelegate* delegate_ = nullptr;
    QPushButton* add_type_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QWidget* placeholder_holder_ = nullptr;
    QWidget* details_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QPlainTextEdit* description_edit_ = nullptr;
    QCheckBox* enabled_check_ = nullptr;
    QTableWidget* fields_table_ = nullptr;
    QPushButton* add_field_button_ = nullptr;
    QPushButton* delete_field_button_ = nullptr;
    QPlainTextEdit* template_edit_ = nullptr;
    QCheckBox* template_enabled_check_ = nullptr;
    QLabel* preview_label_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
};

} // namespace scrivara

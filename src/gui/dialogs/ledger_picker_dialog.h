#pragma once

#include "api/tally/cache.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace scrivara {

namespace tally {
class LedgerCreateWorker;
}

struct LedgerPickerOptions {
    LedgerSnapshot snapshot; // the company's cached ledgers: the only source of the list
    QString host;            // Tally address with its scheme, for a creation
    int port = 9000;
    QString company_name;              // the company in which a ledger is created
    std::shared_ptr<TallyCache> cache; // refreshed by a creation
    QString prompt;                    // shown in bold at the top
    QString suggested_name;            // initial search text and initial name on the create page
    QString group_filter;              // preselects the first group entry containing it
    QString suggested_parent_group;    // preselects the group on the create page
    bool allow_create = true;
};

// Settles a ledger name that Tally lacks: the user picks one of the company's cached ledgers or
// has a new one created in Tally. Run modally (run_ledger_picker); when it was accepted,
// chosen_name() holds the picked or created ledger. A creation runs on an unparented worker
// that outlives the picker: closing the picker meanwhile rejects it at once, and the late
// answer reaches nobody (the cache is refreshed all the same).
class LedgerPickerDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LedgerPickerDialog)

public:
    static constexpr int max_entries = 500;

    explicit LedgerPickerDialog(LedgerPickerOptions options, QWidget* parent = nullptr);
    ~LedgerPickerDialog() override;

    // The 12 groups offered for a new ledger, in order.
    [[nodiscard]] static const QStringList& default_parent_groups();

    [[nodiscard]] QString chosen_name() const { return chosen_name_; }
    [[nodiscard]] bool is_creating() const { return !creation_.isNull(); }

    // Pages: 0 pick, 1 create, 2 progress.
    [[nodiscard]] int current_page() const;
    [[nodiscard]] QLabel* prompt_label() const { return prompt_; }
    [[nodiscard]] QLineEdit* search_edit() const { return search_; }
    [[nodiscard]] QComboBox* group_combo() const { return group_combo_; }
    [[nodiscard]] QListWidget* ledger_list() const { return list_; }
    [[nodiscard]] QPushButton* create_new_button() const { return create_new_; }
    [[nodiscard]] QPushButton* select_button() const { return select_; }
    [[nodiscard]] QLineEdit* name_edit() const { return name_edit_; }
    [[nodiscard]] QComboBox* parent_group_combo() const { return parent_combo_; }
    [[nodiscard]] QPushButton* create_button() const { return create_; }
    [[nodiscard]] QLabel* progress_label() const { return progress_; }
    [[nodiscard]] QLabel* create_hint_label() const { return create_hint_; }

    void _apply_filter(const QString& query);
    void _on_pick_clicked();
    void _switch_to_create();
    void _switch_to_pick();
    void _on_create_clicked();

signals:
    // After a creation's answer has been handled (tests).
    void creation_handled(bool success);

public:
    void reject() override;

private:
    QWidget* _build_pick_view(const QString& initial_search);
    QWidget* _build_create_view(const QString& initial_name, const QString& suggested_parent);
    QWidget* _build_progress_view();
    void _populate_group_combo();
    void _on_group_changed();
    void _on_create_succeeded(const QString& ledger_name);
    void _on_create_failed(const QString& message);

    LedgerPickerOptions options_;
    std::vector<QString> lowered_names_; // per snapshot ledger
    std::vector<QString> lowered_groups_;
    QString chosen_name_;
    QPointer<tally::LedgerCreateWorker> creation_;
    bool closed_ = false;

    QLabel* prompt_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* group_combo_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* create_new_ = nullptr;
    QPushButton* select_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QComboBox* parent_combo_ = nullptr;
    QPushButton* create_ = nullptr;
    QLabel* progress_ = nullptr;
    QLabel* create_hint_ = nullptr;
};

// Runs the picker modally and returns its result code. Tests install a runner that drives the
// picker without a nested event loop; nullptr goes back to exec(). GUI thread only.
using LedgerPickerRunner = std::function<int(LedgerPickerDialog&)>;
int run_ledger_picker(LedgerPickerDialog& picker);
void set_ledger_picker_runner(LedgerPickerRunner runner);

} // namespace scrivara

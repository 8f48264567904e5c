#pragma once

#include "core/config_manager.h"

#include <QMap>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace scrivara {

class DropArea;
class OptionCard;
class RenamePatternBar;

// "{current}/{total}  ({pct}%)" and the percent, truncated toward zero (0 when total is 0).
[[nodiscard]] int progress_percent(int current, int total);

// Where a batch is prepared and watched: the intake panel, five option cards, the naming
// strip, the main button and the progress line. It only asks for a start or a stop; the
// window sets its states. Holds the window's configuration by reference: the cards that
// write settings change it in memory, and nothing here writes the file.
class ProcessPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProcessPage)

public:
    explicit ProcessPage(AppConfig& config, QWidget* parent = nullptr);

    void set_files_ready(int count);
    void set_no_files();
    void set_processing_state(bool processing);
    void set_done_state(int count);
    void update_progress(int current, int total);
    void reset_progress();
    // auto_rename, auto_organize, skip_hidden_files, force_reprocess.
    [[nodiscard]] QMap<QString, bool> get_options() const;
    void sync_from_config(AppConfig& config);

    [[nodiscard]] bool is_processing() const { return processing_; }

    DropArea* drop_area = nullptr;
    RenamePatternBar* pattern_bar = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* main_button = nullptr;
    OptionCard* card_rename = nullptr;
    OptionCard* card_organize = nullptr;
    OptionCard* card_skip_hidden = nullptr;
    OptionCard* card_auto_push_tally = nullptr;
    OptionCard* card_force_reprocess = nullptr;

signals:
    void start_requested();
    void stop_requested();

private:
    void set_button_style(const QString& object_name);
    void apply_cards_from_config();

    AppConfig* config_;
    bool processing_ = false;
};

} // namespace scrivara

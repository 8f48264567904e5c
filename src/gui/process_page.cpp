/*
 * Builds the page where a batch is set up and followed, and switches its main button between the
 * states of a run. The cards start from the configuration, and three of them write their changes
 * back into it through config_. A click on the main button emits a start or a stop request,
 * depending on processing_; the flag itself changes only when the owner calls set_processing_state
 * or set_done_state. Progress calls touch just the bar and the status text, so they are
 * independent of the button state.
 */
#include "gui/process_page.h"

#include "gui/drop_area.h"
#include "gui/option_card.h"
#include "gui/rename_pattern_bar.h"
#include "gui/theme_manager.h"
#include "gui/window_config.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace scrivara {

// Divides as double, so there is no current * 100 that could overflow an int; 2 of 3 gives 66.
int progress_percent(int current, int total) {
    if (total == 0)
        return 0;
    return static_cast<int>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
}

ProcessPage::ProcessPage(AppConfig& config, QWidget* parent) : QWidget(parent), config_(&config) {
    setObjectName(QStringLiteral("processPage"));
    // A window too short for the page scrolls it rather than squeezing its parts.
    auto* root = new QVBoxLayout(ThemeManager::make_scrolling_body(this));
    root->setContentsMargins(ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_TOP,
                             ThemeManager::CONTENT_MARGIN, ThemeManager::CONTENT_BOTTOM);
    root->setSpacing(ThemeManager::SPACING_MD);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(ThemeManager::SPACING_SM);
    auto* title = new QLabel(QStringLiteral("Process Documents"), this);
    title->setFont(ThemeManager::font_section_header());
    header->addWidget(title);
    header->addStretch();
    root->addLayout(header);
    root->addWidget(ThemeManager::make_hseparator(this));
    root->addSpacing(ThemeManager::SPACING_SM);

    // A missing setting gives "~" here, and one stored as an empty string is turned into "~" on
    // the next line.
    const QString input_dir = config_string_or(config, {"ui", "input_dir"}, QStringLiteral("~"));
    drop_area = new DropArea(input_dir.isEmpty() ? QStringLiteral("~") : input_dir, this);
    root->addWidget(drop_area, 1);

    root->addSpacing(ThemeManager::SPACING_LG);
    auto* options = new QLabel(QStringLiteral("Options"), this);
    options->setFont(ThemeManager::font_small_bold());
    root->addWidget(options);
    root->addSpacing(ThemeManager::SPACING_SM);

    // The cards keep their minimum width and take further rows when one row cannot hold them.
    auto* cards = new CardFlowLayout(12);
    card_rename = new OptionCard(QStringLiteral("Auto-rename"),
                                 QStringLiteral("Rename files using AI-extracted fields"),
                                 window_bool(config, {"processing", "auto_rename"}), this);
    card_organize = new OptionCard(QStringLiteral("Organize by type"),
                                   QStringLiteral("Sort into DocumentType/Year subfolders"),
                                   window_bool(config, {"processing", "auto_organize"}), this);
    card_organize->setToolTip(
        QStringLiteral("Files will be organized into:\nOutput/DocumentType/Year/renamed_file.pdf"));
    card_skip_hidden = new OptionCard(
        QStringLiteral("Skip hidden files"), QStringLiteral("Ignore dot-files and system files"),
        window_bool(config, {"processing", "skip_hidden_files"}), this);
    card_auto_push_tally =
        new OptionCard(QStringLiteral("Auto-push to Tally"),
                       QStringLiteral("Push purchase / invoice files automatically"),
                       config_bool_or(config, {"tally", "auto_push"}, false), this);
    card_auto_push_tally->setVisible(config_bool_or(config, {"tally", "enabled"}, false));
    card_force_reprocess =
        new OptionCard(QStringLiteral("Force re-process"),
                       QStringLiteral("Re-run files even if already processed"),
                       config_bool_or(config, {"processing", "force_reprocess"}, false), this);
    for (OptionCard* card :
         {card_rename, card_organize, card_skip_hidden, card_auto_push_tally, card_force_reprocess})
        cards->addWidget(card);
    root->addLayout(cards);

    // The handlers go through config_ and not the constructor's parameter, so after
    // sync_from_config they write to the new configuration. They are connected once the cards hold
    // their first values, so building the page writes nothing.
    connect(card_organize, &OptionCard::toggled, this, [this](bool checked) {
        config_set(*config_, {"processing", "auto_organize"}, AppConfig(checked));
    });
    connect(card_auto_push_tally, &OptionCard::toggled, this, [this](bool checked) {
        config_set(*config_, {"tally", "auto_push"}, AppConfig(checked));
    });
    connect(card_force_reprocess, &OptionCard::toggled, this, [this](bool checked) {
        config_set(*config_, {"processing", "force_reprocess"}, AppConfig(checked));
    });

    root->addSpacing(ThemeManager::SPACING_MD);
    pattern_bar = new RenamePatternBar(this);
    root->addWidget(pattern_bar);
    root->addSpacing(ThemeManager::SPACING_MD);

    main_button = new QPushButton(QStringLiteral("Select files to begin"), this);
    main_button->setObjectName(QStringLiteral("primaryBtn"));
    main_button->setEnabled(false);
    root->addWidget(main_button);
    // The flag is read at the time of the click, so this one connection serves both meanings of
    // the button.
    connect(main_button, &QPushButton::clicked, this, [this] {
        if (processing_)
            emit stop_requested();
        else
            emit start_requested();
    });

    auto* progress_row = new QHBoxLayout;
    progress_row->setContentsMargins(0, 0, 0, 0);
    progress_row->setSpacing(ThemeManager::SPACING_MD);
    progress_bar = new QProgressBar(this);
    progress_bar->setMaximumHeight(6);
    progress_bar->setTextVisible(false);
    progress_bar->setValue(0);
    status_label = new QLabel(QStringLiteral("Ready"), this);
    status_label->setObjectName(QStringLiteral("mutedLabel"));
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_label->setMinimumWidth(160);
    status_label->setFont(ThemeManager::font_caption());
    progress_row->addWidget(progress_bar, 1);
    progress_row->addWidget(status_label);
    root->addLayout(progress_row);
    root->addSpacing(ThemeManager::SPACING_SM);
}

// The style sheet picks the button's look by object name. Qt does not restyle a widget when its
// name changes, hence the unpolish and polish after the new name is set.
void ProcessPage::set_button_style(const QString& object_name) {
    main_button->setObjectName(object_name);
    main_button->style()->unpolish(main_button);
    main_button->style()->polish(main_button);
}

// Enables the button whatever the count is; set_no_files is the call that disables it.
void ProcessPage::set_files_ready(int count) {
    main_button->setText(count == 1 ? QStringLiteral("Process 1 File")
                                    : QStringLiteral("Process %1 Files").arg(count));
    set_button_style(QStringLiteral("primaryBtn"));
    main_button->setEnabled(true);
}

// Passes the current name back in, so the button keeps the look it had, for example "ghostBtn"
// after a finished run.
void ProcessPage::set_no_files() {
    main_button->setText(QStringLiteral("Select files to begin"));
    set_button_style(main_button->objectName());
    main_button->setEnabled(false);
}

// Switching off restores the flag and the look but leaves the text alone; set_files_ready,
// set_no_files and set_done_state each set their own.
void ProcessPage::set_processing_state(bool processing) {
    processing_ = processing;
    if (processing) {
        main_button->setText(QStringLiteral("Stop Processing"));
        set_button_style(QStringLiteral("dangerBtn"));
    } else {
        set_button_style(QStringLiteral("primaryBtn"));
    }
}

// Ends the run by itself: with processing_ cleared, the next click asks for a start. The count is
// not used.
void ProcessPage::set_done_state(int) {
    processing_ = false;
    main_button->setText(QStringLiteral("Process Again"));
    set_button_style(QStringLiteral("ghostBtn"));
    main_button->setEnabled(true);
}

// For 3 of 8 the bar goes to 37 and the label reads "3/8  (37%)".
void ProcessPage::update_progress(int current, int total) {
    const int pct = progress_percent(current, total);
    progress_bar->setValue(pct);
    status_label->setText(QStringLiteral("%1/%2  (%3%)").arg(current).arg(total).arg(pct));
}

void ProcessPage::reset_progress() {
    progress_bar->setValue(0);
    status_label->setText(QStringLiteral("Ready"));
}

// Reads the cards, not the configuration. The Tally card is left out of the map.
QMap<QString, bool> ProcessPage::get_options() const {
    return {{QStringLiteral("auto_rename"), card_rename->isChecked()},
            {QStringLiteral("auto_organize"), card_organize->isChecked()},
            {QStringLiteral("skip_hidden_files"), card_skip_hidden->isChecked()},
            {QStringLiteral("force_reprocess"), card_force_reprocess->isChecked()}};
}

// Keeps a pointer to the caller's object, which must outlive the page or the next sync. The
// pointer has to change before the cards do: a card that flips fires its handler, which would
// otherwise write the new value into the old configuration.
void ProcessPage::sync_from_config(AppConfig& config) {
    config_ = &config;
    apply_cards_from_config();
}

// Uses the same keys and fallbacks as the constructor, so both must change together. A connected
// card that flips here writes the value it was just given, which also stores a fallback for a key
// that was absent.
void ProcessPage::apply_cards_from_config() {
    const AppConfig& config = *config_;
    card_rename->setChecked(window_bool(config, {"processing", "auto_rename"}));
    card_organize->setChecked(window_bool(config, {"processing", "auto_organize"}));
    card_skip_hidden->setChecked(window_bool(config, {"processing", "skip_hidden_files"}));
    card_force_reprocess->setChecked(
        config_bool_or(config, {"processing", "force_reprocess"}, false));
    card_auto_push_tally->setChecked(config_bool_or(config, {"tally", "auto_push"}, false));
    card_auto_push_tally->setVisible(config_bool_or(config, {"tally", "enabled"}, false));
}

} // namespace scrivara

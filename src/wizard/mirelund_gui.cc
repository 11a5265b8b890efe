#include "wizard/mirelund_gui.h"

#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QSysInfo>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <tuple>

#include "analysis/files/private_access.h"
#include "analysis/model/ollama.h"
#include "analysis/platform/platform.h"
#include "analysis/records/records.h"
#include "analysis/text/text.h"
#include "analysis/workbook/workbook.h"
#include "wizard/look.h"
#include "wizard/server_status.h"
#include "wizard/texts.h"

namespace mirelund {

namespace {

namespace fs = std::filesystem;
using look::Align;
using look::arial;
using look::pad;

using look::q;
QColor colour(const std::string& name) { return QColor(q(name)); }

// The pages' fixed colours besides the window's own three (bg_color,
// primary_color, success_color).
constexpr const char* kHeadingGrey = "#333";    // the start page's heading
constexpr const char* kMutedGrey = "#666";      // subtitles, hints, secondary lines
constexpr const char* kButtonGrey = "#757575";  // Back, Cancel, Return to Main Page
constexpr const char* kExitRed = "#f44336";
constexpr const char* kOrange = "#ff9800";  // the VRAM warning

// Mirelund's own notices, such as the line about the server: darker shades of
// the pages' orange and green, so that text in them reads at 4.5:1 or more
// on the background.
constexpr const char* kWarningColour = "#A85300";
constexpr const char* kGoodNewsColour = "#2B7530";

// Whether the two paths name one file: the same file reached by two
// names, or the same path once made absolute.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  const fs::path pa = filesystem_path(a), pb = filesystem_path(b);
  if (fs::equivalent(pa, pb, ec) && !ec) return true;
  const fs::path ca = fs::weakly_canonical(pa, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(pb, ec);
  return !ec && ca == cb;
}

// The file dialogs' two filters.
std::vector<FileFilter> excel_filters() {
  return {{MirelundGUI::tr("Excel files").toStdString(), "*.xlsx"},
          {MirelundGUI::tr("All files").toStdString(), "*.*"}};
}

std::string last_component(const std::string& path) {
  return utf8_name(filesystem_path(path).filename());
}

// Qt's Fusion style with its own light palette: the flat, light theme of the
// radio buttons and the progress bar, whatever the desktop's theme.
void select_light_theme() {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(fusion);
    QApplication::setPalette(fusion->standardPalette());
  }
}

// A group or list frame on a sheet or column page: the left-aligned caption,
// then the list box in a white frame with a solid border.
QListWidget* list_group(QFrame* page, const QString& caption, const std::vector<std::string>& names,
                        const char* object_name) {
  QFrame* group = look::frame(page);
  look::stack(page, group, pad(20));
  look::stack(group, look::label(group, caption, arial(12, true)), pad(0, 10), Align::left);
  QFrame* list_frame = look::frame(group, Qt::white, true);
  look::stack(group, list_frame);
  QListWidget* list = look::list_box(list_frame, arial(11), 60, 10);
  list->setObjectName(object_name);
  QString accessible = caption;
  if (accessible.endsWith(':')) accessible.chop(1);
  list->setAccessibleName(accessible);
  for (const auto& name : names) {
    auto* item = new QListWidgetItem(q(name), list);
    item->setToolTip(q(name));  // the whole name, when the list elides it
  }
  look::stack(list_frame, list);
  return list;
}

// The row of Back and Next under a list, then the page shown: Enter and a
// double-click on an entry press Next.
void back_and_next(QFrame* page, QListWidget* list, const QColor& next_colour,
                   std::function<void()> back, std::function<void()> next_action) {
  QFrame* row = look::button_row(page);
  look::add_to_row(row, look::button(row, MirelundGUI::tr("← Back"), arial(11), Qt::white,
                                     colour(kButtonGrey), 15, 0, std::move(back)));
  QPushButton* next = look::button(row, MirelundGUI::tr("Next →"), arial(11, true), Qt::white,
                                   next_colour, 15, 0, std::move(next_action));
  look::add_to_row(row, next);
  look::stack(look::button_bar(page), row, pad(30, 20));
  look::press_on_enter(page, next);
  QObject::connect(list, &QListWidget::itemDoubleClicked, next, &QPushButton::click);
  page->show();
  list->setFocus();
}

// Swallows keys, clicks and wheel turns while it is installed.
class InputDropper : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
        event->accept();
        return true;
      default:
        return false;
    }
  }
};

// The window's smallest size: the pages' own 1024 x 768, but never more than
// the screen offers (less a title bar), so that a small screen or a large
// display scaling still shows the whole window; pages scroll within it.
QSize minimum_window_size(const QWidget* window) {
  constexpr int kTitleBar = 48;
  QSize minimum(1024, 768);
  if (const QScreen* screen = window->screen()) {
    const QSize room = screen->availableGeometry().size() - QSize(0, kTitleBar);
    if (room.isValid()) minimum = minimum.boundedTo(room);
  }
  return minimum;
}

// A spin box that a wheel turn changes only while it has the keyboard focus;
// otherwise the turn scrolls the page, as a turn over any other widget does.
class FocusedWheelSpinBox : public QSpinBox {
 public:
  explicit FocusedWheelSpinBox(QWidget* parent) : QSpinBox(parent) {
    setFocusPolicy(Qt::StrongFocus);  // a wheel turn alone gives no focus
  }

 protected:
  void wheelEvent(QWheelEvent* event) override {
    if (!hasFocus()) {
      event->ignore();
      return;
    }
    QSpinBox::wheelEvent(event);
  }
};

// How long the settings page waits after the last change of the server's
// address before it asks that server: not at every key typed.
constexpr std::chrono::milliseconds kServerRecheckDelay{500};

// Where the wizard keeps what it remembers from one use to the next: Qt's
// place for an application's settings (on Linux an INI file under
// ~/.config/Mirelund/). Tests point it elsewhere with QSettings::setPath.
constexpr const char* kRememberedAddressKey = "server/ollama_url";
constexpr const char* kRememberedParallelKey = "server/requests_at_once";
constexpr const char* kRememberedModelKey = "server/model";
constexpr const char* kRememberedStructuredKey = "server/structured";
constexpr const char* kRememberedFolderKey = "files/last_folder";
std::unique_ptr<QSettings> remembered_store() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("Mirelund"), QStringLiteral("Mirelund"));
}

// The settings name the server that gets every comment: another account
// must not be able to change them, whatever the umask. The folder, when
// Mirelund makes it, and the file are created for the owner alone before
// Qt writes (Qt keeps an existing file's mode when it rewrites it), and a
// file of the usual mode from before is made the owner's alone.
void make_store_private(const QSettings& store) {
  const fs::path file = filesystem_path(store.fileName().toStdString());
  const fs::path folder = file.parent_path();
  std::error_code ec;
  if (!fs::exists(folder, ec) && !ec) {
    fs::create_directories(folder.parent_path(), ec);
    create_new_folder(utf8_name(folder));
  }
  if (!fs::exists(file, ec) && !ec) {
    const int fd = create_new_file(utf8_name(file));
    if (fd >= 0) ::close(fd);
  } else {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
  }
}

// Writes one remembered value, the store made private first.
void remember(const char* key, const QString& value) {
  const auto store = remembered_store();
  make_store_private(*store);
  store->setValue(QString::fromUtf8(key), value);
  store->sync();
}

// Removes the user's own server, requests at once and model, so that the
// settings for all users of the computer (or the defaults) apply again.
void forget_remembered_server() {
  const auto store = remembered_store();
  for (const char* key : {kRememberedAddressKey, kRememberedParallelKey, kRememberedModelKey})
    store->remove(QString::fromUtf8(key));
  store->sync();
}

RememberedSettings read_remembered() {
  const auto store = remembered_store();
  RememberedSettings remembered;
  for (const auto& [key, field] : {std::pair{kRememberedAddressKey, &remembered.ollama_url},
                                   std::pair{kRememberedParallelKey, &remembered.parallel},
                                   std::pair{kRememberedModelKey, &remembered.model},
                                   std::pair{kRememberedStructuredKey, &remembered.structured}}) {
    const QVariant value = store->value(QString::fromUtf8(key));
    if (value.isValid()) *field = value.toString().toStdString();
  }
  return remembered;
}

// How long a page is shown before Return and Enter act on it. A key pressed
// twice in quick succession, or held down, was meant for the page before;
// the second press would otherwise act on a page nobody has read.
constexpr std::chrono::milliseconds kReturnGuard{500};

// Swallows Return and Enter on the window's pages while `takes_return` says
// no, and every auto-repeated one. Installed on the application, so that it
// sees the keys before the buttons and the pages' shortcuts do.
class ReturnGuard : public QObject {
 public:
  ReturnGuard(QWidget* window, std::function<bool()> takes_return)
      : window_(window), takes_return_(std::move(takes_return)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
      return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Message boxes and file dialogs are windows of their own: left alone.
    if (!widget || !window_ || (widget != window_ && !window_->isAncestorOf(widget))) return false;
    if (!key->isAutoRepeat() && takes_return_()) return false;
    event->accept();
    return true;
  }

 private:
  QPointer<QWidget> window_;
  std::function<bool()> takes_return_;
};

// Asks before the window's close control closes the window: `may_close`
// says whether it may.
class CloseGuard : public QObject {
 public:
  explicit CloseGuard(std::function<bool()> may_close) : may_close_(std::move(may_close)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    if (may_close_()) return false;
    event->ignore();
    return true;
  }

 private:
  std::function<bool()> may_close_;
};

// The position of the selected entry, if any.
std::optional<std::size_t> selected_row(QListWidget* list) {
  if (!list) return std::nullopt;
  const QList<QListWidgetItem*> selected = list->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  int row = list->row(selected.first());
  if (row < 0) return std::nullopt;
  return static_cast<std::size_t>(row);
}

}  // namespace

MirelundGUI::MirelundGUI(QWidget* root, Dialogs& dialogs)
    : root(root),
      dialogs_(dialogs),
      post_target_(std::make_unique<QObject>()),
      window_alive_(root),
      return_guard_(std::make_unique<ReturnGuard>(root, [this] { return takes_return(); })),
      close_guard_(std::make_unique<CloseGuard>([this] { return close_requested(); })) {
  QCoreApplication::instance()->installEventFilter(return_guard_.get());
  root->installEventFilter(close_guard_.get());
  state_.windows = QSysInfo::productType() == QStringLiteral("windows");
  temp_folder = private_folder_root();
  if (temp_folder.empty()) temp_folder = QDir::tempPath().toStdString();
  window_folder = new_window_folder_name();
  root->setWindowTitle(QStringLiteral("Mirelund"));
  const QSize minimum = minimum_window_size(root);
  root->resize(minimum);
  root->setMinimumSize(minimum);
  root->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  select_light_theme();
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, colour(bg_color));
  root->setPalette(palette);
  root->setAutoFillBackground(true);
  state_.restore(read_remembered());
  show_main_page();
  start_time.reset();
}

MirelundGUI::~MirelundGUI() {
  if (window_alive_) root->removeEventFilter(close_guard_.get());
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
  model_queries_ = {};  // each asked to stop, then joined
}

void MirelundGUI::post(std::function<void()> action) {
  QMetaObject::invokeMethod(
      post_target_.get(),
      [this, action = std::move(action)] {
        if (window_alive_) action();
      },
      Qt::QueuedConnection);
}

void MirelundGUI::clear_window() {
  // Detached at once, destroyed when control is back in the event loop: the
  // button or list whose signal led here is still on the call stack.
  const auto children = root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    if (child->isWindow()) continue;  // a dialog parented to the window is not a page widget
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
  delete root->layout();
  ++page_serial_;
  file_display = nullptr;
  sheet_listbox = column_listbox = nullptr;
  progress_label = batch_label = elapsed_time_label = estimated_time_label = status_label = nullptr;
  server_status_label = nullptr;
  group_combobox = nullptr;
  server_address_field = nullptr;
  parallel_spinbox = nullptr;
  if (server_recheck_) server_recheck_->stop();
  server_recheck_ = nullptr;
  progress_bar = nullptr;
  cancel_button = nullptr;
  model_radios_ = nullptr;
  if (elapsed_ticker_) elapsed_ticker_->stop();
  elapsed_ticker_ = nullptr;
}

void MirelundGUI::drop_pending_input() {
  InputDropper dropper;
  QCoreApplication::instance()->installEventFilter(&dropper);
  QCoreApplication::processEvents();
  QCoreApplication::instance()->removeEventFilter(&dropper);
}

void MirelundGUI::page_shown() { return_from_ = state_.clock() + kReturnGuard; }

bool MirelundGUI::takes_return() const { return state_.clock() >= return_from_; }

void MirelundGUI::show_main_page() {
  clear_window();
  QFrame* page = look::centred_page(root, colour(bg_color));
  look::stack(page,
              look::label(page, QStringLiteral("Mirelund"), arial(24, true), colour(kHeadingGrey)),
              pad(0, 10));
  look::stack(page,
              look::label(page, tr("Spanish patient survey comments analyzed using Ollama"),
                          arial(12), colour(kMutedGrey)),
              pad(0, 40));
  look::stack(page, look::label(page, tr("Select Excel File (.xlsx)"), arial(14, true)),
              pad(0, 15));
  file_display = look::label(page, tr("No file selected"), arial(10), {}, Qt::white);
  file_display->setObjectName("file_display");
  look::add_border(file_display);
  look::size_in_chars(file_display, 50, 2);
  look::stack(page, file_display, pad(0, 15));
  look::stack(page,
              look::button(page, tr("📁 Browse Files"), arial(12, true), Qt::white,
                           colour(primary_color), 20, 2, [this] { browse_file(); }),
              pad(0, 20));
  look::stack(page,
              look::button(page, tr("Exit"), arial(10), Qt::white, colour(kExitRed), 15, 0,
                           [this] { exit_app(); }),
              pad(30, 0));
  page->show();
  page_shown();
}

void MirelundGUI::browse_file() {
  dialogs_.start_in(dialog_folder());
  std::optional<std::string> path =
      dialogs_.open_file(tr("Select Excel File").toStdString(), excel_filters());
  if (!path) return;
  file_path = *path;
  remember(kRememberedFolderKey, q(utf8_name(filesystem_path(*path).parent_path())));
  if (file_display)
    look::set_name_text(file_display, {}, q(last_component(*path)),
                        file_display->contentsRect().width() - 8);
  show_sheet_selection();
}

void MirelundGUI::show_sheet_selection() {
  clear_window();
  std::vector<std::string> names;
  try {
    names = list_sheet_names(file_path.value_or(""));
  } catch (const std::exception& e) {
    dialogs_.error(tr("Error").toStdString(),
                   tr("Failed to read Excel file:").toStdString() + "\n" + e.what());
    show_main_page();
    return;
  }

  QFrame* page = look::filling_page(root, colour(bg_color));
  look::stack(page, look::label(page, tr("Select Sheet"), arial(20, true)), pad(0, 20));
  sheet_listbox = list_group(page, tr("Available Sheets:"), names, "sheet_listbox");
  if (!names.empty()) sheet_listbox->setCurrentRow(0);

  back_and_next(
      page, sheet_listbox, colour(primary_color), [this] { show_main_page(); },
      [this, names] { select_sheet(names); });
  drop_pending_input();
  page_shown();
}

void MirelundGUI::select_sheet(const std::vector<std::string>& sheet_names) {
  std::optional<std::size_t> row = selected_row(sheet_listbox);
  if (!row || *row >= sheet_names.size()) {
    dialogs_.warning(tr("Warning").toStdString(), tr("Please select a sheet").toStdString());
    return;
  }
  sheet_name = sheet_names[*row];
  show_column_selection();
}

void MirelundGUI::show_column_selection() {
  clear_window();
  std::vector<std::string> names;
  try {
    names = read_header_row(file_path.value_or(""), sheet_name.value_or(""));
  } catch (const std::exception& e) {
    // A workbook that has gone (or can no longer be read at all) is said
    // once, as the sheet page would say it, and leads to the start page.
    try {
      list_sheet_names(file_path.value_or(""));
    } catch (const std::exception& whole) {
      dialogs_.error(tr("Error").toStdString(),
                     tr("Failed to read Excel file:").toStdString() + "\n" + whole.what());
      show_main_page();
      return;
    }
    dialogs_.error(tr("Error").toStdString(),
                   tr("Failed to read sheet:").toStdString() + "\n" + e.what());
    show_sheet_selection();
    return;
  }
  for (std::string& name : names) name = trim(name);
  id_column_name = identifier_column(names);

  QFrame* page = look::filling_page(root, colour(bg_color));
  look::stack(page,
              look::label(page, tr("Select Column Containing Patient Comments"), arial(20, true)),
              pad(0, 10));
  QLabel* sheet_line = look::label(page, {}, arial(11), colour(kMutedGrey));
  look::set_name_text(sheet_line, tr("Sheet: "), q(sheet_name.value_or("")), look::kNameWidth);
  look::stack(page, sheet_line, pad(0, 20));
  column_listbox = list_group(page, tr("Available Columns:"), names, "column_listbox");
  if (const auto preselected = comment_column(names))
    column_listbox->setCurrentRow(static_cast<int>(*preselected));

  back_and_next(
      page, column_listbox, colour(primary_color), [this] { show_sheet_selection(); },
      [this, names] { select_column(names); });
  drop_pending_input();
  page_shown();
}

void MirelundGUI::select_column(const std::vector<std::string>& column_names) {
  std::optional<std::size_t> row = selected_row(column_listbox);
  if (!row || *row >= column_names.size()) {
    dialogs_.warning(tr("Warning").toStdString(), tr("Please select a column").toStdString());
    return;
  }
  column_name = column_names[*row];
  sheet_columns_ = column_names;
  show_batch_size_selection();
}

void MirelundGUI::show_batch_size_selection() {
  clear_window();
  QFrame* page = look::centred_page(root, colour(bg_color));
  look::stack(page, look::label(page, tr("Configure Analysis"), arial(20, true)), pad(0, 20));

  QFrame* batch_group = look::frame(page);
  look::stack(page, batch_group, pad(20));
  look::stack(batch_group,
              look::label(batch_group, tr("Batch Size (comments per batch):"), arial(12, true)),
              pad(0, 10), Align::left);
  QFrame* spin_frame = look::frame(batch_group);
  auto* spin = new FocusedWheelSpinBox(spin_frame);
  spin->setObjectName("batch_size");
  spin->setAccessibleName(tr("Batch Size (comments per batch)"));
  spin->setFont(arial(14));
  // The range is enforced: the arrows stop at the ends and the field refuses
  // typed values outside it, so a run never gets a batch size it cannot use.
  spin->setRange(1, 50);
  spin->setSingleStep(1);
  spin->setWrapping(false);
  spin->setValue(batch_size);
  look::size_in_chars(spin, 10, 0, 12);
  QObject::connect(spin, &QSpinBox::valueChanged, spin, [this](int value) { batch_size = value; });
  look::stack(spin_frame, spin);
  look::stack(batch_group, spin_frame, pad(10));
  // One label a line: a line with a sign from a fallback font is drawn
  // taller than the label's font says, and a second line would be cut.
  const QStringList recommendations =
      tr("⚠️ Recommended for gemma2:9b model: 5\n⚠️ Recommended for gemma2:2b model: 3")
          .split('\n');
  for (int i = 0; i < recommendations.size(); ++i)
    look::stack(
        batch_group,
        look::label(batch_group, recommendations[i], arial(10, true), colour(success_color)),
        pad(i == 0 ? 5 : 0, i + 1 == recommendations.size() ? 5 : 0));
  auto* vram = look::label(batch_group, tr("Only increase if you have sufficient VRAM (8GB+)"),
                           arial(9), colour(kOrange));
  vram->setToolTip(tr("Graphics memory (VRAM) of 8 GB or more"));
  look::wrap_at(vram, 400);
  look::stack(batch_group, vram, pad(0, 20));

  // The server, which in a hospital is rarely the desk's own machine, and
  // how many requests it gets at once; both remembered for the next use. One
  // row, so that the page still fits the smallest window.
  auto* server_row = new QFrame(page);
  auto* server_layout = new QHBoxLayout(server_row);
  server_layout->setContentsMargins(0, 0, 0, 0);
  server_layout->setSpacing(10);
  server_layout->addWidget(look::label(server_row, tr("Ollama server:"), arial(12, true)));
  server_address_field = new QLineEdit(q(ollama_url), server_row);
  server_address_field->setObjectName("ollama_url");
  server_address_field->setAccessibleName(tr("Ollama server"));
  server_address_field->setFont(arial(11));
  look::size_in_chars(server_address_field, 26, 0);
  server_layout->addWidget(server_address_field);
  server_layout->addSpacing(10);
  server_layout->addWidget(look::label(server_row, tr("Requests at once:"), arial(12, true)));
  parallel_spinbox = new FocusedWheelSpinBox(server_row);
  parallel_spinbox->setObjectName("parallel");
  parallel_spinbox->setAccessibleName(tr("Requests at once"));
  parallel_spinbox->setFont(arial(11));
  parallel_spinbox->setRange(1, kMostRequestsAtOnce);
  parallel_spinbox->setWrapping(false);
  parallel_spinbox->setValue(parallel);
  look::size_in_chars(parallel_spinbox, 5, 0, 12);
  server_layout->addWidget(parallel_spinbox);
  QPushButton* reset = look::button(server_row, tr("Reset"), arial(10), Qt::white,
                                    colour(kButtonGrey), 10, 0, [this] {
                                      // Back to the site's settings (or the
                                      // defaults): the user's own go.
                                      forget_remembered_server();
                                      state_.reset_remembered();
                                      state_.restore(read_remembered());
                                      {
                                        const QSignalBlocker quiet(parallel_spinbox);
                                        parallel_spinbox->setValue(parallel);
                                      }
                                      server_address_field->setText(q(ollama_url));
                                      state_.server_answer = {};
                                      show_model_choices();
                                      show_server_status();
                                      if (server_recheck_) server_recheck_->stop();
                                      query_server_models();
                                    });
  reset->setObjectName("reset_server_settings");
  reset->setToolTip(
      tr("Puts the server, the requests at once and the model back to this computer's settings "
         "for all users, or else to %1, 1 and gemma2:9b")
          .arg(q(std::string(kDefaultOllamaUrl))));
  server_layout->addWidget(reset);
  look::stack(page, server_row, pad(0, 3));
  server_recheck_ = new QTimer(server_row);
  server_recheck_->setSingleShot(true);
  server_recheck_->setInterval(kServerRecheckDelay);
  QObject::connect(server_recheck_, &QTimer::timeout, server_recheck_,
                   [this] { query_server_models(); });
  QObject::connect(server_address_field, &QLineEdit::textEdited, server_address_field,
                   [this](const QString& text) { server_address_typed(text); });
  QObject::connect(parallel_spinbox, &QSpinBox::valueChanged, parallel_spinbox, [this](int value) {
    parallel = value;
    remember_settings();
  });
  auto* parallel_hint = look::label(
      page, tr("More than 1 helps only when the server is set up to answer several at once"),
      arial(9), colour(kMutedGrey));
  parallel_hint->setObjectName("parallel_hint");
  parallel_hint->setToolTip(
      tr("The Ollama server must run with OLLAMA_NUM_PARALLEL above 1, or several servers must "
         "share the work behind one address"));
  look::wrap_at(parallel_hint, 800);
  look::stack(page, parallel_hint, pad(0, 0));

  QFrame* model_group = look::frame(page);
  look::stack(page, model_group, pad(20));
  look::stack(model_group, look::label(model_group, tr("Select AI Model:"), arial(12, true)),
              pad(0, 10), Align::left);
  model_radios_ = look::frame(model_group);
  model_radios_->setObjectName("model_radios");
  look::stack(model_group, model_radios_, pad(0), Align::left);
  show_model_choices();
  server_status_label = look::label(model_group, {}, arial(10));
  server_status_label->setObjectName("server_status_label");
  look::stack(model_group, server_status_label, pad(5), Align::left);
  auto* hint = look::label(model_group, tr("💡 Choose based on your available GPU memory"), arial(9),
                           colour(kMutedGrey));
  look::wrap_at(hint, 400);
  look::stack(model_group, hint, pad(5, 0));

  // How the model is asked: its answers held to their form (remembered),
  // and every comment asked again instead of taking kept answers.
  auto* structured_box =
      new QCheckBox(tr("Hold the model to the answer's form (needs Ollama 0.5 or later)"), page);
  structured_box->setObjectName("structured");
  structured_box->setFont(arial(10));
  structured_box->setChecked(state_.settings.structured);
  structured_box->setToolTip(
      tr("The server lets the model write only answers of the form Mirelund reads; an older "
         "server refuses the requests, and then this must be turned off"));
  QObject::connect(structured_box, &QCheckBox::toggled, structured_box, [this](bool on) {
    state_.settings.structured = on;
    remember_settings();
  });
  look::stack(page, structured_box, pad(10, 0));
  auto* fresh_box = new QCheckBox(tr("Ask the model again for every comment"), page);
  fresh_box->setObjectName("fresh");
  fresh_box->setFont(arial(10));
  fresh_box->setChecked(state_.settings.fresh);
  fresh_box->setToolTip(
      tr("Otherwise the answers kept from an earlier analysis of the same workbook are used"));
  QObject::connect(fresh_box, &QCheckBox::toggled, fresh_box,
                   [this](bool on) { state_.settings.fresh = on; });
  look::stack(page, fresh_box, pad(2, 10));

  // The comparison: the choice stays for as long as the window, unless the
  // sheet now chosen has no such column.
  if (group_column_name && std::find(sheet_columns_.begin(), sheet_columns_.end(),
                                     *group_column_name) == sheet_columns_.end())
    group_column_name.reset();
  const QString no_comparison = tr("(no comparison)");
  // The label and the drop-down share one row, so that the page still fits
  // the smallest window.
  auto* compare_row = new QFrame(page);
  auto* compare_layout = new QHBoxLayout(compare_row);
  compare_layout->setContentsMargins(0, 0, 0, 0);
  compare_layout->setSpacing(10);
  compare_layout->addWidget(look::label(compare_row, tr("Compare by:"), arial(12, true)));
  group_combobox = new QComboBox(compare_row);
  group_combobox->setObjectName("group_combobox");
  group_combobox->setAccessibleName(tr("Compare by"));
  group_combobox->setToolTip(
      tr("Adds a sheet \"Comparación\" to the report: sentiment and topics for each value of "
         "this column"));
  group_combobox->setFont(arial(11));
  group_combobox->addItem(no_comparison);
  for (const std::string& name : sheet_columns_) group_combobox->addItem(q(name));
  if (group_column_name)
    group_combobox->setCurrentIndex(
        1 + static_cast<int>(
                std::find(sheet_columns_.begin(), sheet_columns_.end(), *group_column_name) -
                sheet_columns_.begin()));
  look::size_in_chars(group_combobox, 30, 0);
  compare_layout->addWidget(group_combobox);
  look::stack(page, compare_row);

  QFrame* summary = look::frame(page, Qt::white, true);
  look::stack(page, summary, pad(20), Align::centre, 20);
  look::stack(summary, look::label(summary, tr("Analysis Summary:"), arial(11, true)), pad(10, 5),
              Align::left, 15);
  const QString compare_prefix = tr("Compare by: ");
  const std::tuple<QString, QString, look::Spacing> lines[] = {
      {tr("File: "), q(last_component(file_path.value_or(""))), pad(2)},
      {tr("Sheet: "), q(sheet_name.value_or("")), pad(2)},
      {tr("Column: "), q(column_name.value_or("")), pad(2)},
      {compare_prefix, group_column_name ? q(*group_column_name) : no_comparison, pad(2, 10)},
  };
  QLabel* compare_line = nullptr;
  for (const auto& [prefix, name, spacing] : lines) {
    QLabel* line = look::label(summary, {}, arial(10));
    look::set_name_text(line, prefix, name, look::kNameWidth);
    line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    look::stack(summary, line, spacing, Align::left, 15);
    compare_line = line;
  }
  compare_line->setObjectName("group_summary");
  QObject::connect(group_combobox, &QComboBox::currentIndexChanged, group_combobox,
                   [this, compare_line, compare_prefix, no_comparison](int index) {
                     if (index <= 0 || static_cast<std::size_t>(index) > sheet_columns_.size())
                       group_column_name.reset();
                     else
                       group_column_name = sheet_columns_[static_cast<std::size_t>(index - 1)];
                     look::set_name_text(compare_line, compare_prefix,
                                         group_column_name ? q(*group_column_name) : no_comparison,
                                         look::kNameWidth);
                   });
  QFrame* bar = look::button_bar(page);
  if (show_resume_line_) {
    show_resume_line_ = false;
    QLabel* resume = look::label(bar,
                                 tr("⚠ Analysis cancelled: the answers received so far are kept. "
                                    "Press Start Analysis again to resume."),
                                 arial(11), colour(kWarningColour));
    resume->setObjectName("resume_line");
    look::wrap_at(resume, 800);  // one line on the narrowest window
    look::stack(bar, resume, pad(10, 0));
  }

  QFrame* row = look::button_row(bar);
  look::add_to_row(row, look::button(row, tr("← Back"), arial(11), Qt::white, colour(kButtonGrey),
                                     15, 0, [this] { show_column_selection(); }));
  QPushButton* start = look::button(row, tr("🚀 Start Analysis"), arial(11, true), Qt::white,
                                    colour(success_color), 18, 2, [this] { start_analysis(); });
  start->setObjectName("start_analysis");
  look::add_to_row(row, start);
  look::stack(bar, row, pad(10, 10));
  look::press_on_enter(page, start);
  page->show();
  // Nothing has the focus at first, so that a wheel turn over the spin box
  // scrolls the page rather than change the batch size; Return still starts.
  page->setFocus();
  state_.server_answer = {};
  show_server_status();
  query_server_models();
  drop_pending_input();
  page_shown();
}

void MirelundGUI::show_model_choices() {
  if (!model_radios_) return;
  for (QWidget* child : model_radios_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    delete child;
  delete model_radios_->layout();
  auto* layout = new QVBoxLayout(model_radios_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* models = new QButtonGroup(model_radios_);
  const QString fixed_texts[] = {tr("gemma2:9b (Higher accuracy, ~5GB VRAM)"),
                                 tr("gemma2:2b (Faster processing, ~2GB VRAM)")};
  const std::vector<ModelChoice> choices = state_.model_choices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const ModelChoice& choice = choices[i];
    if (i == 2) {
      QLabel* others = look::label(model_radios_, tr("Other models on the server:"), arial(10),
                                   colour(kMutedGrey));
      look::stack(model_radios_, others, pad(8, 2), Align::left);
    }
    const QString text = i < 2 ? fixed_texts[i] : q(choice.name);
    auto* radio = new QRadioButton(text, model_radios_);
    radio->setObjectName(q("model:" + choice.name));
    radio->setAccessibleName(text);
    radio->setCursor(Qt::PointingHandCursor);
    radio->setChecked(model_var == choice.name);
    models->addButton(radio);
    QObject::connect(radio, &QRadioButton::toggled, radio, [this, name = choice.name](bool on) {
      if (!on) return;
      model_var = name;
      remember_settings();
      show_server_status();
    });
    look::stack(model_radios_, radio, pad(4), Align::left);
  }
  if (model_radios_->isVisible()) {
    for (QWidget* child : model_radios_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      child->show();
  }
}

void MirelundGUI::query_server_models() {
  if (!is_server_address(ollama_url)) return;  // the line says so already
  const unsigned serial = page_serial_;
  const std::string url = ollama_url;
  model_queries_.ask(url, [this, serial, url](ServerAnswer answer) {
    post([this, serial, url, answer = std::move(answer)] {
      if (serial != page_serial_ || !server_status_label) return;  // the page is gone
      if (url != ollama_url) return;  // another address was typed since
      state_.server_answer = answer;
      show_model_choices();
      show_server_status();
    });
  });
}

void MirelundGUI::server_address_typed(const QString& text) {
  ollama_url = trim(text.toStdString());
  remember_settings();
  state_.server_answer = {};
  show_server_status();
  if (server_recheck_) server_recheck_->start();
}

void MirelundGUI::remember_settings() const {
  const RememberedSettings remembered = state_.to_remember();
  // A malformed address is not kept: the last good one stays.
  if (remembered.ollama_url) remember(kRememberedAddressKey, q(*remembered.ollama_url));
  if (remembered.parallel) remember(kRememberedParallelKey, q(*remembered.parallel));
  if (remembered.model) remember(kRememberedModelKey, q(*remembered.model));
  if (remembered.structured) remember(kRememberedStructuredKey, q(*remembered.structured));
}

std::string MirelundGUI::dialog_folder() const {
  const QString last =
      remembered_store()->value(QString::fromUtf8(kRememberedFolderKey)).toString();
  if (!last.isEmpty() && QDir(last).exists()) return last.toStdString();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QDir(documents).exists()) return documents.toStdString();
  return QDir::homePath().toStdString();
}

void MirelundGUI::show_server_status() {
  if (!server_status_label) return;
  const ServerStatusLine line = state_.server_status();
  std::string text_colour = kMutedGrey;
  if (line.tone == ServerStatusLine::Tone::good) text_colour = kGoodNewsColour;
  if (line.tone == ServerStatusLine::Tone::warning) text_colour = kWarningColour;
  server_status_label->setText(q(line.text));
  server_status_label->setToolTip(q(line.tooltip));
  QPalette palette = server_status_label->palette();
  palette.setColor(QPalette::WindowText, colour(text_colour));
  server_status_label->setPalette(palette);
}

void MirelundGUI::start_analysis() {
  // The previous run's worker has posted its last action already; only its
  // return may be left.
  if (worker_.joinable()) worker_.join();
  run_settings_ = state_.run_settings();
  state_.start_run();
  // The clock runs from the press of Start Analysis, also while the sheet
  // is read and the first reply is awaited.
  start_time = state_.clock();
  show_progress_page();
  cancel_ = std::stop_source();
  running_ = true;
  worker_ = std::thread([this] { run_analysis(); });
}

void MirelundGUI::show_progress_page() {
  clear_window();
  QFrame* page = look::centred_page(root, colour(bg_color));
  look::stack(page, look::label(page, tr("Analyzing Comments..."), arial(20, true)), pad(0, 30));
  progress_label = look::label(page, tr("Initializing analysis..."), arial(12));
  progress_label->setObjectName("progress_label");
  look::stack(page, progress_label, pad(10));
  progress_bar = new QProgressBar(page);
  progress_bar->setObjectName("progress_bar");
  progress_bar->setAccessibleName(tr("Progress"));
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_bar->setFixedWidth(500);
  look::stack(page, progress_bar, pad(20));
  batch_label = look::label(page, tr("Counting the comments..."), arial(11), colour(kMutedGrey));
  batch_label->setObjectName("batch_label");
  look::stack(page, batch_label, pad(5));
  elapsed_time_label =
      look::label(page, q(state_.elapsed_text()), arial(10, true), colour(primary_color));
  elapsed_time_label->setObjectName("elapsed_time_label");
  look::stack(page, elapsed_time_label, pad(10, 2));
  estimated_time_label =
      look::label(page, tr("Estimated remaining: Calculating..."), arial(10), colour(kMutedGrey));
  estimated_time_label->setObjectName("estimated_time_label");
  look::stack(page, estimated_time_label, pad(2, 10));
  status_label = look::label(page, tr("Please wait... This may take several minutes."), arial(10),
                             colour(kMutedGrey));
  status_label->setObjectName("status_label");
  look::stack(page, status_label, pad(20));
  QFrame* bar = look::button_bar(page);
  cancel_button = look::button(bar, tr("Cancel"), arial(11), Qt::white, colour(kButtonGrey), 15, 0,
                               [this] { cancel_analysis(); });
  cancel_button->setObjectName("cancel_button");
  cancel_button->setToolTip(tr("Stops the analysis; the answers received so far are kept"));
  look::stack(bar, cancel_button, pad(10, 20));
  // Escape cancels too; Tab reaches the button, and Space or Return press it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
  QObject::connect(escape, &QShortcut::activated, cancel_button, [this] {
    if (cancel_button && cancel_button->isEnabled()) cancel_button->click();
  });
  // The elapsed time moves every second, whatever the server does.
  elapsed_ticker_ = new QTimer(page);
  elapsed_ticker_->setInterval(1000);
  QObject::connect(elapsed_ticker_, &QTimer::timeout, elapsed_ticker_, [this] {
    if (elapsed_time_label) elapsed_time_label->setText(q(state_.elapsed_text()));
  });
  elapsed_ticker_->start();
  page->show();
  page_shown();
}

void MirelundGUI::cancel_analysis() {
  if (!running_) return;
  cancel_.request_stop();
  if (cancel_button) {
    cancel_button->setText(tr("Stopping..."));
    cancel_button->setAccessibleName(cancel_button->text());
    cancel_button->setEnabled(false);
  }
}

void MirelundGUI::update_progress(int current, int total, const std::string& message) {
  post([this, current, total, message] { _update_progress_ui(current, total, message); });
}

void MirelundGUI::_update_progress_ui(int current, int total, const std::string& message) {
  const ProgressView view = state_.apply_update(current, total, message);
  if (!progress_bar) return;  // the progress page is gone
  elapsed_time_label->setText(q(view.elapsed));
  if (view.estimate) estimated_time_label->setText(q(*view.estimate));
  progress_bar->setValue(view.bar);
  batch_label->setText(q(view.batch));
  progress_label->setText(q(view.message));
  // The last update comes once every answer is in: the report is written
  // next, and nothing is left to cancel.
  if (cancel_button && view.answers_in) cancel_button->setEnabled(false);
  if (elapsed_ticker_) elapsed_ticker_->start();  // the next tick a second from now
  // Drawn before the action returns: the next update may be far away.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  root->repaint();
}

std::string MirelundGUI::format_time(double seconds) { return mirelund::format_time(seconds); }

void MirelundGUI::run_analysis() {
  WizardRunCallbacks callbacks;
  callbacks.batch_plan = [this](const std::vector<bool>& sent) {
    post([this, sent] { _apply_batch_plan(sent); });
  };
  callbacks.batch_ended = [this](int batch_num) {
    post([this, batch_num] { state_.apply_batch_ended(batch_num); });
  };
  callbacks.unanswered = [this](const std::string& notice) {
    post([this, notice] { state_.unanswered_notice = notice; });
  };
  callbacks.update_progress = [this](int current, int total, const std::string& message) {
    update_progress(current, total, message);
  };
  callbacks.comments = [this](std::size_t count) {
    post([this, count] { state_.apply_comment_count(count); });
  };
  callbacks.report_written = [this, input = run_settings_.file_path](const ReportPaths& paths) {
    post([this, paths, input] {
      results_path = paths.xlsx;
      results_csv_path = paths.csv;
      state_.analysed_path = input;
      state_.report_saved = false;
    });
  };
  callbacks.analysed = [this](std::size_t analysed) {
    post([this, analysed] { state_.analysed = analysed; });
  };
  callbacks.completed = [this] { post([this] { show_completion_page(); }); };
  callbacks.failed = [this](const std::string& message) {
    post([this, message] { show_error(message); });
  };
  callbacks.cancelled = [this] {
    post([this] {
      show_resume_line_ = true;
      show_batch_size_selection();
    });
  };
  run_wizard_analysis(run_settings_, callbacks, std::cout, stop_.get_token(), cancel_.get_token());
  running_ = false;
}

void MirelundGUI::unload_ollama_model() {
  mirelund::unload_ollama_model(ollama_url, model_var, std::cout);
}

void MirelundGUI::show_error(const std::string& error_message) {
  dialogs_.error(tr("Analysis Error").toStdString(),
                 tr("An error occurred:").toStdString() + "\n\n" + error_message);
  show_main_page();
}

void MirelundGUI::show_completion_page() {
  clear_window();
  QFrame* page = look::centred_page(root, colour(bg_color));
  // A run whose every comment went unanswered is no success, though its
  // report lists every row: the page says so above all else.
  const bool nothing_analysed = state_.nothing_analysed();
  if (nothing_analysed) {
    look::stack(page, look::label(page, "⚠", arial(60, true), colour(kWarningColour)), pad(0, 20));
    look::stack(
        page,
        look::label(page, tr("No comment was analysed"), arial(22, true), colour(kWarningColour)),
        pad(0, 10));
  } else {
    look::stack(page, look::label(page, "✓", arial(60, true), colour(success_color)), pad(0, 20));
    look::stack(page,
                look::label(page, tr("Analysis Complete!"), arial(22, true), colour(success_color)),
                pad(0, 10));
  }
  if (const auto total_time = state_.total_time_text())
    look::stack(page, look::label(page, q(*total_time), arial(11, true), colour(primary_color)),
                pad(0, 10));
  if (!state_.unanswered_notice.empty()) {
    QLabel* notice =
        look::label(page, q(state_.unanswered_notice), arial(11), colour(kWarningColour));
    notice->setObjectName("unanswered_notice");
    look::wrap_at(notice, 640);
    look::stack(page, notice, pad(0, nothing_analysed ? 40 : 10));
  }
  if (!nothing_analysed)
    look::stack(
        page,
        look::label(page, tr("Your results are ready to download"), arial(12), colour(kMutedGrey)),
        pad(0, 40));
  QFrame* bar = look::button_bar(page);
  QPushButton* download =
      look::button(bar, tr("📥 Download Results"), arial(13, true), Qt::white, colour(primary_color),
                   25, 2, [this] { download_results(); });
  look::stack(bar, download, pad(0, 20));
  look::stack(bar,
              look::button(bar, tr("Return to Main Page"), arial(11), Qt::white,
                           colour(kButtonGrey), 25, 0, [this] { show_main_page(); }),
              pad(0, 20));
  look::press_on_enter(page, download);
  page->show();
  page_shown();
}

void MirelundGUI::download_results() {
  std::error_code ec;
  if (!results_path || !fs::exists(filesystem_path(*results_path), ec)) {
    dialogs_.error(tr("Error").toStdString(), tr("Results file not found").toStdString());
    return;
  }
  const std::string survey = state_.analysed_path.empty() ? *results_path : state_.analysed_path;
  const std::string proposed = file_stem(last_component(survey)) + "_topic_analysis.xlsx";
  dialogs_.start_in(dialog_folder());
  const std::optional<std::string> chosen = dialogs_.save_file(
      tr("Save Analysis Results").toStdString(), excel_filters(), ".xlsx", proposed);
  if (!chosen) return;
  // Whatever the dialog did: it takes ".2026" in "Informe 16.12.2026" for an extension.
  const std::string target = with_xlsx_extension(*chosen);
  if (!state_.analysed_path.empty() && same_file(target, state_.analysed_path)) {
    dialogs_.error(tr("Error").toStdString(),
                   tr("The report cannot be saved over the survey it was made from:\n%1\n\nChoose "
                      "another name or folder.")
                       .arg(q(target))
                       .toStdString());
    return;
  }
  try {
    copy_file_keeping_times(*results_path, target);
    saved_path_ = utf8_name(fs::absolute(filesystem_path(target)));
    state_.report_saved = true;
    show_download_complete();
  } catch (const std::exception& e) {
    dialogs_.error(tr("Error").toStdString(),
                   tr("Failed to save file:").toStdString() + "\n" + e.what());
  }
}

void MirelundGUI::show_download_complete() {
  clear_window();
  QFrame* page = look::centred_page(root, colour(bg_color));
  look::stack(page, look::label(page, "✓", arial(60, true), colour(success_color)), pad(0, 20));
  look::stack(page,
              look::label(page, tr("Download Complete"), arial(22, true), colour(success_color)),
              pad(0, 10));
  look::stack(page,
              look::label(page, tr("Your analysis results have been saved successfully"), arial(12),
                          colour(kMutedGrey)),
              pad(0, 10));
  QLabel* where = look::label(page, q(saved_path_), arial(10), colour(kMutedGrey));
  where->setObjectName("saved_path");
  where->setTextInteractionFlags(Qt::TextSelectableByMouse);
  look::wrap_at(where, 640);
  look::stack(page, where, pad(0, 40));
  QFrame* bar = look::button_bar(page);
  QPushButton* back = look::button(bar, tr("Return to Main Page"), arial(12, true), Qt::white,
                                   colour(primary_color), 25, 2, [this] { show_main_page(); });
  look::stack(bar, back, pad(0, 20));
  look::press_on_enter(page, back);
  page->show();
  page_shown();
}

void MirelundGUI::exit_app() {
  std::error_code ec;
  if (!state_.report_saved && results_path && fs::exists(filesystem_path(*results_path), ec)) {
    if (!may_leave_unsaved_report()) return;
  } else if (!dialogs_.ok_cancel(tr("Exit").toStdString(),
                                 tr("Are you sure you want to exit?").toStdString())) {
    return;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  unload_ollama_model();
  QApplication::restoreOverrideCursor();
  remove_temporary_files();
  QWidget* window = root;
  window->removeEventFilter(close_guard_.get());
  window->hide();
  window->deleteLater();
  QCoreApplication::quit();
}

bool MirelundGUI::close_requested() {
  // The answers of a run under way are in the journal; the program ends at
  // once (run_wizard).
  if (running_) return true;
  if (!state_.report_saved && results_path && !may_leave_unsaved_report()) return false;
  remove_temporary_files();
  return true;
}

bool MirelundGUI::may_leave_unsaved_report() {
  std::error_code ec;
  if (!results_path || !fs::exists(filesystem_path(*results_path), ec)) return true;
  switch (dialogs_.save_leave_cancel(tr("Exit").toStdString(),
                                     tr("The report has not been saved").toStdString())) {
    case Dialogs::SaveChoice::save:
      download_results();
      return state_.report_saved;
    case Dialogs::SaveChoice::leave:
      return true;
    case Dialogs::SaveChoice::cancel:
      break;
  }
  return false;
}

void MirelundGUI::remove_temporary_files() {
  // One guarded step: the first failure ends it, silently.
  for (const std::optional<std::string>* path : {&results_path, &results_csv_path}) {
    if (!*path) continue;
    std::error_code ec;
    bool there = fs::exists(filesystem_path(**path), ec);
    if (ec) break;
    if (there && (!fs::remove(filesystem_path(**path), ec) || ec)) break;
  }
  // Then the window's own folder with whatever earlier runs of this window
  // left in it: it holds patients' comments, and nothing of anyone else.
  std::error_code ec;
  const fs::path window_folder_path =
      filesystem_path(wizard_folders(temp_folder, window_folder).window);
  if (fs::is_directory(fs::symlink_status(window_folder_path, ec)))
    fs::remove_all(window_folder_path, ec);
}

}  // namespace mirelund

// The wizard's pages driven through their real widgets on Qt's offscreen
// platform, with scripted dialogs and an in-process stand-in model server.
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <cstring>
#include <filesystem>
#include <fstream>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "fake_dialogs.h"
#include "scratch_settings.h"
#include "stub_server.h"
#include "wizard/event_loop.h"
#include "wizard/mirelund_gui.h"
#include "wizard/translations.h"
#include "wizard_driver.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

namespace fs = std::filesystem;
using testing::DialogCall;
using testing::FakeDialogs;
using testing::page_heading;
using testing::Sheet;
using testing::Wizard;
using testing::write_workbook;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A survey sheet with the given header row and two data rows.
Sheet survey(const std::string& name, const std::vector<std::string>& headers) {
  Sheet s{name, {headers}};
  for (int r = 1; r <= 2; ++r) {
    std::vector<std::string> row;
    for (std::size_t c = 0; c < headers.size(); ++c)
      row.push_back("r" + std::to_string(r) + "c" + std::to_string(c));
    s.rows.push_back(row);
  }
  return s;
}

// Counts the actions that other threads have posted to the wizard and that
// have run on the GUI thread: queued calls to a plain QObject with no
// parent, as the wizard's receiver of posted actions is.
class PostedActionsRun : public QObject {
 public:
  PostedActionsRun() { QCoreApplication::instance()->installEventFilter(this); }
  ~PostedActionsRun() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == QEvent::MetaCall && target != this && !target->parent() &&
        target->metaObject() == &QObject::staticMetaObject)
      ++count_;
    return false;
  }

 private:
  int count_ = 0;
};

}  // namespace

class WizardTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  // A fresh place for the settings the wizard remembers, for each test.
  std::unique_ptr<testing::ScratchSettings> remembered_;
  std::string file(const std::string& name) const {
    return (fs::path(dir_.path().toStdString()) / name).string();
  }
  // A two-sheet survey workbook, written once per test.
  std::string survey_workbook() {
    std::string path = file("encuesta.xlsx");
    write_workbook(path, {survey("Hoja1", {"Response ID", "Comments", "Edad"}),
                          survey("Datos 2024", {"ID", "Texto"})});
    return path;
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    remembered_ = std::make_unique<testing::ScratchSettings>();
  }

  void constructorSetsUpTheWindowAndTheStartPage() {
    Wizard w;
    QCOMPARE(w.window->windowTitle(), QString("Mirelund"));
    QCOMPARE(w.window->size(), QSize(1024, 768));
    QCOMPARE(w.window->minimumSize(), QSize(1024, 768));
    QCOMPARE(w.window->palette().color(QPalette::Window), QColor("#f0f0f0"));
    // The wizard always asks the default server.
    QCOMPARE(w.gui->ollama_url, std::string("http://localhost:11434"));
    for (const char* text : {"Mirelund", "Spanish patient survey comments analyzed using Ollama",
                             "Select Excel File (.xlsx)", "No file selected"})
      QVERIFY2(w.shows(text), text);
    QVERIFY(w.button("📁 Browse Files") && w.button("Exit"));
    auto* display = w.window->findChild<QLabel*>("file_display");
    QVERIFY(display && display == w.gui->file_display);
    QCOMPARE(display->text(), QString("No file selected"));
    for (QPushButton* b : w.window->findChildren<QPushButton*>()) {
      QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
      QCOMPARE(b->accessibleName(), b->text());
    }
  }

  void browseAsksForAnExcelFileAndACancelChangesNothing() {
    Wizard w;
    w.dialogs.next_file(std::nullopt);
    QVERIFY(w.click("📁 Browse Files"));
    QCOMPARE(w.dialogs.calls().size(), std::size_t{1});
    const DialogCall& call = w.dialogs.calls()[0];
    QCOMPARE(call.kind, std::string("open_file"));
    QCOMPARE(call.title, std::string("Select Excel File"));
    QCOMPARE(call.filters.size(), std::size_t{2});
    QCOMPARE(call.filters[0].name + " " + call.filters[0].pattern,
             std::string("Excel files *.xlsx"));
    QCOMPARE(call.filters[1].name + " " + call.filters[1].pattern, std::string("All files *.*"));
    QVERIFY(!w.gui->file_path);
    QCOMPARE(page_heading(w), std::string("Mirelund"));
    QCOMPARE(w.gui->file_display->text(), QString("No file selected"));
  }

  void pickedWorkbookListsItsSheetsWithTheFirstSelected() {
    Wizard w;
    std::string path = survey_workbook();
    w.browse(path);
    QCOMPARE(*w.gui->file_path, path);
    QCOMPARE(page_heading(w), std::string("Select Sheet"));
    QListWidget* list = w.list("sheet_listbox");
    QVERIFY(list && list == w.gui->sheet_listbox);
    QCOMPARE(Wizard::entries(list), QStringList({"Hoja1", "Datos 2024"}));
    QCOMPARE(Wizard::selected(list), 0);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(w.gui->file_display == nullptr);
  }

  // Each route starts on the sheet page of the survey workbook; "sheet 2"
  // clicks the second sheet, "Enter" presses the key, "double-click" double-
  // clicks the selected entry.
  void pageTransitions_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("page");
    QTest::newRow("sheet page, Back") << QStringList{"← Back"} << "Mirelund";
    QTest::newRow("sheet page, Next")
        << QStringList{"Next →"} << "Select Column Containing Patient Comments";
    QTest::newRow("sheet page, Enter")
        << QStringList{"Enter"} << "Select Column Containing Patient Comments";
    QTest::newRow("sheet page, double-click")
        << QStringList{"double-click"} << "Select Column Containing Patient Comments";
    QTest::newRow("column page, Back") << QStringList{"Next →", "← Back"} << "Select Sheet";
    QTest::newRow("column page, Next") << QStringList{"Next →", "Next →"} << "Configure Analysis";
    QTest::newRow("column page, Enter") << QStringList{"Next →", "Enter"} << "Configure Analysis";
    QTest::newRow("column page, double-click")
        << QStringList{"Next →", "double-click"} << "Configure Analysis";
    QTest::newRow("settings page, Back")
        << QStringList{"Next →", "Next →", "← Back"} << "Select Column Containing Patient Comments";
    QTest::newRow("settings page, Start Analysis")
        << QStringList{"Next →", "Next →", "🚀 Start Analysis"} << "Analyzing Comments...";
    QTest::newRow("settings page, Enter")
        << QStringList{"Next →", "Next →", "Enter"} << "Analyzing Comments...";
    QTest::newRow("back to the start page and browse again")
        << QStringList{"Next →", "← Back", "← Back", "browse"} << "Select Sheet";
  }
  void pageTransitions() {
    QFETCH(QStringList, steps);
    QFETCH(QString, page);
    Wizard w;
    std::string path = survey_workbook();
    w.browse(path);
    for (const QString& step : steps) {
      if (step == "Enter") {
        w.a_moment_later();
        QTest::keyClick(w.window->focusWidget() ? w.window->focusWidget() : w.window.data(),
                        Qt::Key_Return);
        Wizard::settle();
      } else if (step == "double-click") {
        QListWidget* list = w.gui->column_listbox ? w.gui->column_listbox : w.gui->sheet_listbox;
        QVERIFY(list && Wizard::selected(list) >= 0);
        QRect rect = list->visualItemRect(list->item(Wizard::selected(list)));
        // As the platform delivers it: a click, then the second press as a double click.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, rect.center());
        Wizard::settle();
      } else if (step == "browse") {
        w.browse(path);
      } else {
        QVERIFY2(w.click(step), qPrintable("no button " + step));
      }
    }
    QCOMPARE(QString::fromStdString(page_heading(w)), page);
    QCOMPARE(w.dialogs.unscripted(), 0);
    for (const auto& call : w.dialogs.calls()) QCOMPARE(call.kind, std::string("open_file"));
  }

  void sheetAndColumnChoicesReachTheSummary() {
    Wizard w;
    std::string path = survey_workbook();
    w.browse(path);
    QListWidget* sheets = w.list("sheet_listbox");
    QTest::mouseClick(sheets->viewport(), Qt::LeftButton, {},
                      sheets->visualItemRect(sheets->item(1)).center());
    QVERIFY(w.click("Next →"));
    QCOMPARE(*w.gui->sheet_name, std::string("Datos 2024"));
    QVERIFY(w.shows("Sheet: Datos 2024"));
    QListWidget* columns = w.list("column_listbox");
    QCOMPARE(Wizard::entries(columns), QStringList({"ID", "Texto"}));
    QTest::mouseClick(columns->viewport(), Qt::LeftButton, {},
                      columns->visualItemRect(columns->item(1)).center());
    QVERIFY(w.click("Next →"));
    QCOMPARE(*w.gui->column_name, std::string("Texto"));
    QCOMPARE(*w.gui->id_column_name, std::string("ID"));
    for (const char* text :
         {"Analysis Summary:", "File: encuesta.xlsx", "Sheet: Datos 2024", "Column: Texto"})
      QVERIFY2(w.shows(text), text);
  }

  // Its texts are checked where a run shows them; here its widgets' names,
  // and that Cancel is the one thing on it that can be pressed.
  void progressPageNamesItsWidgetsAndHasOnlyCancel() {
    Wizard w;
    w.gui->show_progress_page();
    Wizard::settle();
    for (const char* name : {"progress_label", "progress_bar", "batch_label", "elapsed_time_label",
                             "estimated_time_label", "status_label", "cancel_button"})
      QVERIFY2(w.window->findChild<QWidget*>(name), name);
    const auto buttons = w.window->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons[0]->text(), QString("Cancel"));
    QVERIFY(!buttons[0]->hasFocus());  // a stray Return does not cancel
    // Tab reaches it, Space presses it, and so does Escape.
    QTest::keyClick(w.window, Qt::Key_Tab);
    QVERIFY(buttons[0]->hasFocus());
    w.a_moment_later();
    QTest::keyClick(buttons[0], Qt::Key_Space);
    QCOMPARE(buttons[0]->text(), QString("Cancel"));  // no run: nothing to stop
    QSignalSpy pressed(buttons[0], &QPushButton::clicked);
    QTest::keyClick(w.window, Qt::Key_Escape);
    QCOMPARE(pressed.count(), 1);
  }

  // Headers -> the detected identifier column ("" for none), the listed
  // names, and the preselected comment column (-1 for none).
  void identifierAndCommentColumns_data() {
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QString>("id_column");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<int>("preselected");
    QTest::newRow("Response ID") << QStringList{"Response ID", "Comments"} << "Response ID"
                                 << QStringList{"Response ID", "Comments"} << 1;
    QTest::newRow("response_id") << QStringList{"Comentario", "response_id"} << "response_id"
                                 << QStringList{"Comentario", "response_id"} << 0;
    QTest::newRow("RESPONSE-ID") << QStringList{"RESPONSE-ID", "COMMENTS"} << "RESPONSE-ID"
                                 << QStringList{"RESPONSE-ID", "COMMENTS"} << 1;
    QTest::newRow("Id alone") << QStringList{"Id", "Patient comment"} << "Id"
                              << QStringList{"Id", "Patient comment"} << 1;
    QTest::newRow("Patient ID is no identifier") << QStringList{"Patient ID", "Comments"} << ""
                                                 << QStringList{"Patient ID", "Comments"} << 1;
    QTest::newRow("both words inside others")
        << QStringList{"Provided response", "Comments"} << "Provided response"
        << QStringList{"Provided response", "Comments"} << 1;
    QTest::newRow("first qualifying header wins")
        << QStringList{"Texto", "ID", "Response ID"} << "ID"
        << QStringList{"Texto", "ID", "Response ID"} << -1;
    QTest::newRow("spaces trimmed") << QStringList{"  Response ID ", " Comments\t"} << "Response ID"
                                    << QStringList{"Response ID", "Comments"} << 1;
    QTest::newRow("first of several comment columns")
        << QStringList{"Fecha", "Comment A", "Comments B"} << ""
        << QStringList{"Fecha", "Comment A", "Comments B"} << 1;
    // A Spanish export, and the Spanish names only after the English ones.
    QTest::newRow("Spanish export")
        << QStringList{"Fecha", "ID Respuesta", "Comentarios"} << "ID Respuesta"
        << QStringList{"Fecha", "ID Respuesta", "Comentarios"} << 2;
    QTest::newRow("English names first")
        << QStringList{"ID Respuesta", "Comentarios", "Response ID", "Comments"} << "Response ID"
        << QStringList{"ID Respuesta", "Comentarios", "Response ID", "Comments"} << 3;
    QTest::newRow("exactly id before respuesta")
        << QStringList{"Respuesta id", "Id", "Texto"} << "Id"
        << QStringList{"Respuesta id", "Id", "Texto"} << -1;
    QTest::newRow("respuesta without id") << QStringList{"Respuesta", "Comentario libre"} << ""
                                          << QStringList{"Respuesta", "Comentario libre"} << 1;
  }
  void identifierAndCommentColumns() {
    QFETCH(QStringList, headers);
    QFETCH(QString, id_column);
    QFETCH(QStringList, listed);
    QFETCH(int, preselected);
    std::vector<std::string> row;
    for (const QString& h : headers) row.push_back(h.toStdString());
    std::string path = file("columns.xlsx");
    write_workbook(path, {survey("Hoja1", row)});
    Wizard w;
    w.gui->id_column_name = "stale";
    w.browse(path);
    QVERIFY(w.click("Next →"));
    QListWidget* list = w.list("column_listbox");
    QVERIFY(list && list == w.gui->column_listbox);
    QCOMPARE(Wizard::entries(list), listed);
    QCOMPARE(Wizard::selected(list), preselected);
    QCOMPARE(QString::fromStdString(w.gui->id_column_name.value_or("")), id_column);
    if (preselected >= 0) {
      QVERIFY(w.click("Next →"));
      QCOMPARE(QString::fromStdString(*w.gui->column_name), listed[preselected]);
    }
  }

  void nextWithNothingSelectedWarns_data() {
    QTest::addColumn<bool>("on_column_page");
    QTest::addColumn<QString>("warning");
    QTest::newRow("sheet page") << false << "Please select a sheet";
    QTest::newRow("column page") << true << "Please select a column";
  }
  void nextWithNothingSelectedWarns() {
    QFETCH(bool, on_column_page);
    QFETCH(QString, warning);
    std::string path = file("nocomment.xlsx");
    write_workbook(path, {survey("Hoja1", {"Response ID", "Texto"})});
    Wizard w;
    w.browse(path);
    if (on_column_page) {
      QVERIFY(w.click("Next →"));
    } else {
      w.list("sheet_listbox")->clearSelection();
    }
    std::string page = page_heading(w);
    QVERIFY(w.click("Next →"));
    QCOMPARE(w.dialogs.calls().back().kind, std::string("warning"));
    QCOMPARE(w.dialogs.calls().back().title, std::string("Warning"));
    QCOMPARE(QString::fromStdString(w.dialogs.calls().back().text), warning);
    QCOMPARE(page_heading(w), page);
    QVERIFY(!w.gui->column_name);
    if (!on_column_page) QVERIFY(!w.gui->sheet_name);
  }

  void aFileThatIsNoWorkbookLeadsBackToTheStartPage() {
    std::string path = file("notes.txt");
    write_text(path, "not a workbook");
    Wizard w;
    int widgets_while_error_shown = -1;
    w.dialogs.on_call = [&](const DialogCall& call) {
      if (call.kind == "error")
        widgets_while_error_shown =
            w.window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size();
    };
    w.browse(path);
    QCOMPARE(w.dialogs.calls().back().kind, std::string("error"));
    QCOMPARE(w.dialogs.calls().back().title, std::string("Error"));
    const std::string& text = w.dialogs.calls().back().text;
    QVERIFY2(text.rfind("Failed to read Excel file:\n", 0) == 0, text.c_str());
    QVERIFY2(text.size() > std::string("Failed to read Excel file:\n").size(), text.c_str());
    QCOMPARE(widgets_while_error_shown, 0);
    QCOMPARE(page_heading(w), std::string("Mirelund"));
    QCOMPARE(w.gui->file_display->text(), QString("No file selected"));
    QCOMPARE(*w.gui->file_path, path);
  }

  void aSheetThatVanishedLeadsBackToTheSheetPageReadAnew() {
    std::string path = file("vanishing.xlsx");
    write_workbook(path,
                   {survey("Hoja1", {"Response ID", "Comments"}), survey("Hoja2", {"Comments"})});
    Wizard w;
    w.browse(path);
    w.gui->id_column_name = "kept";
    write_workbook(path, {survey("Hoja2", {"Comments"})});
    QVERIFY(w.click("Next →"));
    QCOMPARE(w.dialogs.calls().back().kind, std::string("error"));
    QCOMPARE(w.dialogs.calls().back().title, std::string("Error"));
    const std::string& text = w.dialogs.calls().back().text;
    QVERIFY2(text.rfind("Failed to read sheet:\n", 0) == 0, text.c_str());
    QVERIFY2(text.find("Hoja1") != std::string::npos, text.c_str());
    QCOMPARE(page_heading(w), std::string("Select Sheet"));
    QCOMPARE(Wizard::entries(w.list("sheet_listbox")), QStringList({"Hoja2"}));
    QCOMPARE(*w.gui->id_column_name, std::string("kept"));
  }

  void settingsDefaultsAndTheirPersistence() {
    Wizard w;
    std::string path = survey_workbook();
    w.browse(path);
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    auto* spin = w.window->findChild<QSpinBox*>();
    QVERIFY(spin);
    QCOMPARE(spin->value(), 5);
    QCOMPARE(spin->minimum(), 1);
    QCOMPARE(spin->maximum(), 50);
    QVERIFY(!spin->wrapping());
    auto radios = w.window->findChildren<QRadioButton*>();
    QCOMPARE(radios.size(), 2);
    QCOMPARE(radios[0]->text(), QString("gemma2:9b (Higher accuracy, ~5GB VRAM)"));
    QCOMPARE(radios[1]->text(), QString("gemma2:2b (Faster processing, ~2GB VRAM)"));
    QVERIFY(radios[0]->isChecked() && !radios[1]->isChecked());
    QVERIFY(w.shows("⚠️ Recommended for gemma2:9b model: 5"));
    QVERIFY(w.shows("⚠️ Recommended for gemma2:2b model: 3"));
    QVERIFY(w.shows("Only increase if you have sufficient VRAM (8GB+)"));
    QVERIFY(w.shows("💡 Choose based on your available GPU memory"));

    // Typing changes the field; the down arrow then steps by one.
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, "4");
    QCOMPARE(w.gui->batch_size, 4);
    QTest::keyClick(spin, Qt::Key_Down);
    QCOMPARE(w.gui->batch_size, 3);
    QTest::mouseClick(radios[1], Qt::LeftButton);
    QCOMPARE(w.gui->model_var, std::string("gemma2:2b"));

    // Back and Next, and a round through the start page, keep both.
    QVERIFY(w.click("← Back"));
    QVERIFY(w.click("Next →"));
    QCOMPARE(w.window->findChild<QSpinBox*>()->value(), 3);
    QVERIFY(w.window->findChildren<QRadioButton*>()[1]->isChecked());
    QVERIFY(w.click("← Back"));
    QVERIFY(w.click("← Back"));
    QVERIFY(w.click("← Back"));
    w.browse(path);
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    QCOMPARE(w.window->findChild<QSpinBox*>()->value(), 3);
    QVERIFY(!w.window->findChildren<QRadioButton*>()[0]->isChecked());
    QVERIFY(w.window->findChildren<QRadioButton*>()[1]->isChecked());
    QCOMPARE(w.gui->batch_size, 3);
    QCOMPARE(w.gui->model_var, std::string("gemma2:2b"));
  }

  // "Compare by:" lists the sheet's columns under "(no comparison)"; the
  // choice reaches the summary, lasts as long as the window, and falls back
  // when the sheet chosen next has no such column.
  void compareByDropDown() {
    Wizard w;
    std::string path = survey_workbook();
    w.browse(path);
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    auto* combo = w.window->findChild<QComboBox*>("group_combobox");
    QVERIFY(combo && combo == w.gui->group_combobox);
    QCOMPARE(combo->accessibleName(), QString("Compare by"));
    QVERIFY(w.shows("Compare by:"));
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    QCOMPARE(items, QStringList({"(no comparison)", "Response ID", "Comments", "Edad"}));
    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(w.shows("Compare by: (no comparison)"));
    QVERIFY(!w.gui->group_column_name);

    // Chosen with the keyboard, as a user without a mouse would.
    combo->setFocus();
    for (int i = 0; i < 3; ++i) QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentText(), QString("Edad"));
    QCOMPARE(*w.gui->group_column_name, std::string("Edad"));
    QVERIFY(w.shows("Compare by: Edad"));

    QVERIFY(w.click("← Back"));
    QVERIFY(w.click("Next →"));
    QCOMPARE(w.gui->group_combobox->currentText(), QString("Edad"));
    QVERIFY(w.shows("Compare by: Edad"));

    // The other sheet has no "Edad".
    QVERIFY(w.click("← Back"));
    QVERIFY(w.click("← Back"));
    QListWidget* sheets = w.list("sheet_listbox");
    QTest::mouseClick(sheets->viewport(), Qt::LeftButton, {},
                      sheets->visualItemRect(sheets->item(1)).center());
    QVERIFY(w.click("Next →"));
    QListWidget* columns = w.list("column_listbox");
    QTest::mouseClick(columns->viewport(), Qt::LeftButton, {},
                      columns->visualItemRect(columns->item(1)).center());
    QVERIFY(w.click("Next →"));
    QVERIFY(w.gui->group_combobox);
    QCOMPARE(w.gui->group_combobox->currentIndex(), 0);
    QCOMPARE(w.gui->group_combobox->count(), 3);
    QVERIFY(!w.gui->group_column_name);
    QVERIFY(w.shows("Compare by: (no comparison)"));
  }

  // The arrows stop at the ends; typed values outside 1 to 50 are refused.
  void batchSizeStaysWithinItsRange_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("keys");  // "up", "down", or text to type over the value
    QTest::addColumn<int>("expected");
    QTest::newRow("up at 50") << 50 << "up" << 50;
    QTest::newRow("down at 1") << 1 << "down" << 1;
    QTest::newRow("typed 60 keeps 6") << 5 << "60" << 6;
    QTest::newRow("typed 0 keeps the value") << 7 << "0" << 7;
    QTest::newRow("typed minus keeps the value") << 7 << "-3" << 3;
    QTest::newRow("typed 50") << 7 << "50" << 50;
  }
  void batchSizeStaysWithinItsRange() {
    QFETCH(int, start);
    QFETCH(QString, keys);
    QFETCH(int, expected);
    Wizard w;
    w.gui->batch_size = start;
    w.gui->show_batch_size_selection();
    Wizard::settle();
    auto* spin = w.window->findChild<QSpinBox*>();
    spin->setFocus();
    if (keys == "up" || keys == "down") {
      QTest::keyClick(spin, keys == "up" ? Qt::Key_Up : Qt::Key_Down);
    } else {
      spin->selectAll();
      QTest::keyClicks(spin, keys);
      spin->clearFocus();  // leaving the field settles what was typed
    }
    QCOMPARE(w.gui->batch_size, expected);
    QCOMPARE(spin->value(), expected);
  }

  // What the server holds -> the line under the model choice, for each model.
  // "Ollama server" and "Requests at once": the line asks the address typed
  // once the typing stops; both are remembered for the next use of the
  // wizard, and Reset puts both back.
  void serverAddressAndRequestsAtOnce() {
    testing::StubServer stub;
    stub.hold_models({"gemma2:9b"});
    testing::ClosedPort closed;
    const std::string path = survey_workbook();
    {
      Wizard w;
      QCOMPARE(w.gui->ollama_url, std::string("http://localhost:11434"));
      QCOMPARE(w.gui->parallel, 1);
      w.gui->ollama_url = closed.url();  // nothing of the machine's own is asked
      w.browse(path);
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Next →"));
      auto* address = w.window->findChild<QLineEdit*>("ollama_url");
      auto* requests = w.window->findChild<QSpinBox*>("parallel");
      QVERIFY(address && requests);
      QCOMPARE(address->accessibleName(), QString("Ollama server"));
      QCOMPARE(requests->accessibleName(), QString("Requests at once"));
      QCOMPARE(requests->value(), 1);
      QCOMPARE(requests->minimum(), 1);
      QCOMPARE(requests->maximum(), 16);
      auto* hint = w.window->findChild<QLabel*>("parallel_hint");
      QVERIFY(hint);
      QCOMPARE(
          hint->text(),
          QString("More than 1 helps only when the server is set up to answer several at once"));
      // The setting's technical name only in the tooltip.
      QVERIFY(hint->toolTip().contains("OLLAMA_NUM_PARALLEL"));
      QCOMPARE(hint->palette().color(QPalette::WindowText).name(), QString("#666666"));
      QTRY_VERIFY(w.gui->server_status_label->text().startsWith("⚠ No Ollama server answers"));

      // Typed, the address is asked for once the typing has stopped.
      address->setFocus();
      address->selectAll();
      QTest::keyClicks(address, QString::fromStdString(" " + stub.url()));
      QCOMPARE(w.gui->ollama_url, stub.url());
      QCOMPARE(w.gui->server_status_label->text(),
               QString::fromStdString("Checking the Ollama server at " + stub.url() + "..."));
      QCOMPARE(stub.get_requests().size(), std::size_t{0});
      QTRY_COMPARE(w.gui->server_status_label->text(),
                   QString("✓ Ollama is running and gemma2:9b is installed"));
      QCOMPARE(stub.get_requests().size(), std::size_t{1});
      requests->setFocus();
      requests->selectAll();
      QTest::keyClicks(requests, "4");
      QCOMPARE(w.gui->parallel, 4);

      // A malformed address is said so at once, asked for never, and not
      // remembered; the run can still start.
      address->selectAll();
      QTest::keyClicks(address, "gpu-1:11434");
      QCOMPARE(w.gui->server_status_label->text(), QString("⚠ Not a server address: gpu-1:11434"));
      QVERIFY(w.button("🚀 Start Analysis")->isEnabled());
      // Once the typing has stopped long enough for an address to be asked
      // for, nothing was asked and the line stands.
      const auto timers =
          address->parentWidget()->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
      QCOMPARE(timers.size(), qsizetype{1});
      QVERIFY(timers[0]->isActive());
      QSignalSpy asked_for(timers[0], &QTimer::timeout);
      QVERIFY(asked_for.wait(10000));
      Wizard::settle();
      QCOMPARE(w.gui->server_status_label->text(), QString("⚠ Not a server address: gpu-1:11434"));
      QCOMPARE(stub.get_requests().size(), std::size_t{1});
      QCOMPARE(w.gui->state().run_settings().ollama_url, std::string("gpu-1:11434"));
      QCOMPARE(w.gui->state().run_settings().parallel, 4);
    }
    {
      Wizard again;  // the next use of the wizard
      QCOMPARE(again.gui->ollama_url, stub.url());
      QCOMPARE(again.gui->parallel, 4);
      again.browse(path);
      QVERIFY(again.click("Next →"));
      QVERIFY(again.click("Next →"));
      QCOMPARE(again.window->findChild<QLineEdit*>("ollama_url")->text(),
               QString::fromStdString(stub.url()));
      QCOMPARE(again.window->findChild<QSpinBox*>("parallel")->value(), 4);
      QVERIFY(again.click("Reset"));
      QCOMPARE(again.window->findChild<QLineEdit*>("ollama_url")->text(),
               QString("http://localhost:11434"));
      QCOMPARE(again.window->findChild<QSpinBox*>("parallel")->value(), 1);
      QCOMPARE(again.gui->ollama_url, std::string("http://localhost:11434"));
      QCOMPARE(again.gui->parallel, 1);
    }
    Wizard after_reset;
    QCOMPARE(after_reset.gui->ollama_url, std::string("http://localhost:11434"));
    QCOMPARE(after_reset.gui->parallel, 1);
  }

  // The server and the model set once for all users of the computer are
  // where the wizard starts, until a user chooses others; Reset goes back to
  // them, not to the defaults, and removes the user's own.
  void siteSettingsAreWhereTheWizardStartsAndResets() {
    const QString site_file = remembered_->site().path() + "/Mirelund/Mirelund.ini";
    QDir().mkpath(remembered_->site().path() + "/Mirelund");
    {
      QSettings site(site_file, QSettings::IniFormat);
      site.setValue("server/ollama_url", "http://127.0.0.1:9");
      site.setValue("server/model", "llama3.1:8b");
    }
    {
      Wizard w;
      QCOMPARE(w.gui->ollama_url, std::string("http://127.0.0.1:9"));
      QCOMPARE(w.gui->state().settings.model, std::string("llama3.1:8b"));
      w.browse(survey_workbook());
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Next →"));
      auto* address = w.window->findChild<QLineEdit*>("ollama_url");
      QVERIFY(address);
      address->selectAll();
      QTest::keyClicks(address, "http://127.0.0.1:8");
      QCOMPARE(w.gui->ollama_url, std::string("http://127.0.0.1:8"));
    }
    const QString user_file = remembered_->dir().path() + "/Mirelund/Mirelund.ini";
    QCOMPARE(QSettings(user_file, QSettings::IniFormat).value("server/ollama_url").toString(),
             QString("http://127.0.0.1:8"));
    {
      Wizard w;
      QCOMPARE(w.gui->ollama_url, std::string("http://127.0.0.1:8"));  // the user's own
      w.browse(survey_workbook());
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Reset"));
      QCOMPARE(w.gui->ollama_url, std::string("http://127.0.0.1:9"));
      QCOMPARE(w.window->findChild<QLineEdit*>("ollama_url")->text(),
               QString("http://127.0.0.1:9"));
      QCOMPARE(w.gui->state().settings.model, std::string("llama3.1:8b"));
    }
    const QSettings user(user_file, QSettings::IniFormat);
    QVERIFY(!user.contains("server/ollama_url"));
    QVERIFY(!user.contains("server/model"));
    QVERIFY(!user.contains("server/requests_at_once"));
  }

  void serverStatusLine_data() {
    QTest::addColumn<QString>("server");  // "holds LIST", "another service", or "none"
    QTest::addColumn<QString>("for_9b");
    QTest::addColumn<QString>("for_2b");
    QTest::addColumn<QString>("colour_9b");
    // Darker than the pages' own green and orange: 4.5:1 on the background.
    const QString ok = "#2b7530", warn = "#a85300";
    QTest::newRow("both installed") << "holds gemma2:9b,gemma2:2b"
                                    << "✓ Ollama is running and gemma2:9b is installed"
                                    << "✓ Ollama is running and gemma2:2b is installed" << ok;
    QTest::newRow("only the other one")
        << "holds gemma2:2b,llama3:latest"
        << "⚠ gemma2:9b is not pulled on the Ollama server: ask for it to be added (ollama pull "
           "gemma2:9b)"
        << "✓ Ollama is running and gemma2:2b is installed" << warn;
    QTest::newRow("no server") << "none"
                               << "⚠ No Ollama server answers at URL: START"
                               << "⚠ No Ollama server answers at URL: START" << warn;
    const QString unreadable =
        "⚠ The server at URL answered, but its list of models could not be read: status 404 Not "
        "Found";
    QTest::newRow("another service on the port")
        << "another service" << unreadable << unreadable << warn;
    // vLLM, llama.cpp's server, LM Studio: no /api/tags, but /v1/models.
    QTest::newRow("an OpenAI-compatible server")
        << "openai gemma2:9b"
        << "✓ A server of the OpenAI-compatible API answers and serves gemma2:9b"
        << "⚠ A server of the OpenAI-compatible API answers, but it does not serve gemma2:2b" << ok;
  }
  void serverStatusLine() {
    QFETCH(QString, server);
    QFETCH(QString, for_9b);
    QFETCH(QString, for_2b);
    QFETCH(QString, colour_9b);
    testing::StubServer stub;
    testing::ClosedPort closed;
    Wizard w;
    if (server == "none") {
      w.gui->ollama_url = closed.url();
    } else if (server == "another service") {
      stub.answer_get("/api/tags", {404, "404 page not found", "text/plain"});
      w.gui->ollama_url = stub.url();
    } else if (server.startsWith("openai ")) {
      stub.answer_get("/v1/models", {200, R"({"object": "list", "data": [{"id": ")" +
                                              server.mid(7).toStdString() + R"("}]})"});
      w.gui->ollama_url = stub.url();
    } else {
      std::vector<std::string> names;
      for (const QString& n : server.mid(6).split(',')) names.push_back(n.toStdString());
      stub.hold_models(names);
      w.gui->ollama_url = stub.url();
    }
    const QString url = QString::fromStdString(w.gui->ollama_url);
    w.browse(survey_workbook());
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    QLabel* line = w.gui->server_status_label;
    QVERIFY(line);
    QTRY_VERIFY(!line->text().startsWith("Checking"));
    // Ollama is started from the Start menu on Windows, on its computer elsewhere.
    const QString start = QSysInfo::productType() == "windows" ? "start Ollama from the Start menu"
                                                               : "start Ollama on that computer";
    QCOMPARE(line->text(), QString(for_9b).replace("URL", url).replace("START", start));
    QCOMPARE(line->palette().color(QPalette::WindowText).name(), colour_9b);
    QCOMPARE(line->font().family(), QString("Arial"));
    QCOMPARE(line->font().pointSize(), 10);
    QTest::mouseClick(w.window->findChildren<QRadioButton*>()[1], Qt::LeftButton);
    QCOMPARE(line->text(), QString(for_2b).replace("URL", url).replace("START", start));
    // The line only informs: the run can start whatever it says.
    QVERIFY(w.button("🚀 Start Analysis")->isEnabled());
    // Ollama's list first; the OpenAI-compatible one only when that gave none.
    const std::size_t asked = server.startsWith("holds") ? 1 : 2;
    if (server != "none") QCOMPARE(stub.get_requests().size(), asked);
    // The run speaks the API that answered.
    QCOMPARE(w.gui->state().run_settings().api,
             server.startsWith("openai") ? Api::kOpenAi : Api::kOllama);
  }

  // The page is drawn before the server answers, and an answer that comes
  // once the page is gone changes nothing.
  void theServerIsAskedWithoutWaiting() {
    testing::StubServer stub;
    stub.hold_models({"gemma2:9b"}, true);
    Wizard w;
    w.gui->ollama_url = stub.url();
    w.browse(survey_workbook());
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    QCOMPARE(page_heading(w), std::string("Configure Analysis"));
    QCOMPARE(w.gui->server_status_label->text(),
             QString::fromStdString("Checking the Ollama server at " + stub.url() + "..."));
    QTRY_COMPARE(stub.get_requests().size(), std::size_t{1});
    QVERIFY(w.click("← Back"));
    const PostedActionsRun posted;
    stub.release();
    QTRY_VERIFY_WITH_TIMEOUT(posted.count() >= 1, 10000);  // the answer has come, and run
    QCOMPARE(page_heading(w), std::string("Select Column Containing Patient Comments"));
    QVERIFY(!w.gui->server_status_label);
    // Coming back asks again.
    QVERIFY(w.click("Next →"));
    QTRY_COMPARE(w.gui->server_status_label->text(),
                 QString("✓ Ollama is running and gemma2:9b is installed"));
  }

  // A key pressed while a page is being built was meant for the page before:
  // it must not change the new page's choice.
  void keysPressedWhileAPageLoadsAreDropped() {
    Wizard w;
    w.browse(survey_workbook());
    // The Down key waits in the window's queue while Next builds the column page.
    QCoreApplication::postEvent(w.window->windowHandle(),
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
    QCoreApplication::postEvent(w.window->windowHandle(),
                                new QKeyEvent(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier));
    w.gui->select_sheet({"Hoja1", "Datos 2024"});
    Wizard::settle();
    QCOMPARE(page_heading(w), std::string("Select Column Containing Patient Comments"));
    QCOMPARE(Wizard::selected(w.list("column_listbox")), 1);  // "Comments"
    // Keys pressed once the page is shown do reach it.
    QTest::keyClick(w.list("column_listbox"), Qt::Key_Down);
    QCOMPARE(Wizard::selected(w.list("column_listbox")), 2);
  }

  // A Return meant for the page before: pressed again at once (a double
  // press, 30 to 300 ms apart), or auto-repeated while the key is held. A
  // page takes Return only once it has been shown for a moment.
  void aReturnMeantForThePageBeforeIsIgnored() {
    testing::ClosedPort closed;
    Wizard w;
    w.gui->ollama_url = closed.url();
    w.browse(survey_workbook());
    auto press_return = [&](bool auto_repeated) {
      QWidget* target = w.window->focusWidget() ? w.window->focusWidget() : w.window.data();
      QTest::simulateEvent(target, true, Qt::Key_Return, Qt::NoModifier, "\r", auto_repeated);
      QTest::simulateEvent(target, false, Qt::Key_Return, Qt::NoModifier, "\r", auto_repeated);
      Wizard::settle();
    };
    press_return(false);
    QCOMPARE(page_heading(w), std::string("Select Sheet"));
    w.a_moment_later();
    press_return(false);
    QCOMPARE(page_heading(w), std::string("Select Column Containing Patient Comments"));
    press_return(false);  // the second press of a double press
    QCOMPARE(page_heading(w), std::string("Select Column Containing Patient Comments"));
    w.a_moment_later();
    press_return(true);  // the key held since the sheet page
    QCOMPARE(page_heading(w), std::string("Select Column Containing Patient Comments"));
    press_return(false);
    QCOMPARE(page_heading(w), std::string("Configure Analysis"));
    press_return(false);
    QCOMPARE(page_heading(w), std::string("Configure Analysis"));
    QVERIFY(!w.gui->run_in_progress());
  }

  // A wheel turn over the batch size scrolls the page unless the field has
  // the focus, which it does not have when the page opens.
  void aWheelTurnChangesTheBatchSizeOnlyWithTheFocus() {
    Wizard w;
    w.gui->show_batch_size_selection();
    Wizard::settle();
    auto* spin = w.window->findChild<QSpinBox*>("batch_size");
    QVERIFY(spin && !spin->hasFocus());
    auto turn = [&] {
      const QPointF at = spin->rect().center();
      QWheelEvent up(at, spin->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
      QApplication::sendEvent(spin, &up);
      Wizard::settle();
    };
    turn();
    QCOMPARE(spin->value(), 5);
    QVERIFY(!spin->hasFocus());
    spin->setFocus();
    turn();
    QCOMPARE(spin->value(), 6);
    QCOMPARE(w.gui->batch_size, 6);
  }

  // A name of hundreds of characters is shown elided in the middle, whole
  // in its tooltip, and no page grows wider than the window.
  void longNamesAreElidedAndNoPageIsWiderThanTheWindow() {
    const std::string column = "Comments " + std::string(280, 'x') + " fin";
    const std::string path = file("informe_" + std::string(200, 'i') + ".xlsx");
    write_workbook(path, {survey("Hoja1", {"Response ID", column})});
    Wizard w;
    auto fits = [&] {
      Wizard::settle();
      for (auto* scroll : w.window->findChildren<QScrollArea*>())
        if (scroll->horizontalScrollBar()->maximum() > 0) return false;
      return true;
    };
    w.browse(path);
    QVERIFY(w.click("Next →"));
    QVERIFY(fits());
    QListWidget* list = w.list("column_listbox");
    QCOMPARE(list->item(1)->toolTip(), QString::fromStdString(column));
    QCOMPARE(list->textElideMode(), Qt::ElideMiddle);
    QVERIFY(w.click("Next →"));
    QCOMPARE(page_heading(w), std::string("Configure Analysis"));
    QVERIFY(fits());
    for (const auto& [prefix, name] : {std::pair{QString("Column: "), column},
                                       {QString("File: "), fs::path(path).filename().string()}}) {
      QLabel* line = nullptr;
      for (QLabel* l : w.window->findChildren<QLabel*>())
        if (l->text().startsWith(prefix)) line = l;
      QVERIFY2(line, qPrintable(prefix));
      QCOMPARE(line->toolTip(), prefix + QString::fromStdString(name));
      QVERIFY(line->text().contains(QChar(0x2026)));
      QVERIFY(line->text().endsWith(QString::fromStdString(name.substr(name.size() - 3))));
    }
  }

  // The workbook removed between two pages: one error box, as the sheet page
  // would give it, then the start page.
  void aWorkbookThatHasGoneGivesOneErrorBox() {
    const std::string path = survey_workbook();
    Wizard w;
    w.browse(path);
    fs::remove(path);
    QVERIFY(w.click("Next →"));
    QCOMPARE(w.dialogs.calls().size(), std::size_t{2});
    const DialogCall& box = w.dialogs.calls().back();
    QCOMPARE(box.kind, std::string("error"));
    QVERIFY2(box.text.rfind("Failed to read Excel file:\n", 0) == 0, box.text.c_str());
    QCOMPARE(page_heading(w), std::string("Mirelund"));
  }

  // Return presses the button that has the keyboard focus, not the page's
  // main button.
  void returnPressesTheFocusedButton_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("then");
    QTest::newRow("start page, Browse Files") << "start"
                                              << "📁 Browse Files"
                                              << "open_file";
    QTest::newRow("start page, Exit") << "start"
                                      << "Exit"
                                      << "ok_cancel";
    QTest::newRow("sheet page, Back") << "sheet"
                                      << "← Back"
                                      << "Mirelund";
    QTest::newRow("column page, Back") << "column"
                                       << "← Back"
                                       << "Select Sheet";
    QTest::newRow("settings page, Back") << "settings"
                                         << "← Back"
                                         << "Select Column Containing Patient Comments";
  }
  void returnPressesTheFocusedButton() {
    QFETCH(QString, page);
    QFETCH(QString, button);
    QFETCH(QString, then);
    testing::ClosedPort closed;
    Wizard w;
    w.gui->ollama_url = closed.url();
    if (page != "start") w.browse(survey_workbook());
    if (page == "column" || page == "settings") QVERIFY(w.click("Next →"));
    if (page == "settings") QVERIFY(w.click("Next →"));
    QPushButton* b = w.button(button);
    QVERIFY(b);
    b->setFocus();
    w.dialogs.next_file(std::nullopt);
    w.dialogs.next_answer(false);
    const std::size_t calls = w.dialogs.calls().size();
    w.a_moment_later();
    QTest::keyClick(b, Qt::Key_Return);
    Wizard::settle();
    if (then == "open_file" || then == "ok_cancel") {
      QCOMPARE(w.dialogs.calls().size(), calls + 1);
      QCOMPARE(w.dialogs.calls().back().kind, then.toStdString());
    } else {
      QCOMPARE(page_heading(w), then.toStdString());
    }
  }

  // Keyboard focus draws a dark frame at the button's edge and leaves its
  // colours alone.
  void aFocusedButtonShowsAFrame() {
    Wizard w;
    QPushButton* b = w.button("📁 Browse Files");
    QVERIFY(b);
    w.button("Exit")->setFocus();
    Wizard::settle();
    const QImage plain = b->grab().toImage();
    b->setFocus();
    Wizard::settle();
    const QImage focused = b->grab().toImage();
    const QPoint edge(1, focused.height() / 2), inside(8, 8);
    QCOMPARE(plain.pixelColor(edge), QColor("#2196F3"));
    QVERIFY(focused.pixelColor(edge).lightness() < 60);
    QCOMPARE(focused.pixelColor(inside), plain.pixelColor(inside));
  }

  void showErrorBoxThenStartPage() {
    Wizard w;
    w.gui->show_batch_size_selection();
    w.gui->show_error("boom");
    QCOMPARE(w.dialogs.calls().back().kind, std::string("error"));
    QCOMPARE(w.dialogs.calls().back().title, std::string("Analysis Error"));
    QCOMPARE(w.dialogs.calls().back().text, std::string("An error occurred:\n\nboom"));
    Wizard::settle();
    QCOMPARE(page_heading(w), std::string("Mirelund"));
  }

  // Leaving: Exit confirmed (the model unloaded, the temporary files deleted,
  // the window closed), Exit cancelled (nothing changes), and the window's
  // own close control (nothing asked or unloaded, the files deleted).
  // `workbook` is the temporary workbook before: "file", "missing", "folder"
  // or "unset" (no run yet); `csv_left`, whether the CSV is left. The report
  // counts as saved here; leavingWithAnUnsavedReport asks first.
  void leaving_data() {
    QTest::addColumn<QString>("how");  // "confirm", "cancel" or "close"
    QTest::addColumn<QString>("workbook");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("csv_left");
    QTest::newRow("confirmed, both files deleted") << "confirm"
                                                   << "file"
                                                   << "gemma2:9b" << false;
    QTest::newRow("confirmed, workbook already gone, CSV deleted") << "confirm"
                                                                   << "missing"
                                                                   << "gemma2:2b" << false;
    QTest::newRow("confirmed, a folder in the workbook's place goes with the window's folder")
        << "confirm"
        << "folder"
        << "gemma2:9b" << false;
    QTest::newRow("confirmed, no run yet") << "confirm"
                                           << "unset"
                                           << "gemma2:2b" << false;
    QTest::newRow("cancelled, nothing changes") << "cancel"
                                                << "file"
                                                << "gemma2:9b" << true;
    QTest::newRow("window closed, nothing asked or unloaded, files deleted")
        << "close"
        << "file"
        << "gemma2:2b" << false;
  }
  void leaving() {
    QFETCH(QString, how);
    QFETCH(QString, workbook);
    QFETCH(QString, model);
    QFETCH(bool, csv_left);
    testing::StubServer server;
    QVERIFY(server.ok());
    server.respond_with([](const testing::RecordedRequest&) {
      return testing::ScriptedReply(200, R"({"done":true})");
    });
    Wizard w;
    // The files of the window's runs, in the window's own folder.
    w.gui->temp_folder = dir_.path().toStdString();
    const std::string window = wizard_folders(w.gui->temp_folder, w.gui->window_folder).window;
    fs::create_directories(window);
    std::string xlsx = window + "/encuesta_topic_analysis_temp.xlsx";
    std::string csv = window + "/encuesta_topic_analysis_temp.csv";
    if (workbook == "file") write_text(xlsx, "x");
    if (workbook == "folder") {
      fs::create_directory(xlsx);
      write_text(xlsx + "/inside", "x");
    }
    if (workbook != "unset") write_text(csv, "x");
    w.gui->ollama_url = server.url();
    w.gui->model_var = model.toStdString();
    if (workbook != "unset") {
      w.gui->state().results_path = xlsx;
      w.gui->state().results_csv_path = csv;
    }

    if (how == "close") {
      QVERIFY(w.window->close());
      QVERIFY(w.dialogs.calls().empty());
    } else {
      w.dialogs.next_answer(how == "confirm");
      QVERIFY(w.click("Exit"));
      QCOMPARE(w.dialogs.calls().size(), std::size_t{1});
      QCOMPARE(w.dialogs.calls()[0].kind, std::string("ok_cancel"));
      QCOMPARE(w.dialogs.calls()[0].title, std::string("Exit"));
      QCOMPARE(w.dialogs.calls()[0].text, std::string("Are you sure you want to exit?"));
    }
    auto requests = server.requests();
    if (how == "confirm") {
      QCOMPARE(requests.size(), std::size_t{1});
      QCOMPARE(requests[0].path, std::string("/api/generate"));
      QCOMPARE(requests[0].member("model"), "\"" + model.toStdString() + "\"");
      QCOMPARE(requests[0].member("keep_alive"), std::string("0"));
    } else {
      QVERIFY(requests.empty());
    }
    if (workbook == "file" || workbook == "folder") QCOMPARE(fs::exists(xlsx), how == "cancel");
    if (workbook != "unset") QCOMPARE(fs::exists(csv), csv_left);
    // The window's folder goes whole: nothing with comments is left.
    QCOMPARE(fs::exists(window), how == "cancel");

    if (how == "confirm") {
      QVERIFY(w.window && !w.window->isVisible());
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QVERIFY(w.window.isNull());
    } else if (how == "cancel") {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QVERIFY(w.window && w.window->isVisible());
      QCOMPARE(page_heading(w), std::string("Mirelund"));
    }
  }

  // Leaving with a report that was not saved, by Exit or the close control:
  // "The report has not been saved" with Save, Leave without saving and
  // Cancel. `choice`: "save", "leave" or "cancel".
  void leavingWithAnUnsavedReport_data() {
    QTest::addColumn<QString>("how");  // "exit" or "close"
    QTest::addColumn<QString>("choice");
    for (const char* how : {"exit", "close"})
      for (const char* choice : {"save", "leave", "cancel"})
        QTest::addRow("%s, %s", how, choice) << how << choice;
  }
  void leavingWithAnUnsavedReport() {
    QFETCH(QString, how);
    QFETCH(QString, choice);
    testing::StubServer server;
    QVERIFY(server.ok());
    server.respond_with([](const testing::RecordedRequest&) {
      return testing::ScriptedReply(200, R"({"done":true})");
    });
    Wizard w;
    w.gui->temp_folder = dir_.path().toStdString();
    w.gui->ollama_url = server.url();
    const std::string window = wizard_folders(w.gui->temp_folder, w.gui->window_folder).window;
    fs::create_directories(window);
    const std::string xlsx = window + "/encuesta_topic_analysis_temp.xlsx";
    const std::string csv = window + "/encuesta_topic_analysis_temp.csv";
    write_text(xlsx, "report");
    write_text(csv, "comments");
    w.gui->state().results_path = xlsx;
    w.gui->state().results_csv_path = csv;
    w.gui->state().analysed_path = file("encuesta.xlsx");
    w.gui->state().report_saved = false;
    const std::string saved = file("saved.xlsx");
    fs::remove(saved);
    w.dialogs.next_save_choice(choice == "save"    ? Dialogs::SaveChoice::save
                               : choice == "leave" ? Dialogs::SaveChoice::leave
                                                   : Dialogs::SaveChoice::cancel);
    if (choice == "save") w.dialogs.next_file(saved);

    bool closed = false;
    if (how == "close")
      closed = w.window->close();
    else
      QVERIFY(w.click("Exit"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!w.dialogs.calls().empty());
    QCOMPARE(w.dialogs.calls()[0].kind, std::string("save_leave_cancel"));
    QCOMPARE(w.dialogs.calls()[0].text, std::string("The report has not been saved"));
    QCOMPARE(w.dialogs.unscripted(), 0);
    const bool left = choice != "cancel";
    if (how == "close") QCOMPARE(closed, left);
    if (how == "exit") QCOMPARE(w.window.isNull(), left);
    QCOMPARE(fs::exists(saved), choice == "save");
    if (choice == "save") QCOMPARE(read_text(saved), std::string("report"));
    // Nothing with comments is left once the window has gone.
    QCOMPARE(fs::exists(window), !left);
    // Exit unloads the model; the close control never waits for the server.
    QCOMPARE(server.requests().size(), std::size_t(how == "exit" && left ? 1 : 0));
  }

  // Download Results proposes "{survey}_topic_analysis.xlsx", starts where
  // the survey was opened, and never replaces the survey itself.
  void savingNeverReplacesTheSurvey() {
    Wizard w;
    const std::string survey = survey_workbook();
    w.browse(survey);
    const std::string before = read_text(survey);
    const std::string report = file("encuesta_topic_analysis_temp.xlsx");
    write_text(report, "report");
    w.gui->state().results_path = report;
    w.gui->state().analysed_path = survey;
    w.gui->state().report_saved = false;
    w.gui->show_completion_page();
    Wizard::settle();
    w.dialogs.next_file(survey);
    QVERIFY(w.click("📥 Download Results"));
    const auto& calls = w.dialogs.calls();
    QCOMPARE(calls[calls.size() - 2].kind, std::string("save_file"));
    QCOMPARE(calls[calls.size() - 2].proposed_name,
             fs::path(survey).stem().string() + "_topic_analysis.xlsx");
    QCOMPARE(w.dialogs.start_folder(), fs::path(survey).parent_path().string());
    QCOMPARE(calls.back().kind, std::string("error"));
    QVERIFY2(calls.back().text.find("cannot be saved over the survey") != std::string::npos,
             calls.back().text.c_str());
    QCOMPARE(read_text(survey), before);
    QVERIFY(!w.gui->state().report_saved);
    QCOMPARE(page_heading(w), std::string("Analysis Complete!"));
  }

  // The open dialog starts in the user's Documents the first time, then
  // where the last survey was opened, also in a later window.
  void fileDialogsStartWhereTheLastSurveyWas() {
    {
      Wizard w;
      w.dialogs.next_file(std::nullopt);
      QVERIFY(w.click("📁 Browse Files"));
      const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
      const std::string expected =
          QDir(documents).exists() ? documents.toStdString() : QDir::homePath().toStdString();
      QCOMPARE(w.dialogs.start_folder(), expected);
      w.browse(survey_workbook());
    }
    Wizard again;
    again.dialogs.next_file(std::nullopt);
    QVERIFY(again.click("📁 Browse Files"));
    QCOMPARE(again.dialogs.start_folder(), dir_.path().toStdString());
  }

  // The settings name the server that gets every comment: the file is the
  // user's alone (0600), and so is its folder (0700), whatever the umask.
  void theSettingsFileIsTheUsersAloneUnderUmaskZero() {
    if (QSysInfo::productType() == "windows") QSKIP("modes of a POSIX system");
    const testing::ScratchSettings fresh;
    const mode_t old_mask = ::umask(0);
    {
      Wizard w;
      w.browse(survey_workbook());
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Next →"));
      auto* requests = w.window->findChild<QSpinBox*>("parallel");
      QVERIFY(requests);
      requests->setValue(3);
    }
    ::umask(old_mask);
    const fs::path folder = fs::path(fresh.dir().path().toStdString()) / "Mirelund";
    const fs::path file = folder / "Mirelund.ini";
    QVERIFY(fs::exists(file));
    const auto mode = [](const fs::path& p) {
      return static_cast<int>(fs::status(p).permissions() & fs::perms::all);
    };
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(mode(file), 0600);
    // A file of the usual mode from before is made the user's alone.
    fs::permissions(file, fs::perms::all & ~fs::perms::others_exec, fs::perm_options::replace);
    {
      Wizard w;
      w.browse(survey_workbook());
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Next →"));
      w.window->findChild<QSpinBox*>("parallel")->setValue(2);
    }
    QCOMPARE(mode(file), 0600);
  }

  // The settings page offers the two models, then every other model the
  // server holds, refreshed with the server line; the choice is remembered.
  void theServersOwnModelsCanBeChosen() {
    testing::StubServer stub;
    stub.hold_models({"llama3.1:8b", "gemma2:9b", "qwen2.5:7b"});
    const auto radio_texts = [](const Wizard& w) {
      QStringList out;
      for (auto* r : w.window->findChildren<QRadioButton*>()) out << r->text();
      return out;
    };
    {
      Wizard w;
      w.gui->ollama_url = stub.url();
      w.browse(survey_workbook());
      QVERIFY(w.click("Next →"));
      QVERIFY(w.click("Next →"));
      QTRY_COMPARE(radio_texts(w).size(), 4);
      QCOMPARE(radio_texts(w).mid(2), QStringList({"llama3.1:8b", "qwen2.5:7b"}));
      QVERIFY(w.shows("Other models on the server:"));
      auto* llama = w.window->findChild<QRadioButton*>("model:llama3.1:8b");
      QVERIFY(llama);
      QTest::mouseClick(llama, Qt::LeftButton, {}, QPoint(5, llama->height() / 2));
      QCOMPARE(w.gui->model_var, std::string("llama3.1:8b"));
      QCOMPARE(w.gui->server_status_label->text(),
               QString("✓ Ollama is running and llama3.1:8b is installed"));
      QCOMPARE(w.gui->state().run_settings().model, std::string("llama3.1:8b"));
    }
    // Remembered; on a server without it, it stays chosen with its warning.
    testing::ClosedPort closed;
    Wizard later;
    QCOMPARE(later.gui->model_var, std::string("llama3.1:8b"));
    later.gui->ollama_url = closed.url();
    later.browse(survey_workbook());
    QVERIFY(later.click("Next →"));
    QVERIFY(later.click("Next →"));
    QCOMPARE(radio_texts(later).size(), 3);
    QVERIFY(later.window->findChild<QRadioButton*>("model:llama3.1:8b")->isChecked());
  }

  // Spanish for any Spanish locale, English for every other.
  void theLanguageFollowsTheLocale() {
    for (const char* name : {"es_ES", "es_MX", "es_AR", "es"})
      QVERIFY2(wants_spanish(QLocale(QString::fromUtf8(name))), name);
    for (const char* name : {"en_US", "ca_ES", "gl_ES", "eu_ES", "pt_BR", "C"})
      QVERIFY2(!wants_spanish(QLocale(QString::fromUtf8(name))), name);
  }

  // Every page in Spanish, Qt's own buttons included, under a Spanish locale.
  void spanishPages() {
    QVERIFY(install_translations(QLocale(QLocale::Spanish, QLocale::Spain)));
    const auto back_to_english =
        qScopeGuard([] { install_translations(QLocale(QLocale::English)); });
    testing::StubServer stub;
    stub.hold_models({"gemma2:2b"});
    Wizard w;
    w.gui->ollama_url = stub.url();
    const auto shows_all = [&](std::initializer_list<const char*> texts) {
      for (const char* text : texts)
        if (!w.shows(QString::fromUtf8(text)) && !w.button(QString::fromUtf8(text))) {
          qWarning() << "not shown:" << text << w.labels();
          return false;
        }
      return true;
    };
    QVERIFY(shows_all({"Mirelund", "Elija el archivo de Excel (.xlsx)", "Ningún archivo elegido",
                       "📁 Buscar archivo", "Salir"}));
    w.dialogs.next_file(survey_workbook());
    QVERIFY(w.click("📁 Buscar archivo"));
    QCOMPARE(w.dialogs.calls().back().title, std::string("Elija el archivo de Excel"));
    QCOMPARE(w.dialogs.calls().back().filters[0].name, std::string("Archivos de Excel"));
    QVERIFY(shows_all({"Elija la hoja", "Hojas del archivo:", "← Atrás", "Siguiente →"}));
    QVERIFY(w.click("Siguiente →"));
    QVERIFY(shows_all(
        {"Elija la columna con los comentarios de los pacientes", "Columnas de la hoja:"}));
    QVERIFY(w.click("Siguiente →"));
    QVERIFY(shows_all({"Preparar el análisis", "Comentarios por envío (tamaño del lote):",
                       "Servidor Ollama:", "Peticiones a la vez:", "Elija el modelo de IA:",
                       "Comparar por:", "Resumen del análisis:", "🚀 Iniciar análisis"}));
    QTRY_COMPARE(w.gui->server_status_label->text(),
                 QString("⚠ gemma2:9b no está descargado en el servidor Ollama: pida que lo "
                         "añadan (ollama pull gemma2:9b)"));
    w.gui->show_progress_page();
    Wizard::settle();
    QVERIFY(shows_all({"Analizando los comentarios...", "Preparando el análisis...",
                       "Tiempo restante: calculando...", "Transcurrido: 0s", "Cancelar"}));
    w.gui->state().start_run();
    w.gui->state().apply_comment_count(3075);
    QCOMPARE(w.gui->state().apply_update(0, 615, "").batch,
             std::string("0 de 3075 comentarios (0 %)"));
    w.gui->state().results_path = file("informe.xlsx");
    write_text(file("informe.xlsx"), "x");
    w.gui->show_completion_page();
    Wizard::settle();
    QVERIFY(shows_all({"¡Análisis terminado!", "El informe está listo para guardar",
                       "📥 Guardar el informe", "Volver al inicio"}));
    w.dialogs.next_file(file("guardado.xlsx"));
    QVERIFY(w.click("📥 Guardar el informe"));
    QVERIFY(shows_all({"Informe guardado", "El informe se ha guardado correctamente"}));
    // Qt's own texts: a message box's buttons.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancelar"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Save"), QString("Guardar"));
  }

  void displayCheck_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("available");
    QTest::newRow("nothing set") << ""
                                 << ""
                                 << "" << false;
    // Set, with nothing behind them (as in an SSH session whose forwarding
    // has ended): Qt would abort.
    QTest::newRow("X display that does not answer") << ":97"
                                                    << ""
                                                    << "" << false;
    QTest::newRow("Wayland display that does not answer") << ""
                                                          << "mirelund-no-such-wayland-0"
                                                          << "" << false;
    // A socket that accepts connections where WAYLAND_DISPLAY points.
    QTest::newRow("Wayland") << ""
                             << "listening"
                             << "" << true;
    QTest::newRow("platform chosen") << ""
                                     << ""
                                     << "offscreen" << true;
  }
  void displayCheck() {
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(QString, platform);
    QFETCH(bool, available);
    const QByteArray saved[] = {qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"),
                                qgetenv("QT_QPA_PLATFORM")};
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    QTemporaryDir sockets;
    QString wayland_value = wayland;
#ifndef _WIN32
    int listening = -1;
    if (wayland == "listening") {
      wayland_value = sockets.filePath("wayland-0");
      const QByteArray path = wayland_value.toUtf8();
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
      listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
      QVERIFY(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
      QVERIFY(::listen(listening, 1) == 0);
    }
#endif
    const QString values[] = {display, wayland_value, platform};
    for (int i = 0; i < 3; ++i) qputenv(names[i], values[i].toUtf8());
    bool result = display_available();
#ifndef _WIN32
    if (listening >= 0) ::close(listening);
#endif
    for (int i = 0; i < 3; ++i) {
      if (saved[i].isNull())
        qunsetenv(names[i]);
      else
        qputenv(names[i], saved[i]);
    }
    // Windows always has a desktop.
    QCOMPARE(result, available || QSysInfo::kernelType() == "winnt");
    std::string message = no_display_message();
    QVERIFY(message.find("display") != std::string::npos);
    QVERIFY(message.find("--input FILE") != std::string::npos);
    QVERIFY(message.find('\n') == std::string::npos);
  }
};

}  // namespace mirelund

QTEST_MAIN(mirelund::WizardTest)
#include "wizard_test.moc"

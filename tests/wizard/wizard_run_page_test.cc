// The wizard from Start Analysis on: the worker's run against an in-process
// stand-in model server, the progress page, the completion and download
// pages, and closing the window while a request waits.
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "analysis/files/private_access.h"
#include "analysis/platform/platform.h"
#include "analysis/workbook/workbook.h"
#include "program.h"
#include "scratch_settings.h"
#include "stub_server.h"
#include "test_support.h"
#include "wizard/event_loop.h"
#include "wizard/look.h"
#include "wizard_driver.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using testing::page_heading;
using testing::Wizard;

// A workbook whose one sheet "Encuesta" holds `rows`; "#n" writes the number n.
void write_sheet(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  testing::write_workbook(path, {{"Encuesta", rows}});
}

// The completion or start page after a run, at most 30 s later.
bool wait_for_end_of_run(Wizard& w) {
  for (int i = 0; i < 3000 && w.gui->run_in_progress(); ++i) QTest::qWait(10);
  Wizard::settle();
  return !w.gui->run_in_progress();
}

}  // namespace

class WizardRunPageTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  testing::ScratchSettings remembered_;
  std::string file(const std::string& name) const {
    return (fs::path(dir_.path().toStdString()) / name).string();
  }
  // Where a window's runs write: its own folder in the user's private one.
  std::string window_file(const Wizard& w, const std::string& name) const {
    return (fs::path(wizard_folders(w.gui->temp_folder, w.gui->window_folder).window) / name)
        .string();
  }
  std::string user_file(const std::string& name) const {
    return (fs::path(private_folder_path(dir_.path().toStdString())) / name).string();
  }

  // From the start page through the sheet and column pages to Start
  // Analysis, with `batch` comments per batch.
  void start_run(Wizard& w, const std::string& workbook, int batch) {
    w.gui->temp_folder = dir_.path().toStdString();
    w.browse(workbook);
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    auto* spin = w.window->findChild<QSpinBox*>();
    QVERIFY(spin);
    spin->setValue(batch);
    QVERIFY(w.click("🚀 Start Analysis"));
    QCOMPARE(page_heading(w), std::string("Analyzing Comments..."));
  }

  // A run of one comment, its request held by the server unanswered: returns
  // once the request has arrived.
  void start_run_the_server_holds(Wizard& w, testing::StubServer& server,
                                  const std::string& workbook_name) {
    testing::ScriptedReply held = testing::generated(R"({"analisis": []})");
    held.held = true;
    server.answer(held);
    const std::string input = file(workbook_name);
    write_sheet(input, {{"Response ID", "Comments"}, {"#1", "a"}});
    w.gui->ollama_url = server.url();
    start_run(w, input, 5);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), std::size_t{1}, 10000);
  }

 private slots:
  void init() { QVERIFY(dir_.isValid()); }

  void aWholeRunEndsOnTheCompletionPageAndTheCopyIsSaved() {
    testing::StubServer server;
    testing::answer_everything(server);
    const std::string input = file("encuesta.xlsx");
    write_sheet(
        input,
        {{"Response ID", "Comments"}, {"#1", "Muy bien"}, {"#2", "Bien"}, {"#3", "Regular"}});
    Wizard w;
    w.gui->ollama_url = server.url();
    start_run(w, input, 2);
    QVERIFY(wait_for_end_of_run(w));

    QCOMPARE(page_heading(w), std::string("Analysis Complete!"));
    QVERIFY(w.shows("✓"));
    QVERIFY(w.shows("Your results are ready to download"));
    QVERIFY(w.labels().filter(QRegularExpression("^Total time: \\d+s$")).size() == 1);
    QVERIFY(!w.window->findChild<QLabel*>("unanswered_notice"));
    const std::string temp_xlsx = window_file(w, "encuesta_topic_analysis_temp.xlsx");
    QCOMPARE(w.gui->state().results_path.value_or(""), temp_xlsx);
    QCOMPARE(w.gui->state().results_csv_path.value_or(""),
             window_file(w, "encuesta_topic_analysis_temp.csv"));
    QVERIFY(testing::read_file(*w.gui->state().results_csv_path)
                .find(with_line_ends("3,Regular,Personal,POSITIVO,8\n")) != std::string::npos);
    const auto requests = server.requests();
    QCOMPARE(requests.size(), std::size_t{3});  // two batches, then the unload
    QCOMPARE(requests[2].member("keep_alive"), std::string("0"));

    w.dialogs.next_file(file("informe"));
    QVERIFY(w.click("📥 Download Results"));
    QCOMPARE(page_heading(w), std::string("Download Complete"));
    QVERIFY(w.shows("Your analysis results have been saved successfully"));
    QVERIFY(w.shows(QString::fromStdString(file("informe.xlsx"))));
    const testing::DialogCall& save = w.dialogs.calls().back();
    QCOMPARE(save.kind, std::string("save_file"));
    QCOMPARE(save.title, std::string("Save Analysis Results"));
    QCOMPARE(save.default_extension, std::string(".xlsx"));
    QCOMPARE(save.proposed_name, std::string("encuesta_topic_analysis.xlsx"));
    QCOMPARE(save.filters.size(), std::size_t{2});
    QCOMPARE(save.filters[0].name + " " + save.filters[0].pattern,
             std::string("Excel files *.xlsx"));
    QCOMPARE(save.filters[1].name + " " + save.filters[1].pattern, std::string("All files *.*"));
    // The wizard always adds the topic examples.
    QCOMPARE(list_sheet_names(file("informe.xlsx")),
             (std::vector<std::string>{"Summary", "Resultados Detallados", "Análisis de Temas",
                                       "Temas y ejemplos"}));
    QVERIFY(fs::exists(temp_xlsx));

    QVERIFY(w.click("Return to Main Page"));
    QCOMPARE(page_heading(w), std::string("Mirelund"));
  }

  void withTheServerStoppedTheRunStillCompletes() {
    const testing::ClosedPort closed;
    const std::string input = file("caida.xlsx");
    write_sheet(input, {{"Response ID", "Comments"}, {"#1", "a"}, {"#2", "b"}});
    Wizard w;
    w.gui->ollama_url = closed.url();
    start_run(w, input, 5);
    QVERIFY(wait_for_end_of_run(w));
    // Not a success: an orange warning sign and a title that says so, above
    // the notice; the report, which lists every row, can still be saved.
    QCOMPARE(page_heading(w), std::string("No comment was analysed"));
    QVERIFY(!w.shows("Analysis Complete!") && !w.shows("✓"));
    QVERIFY(!w.shows("Your results are ready to download"));
    QVERIFY(w.button("📥 Download Results") && w.button("Return to Main Page"));
    for (const char* text : {"⚠", "No comment was analysed"}) {
      QLabel* label = nullptr;
      for (QLabel* l : w.window->findChildren<QLabel*>())
        if (l->text() == text) label = l;
      QVERIFY2(label, text);
      QCOMPARE(label->palette().color(QPalette::WindowText), QColor("#A85300"));
    }
    QVERIFY(w.dialogs.calls().size() == 1);  // the open dialog only: no error box
    QVERIFY(testing::read_file(window_file(w, "caida_topic_analysis_temp.csv"))
                .find(with_line_ends("2,b,,NO_RESPONSE,0\n")) != std::string::npos);
    // ...but the window says that nothing was analysed, and what to check.
    auto* notice = w.window->findChild<QLabel*>("unanswered_notice");
    QVERIFY(notice);
    QCOMPARE(notice->text(), QString::fromStdString(
                                 "⚠ No comment was analysed: the model server at " + closed.url() +
                                 " gave no answer for the model gemma2:9b. Check that the server "
                                 "is running and that the model is on it (ollama pull "
                                 "gemma2:9b)."));
    // Darker than the pages' #FF9800, which reads at 1.9:1 on their background.
    QCOMPARE(notice->palette().color(QPalette::WindowText), QColor("#A85300"));
  }

  // A run in which some batches got no answer says how many comments, and
  // that the same analysis again asks only for those; the journal then lets
  // the next run ask only for them.
  void someCommentsWithoutAnswerAreNamedOnTheCompletionPage() {
    testing::StubServer server;
    testing::answer_everything(server);
    server.answer(testing::generated(R"({"analisis": [{"id": 1, "temas": ["Personal"],
        "sentimiento": "POSITIVO", "puntuacion": 8}, {"id": 2, "temas": ["Personal"],
        "sentimiento": "POSITIVO", "puntuacion": 8}]})"));
    server.answer({500, R"({"error":"out of memory"})"});
    const std::string input = file("parcial.xlsx");
    write_sheet(input, {{"Response ID", "Comments"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}});
    Wizard w;
    w.gui->ollama_url = server.url();
    start_run(w, input, 2);
    QVERIFY(wait_for_end_of_run(w));
    // Some comments were analysed: the page keeps its title and subtitle.
    QCOMPARE(page_heading(w), std::string("Analysis Complete!"));
    QVERIFY(w.shows("✓") && w.shows("Your results are ready to download"));
    auto* notice = w.window->findChild<QLabel*>("unanswered_notice");
    QVERIFY(notice);
    QCOMPARE(notice->text(),
             QString("⚠ Comments without an answer: 1. The answers received are kept: running "
                     "the same analysis again asks the server only for those."));
    // The layout: the notice comes under the total time.
    const QStringList shown = w.labels();
    QVERIFY(shown.indexOf(QRegularExpression("^Total time: .*")) < shown.indexOf(notice->text()));

    // The same analysis again: only the missing batch is sent, and the
    // estimate leaves the answered one out.
    QVERIFY(w.click("Return to Main Page"));
    start_run(w, input, 2);
    QVERIFY(wait_for_end_of_run(w));
    QCOMPARE(page_heading(w), std::string("Analysis Complete!"));
    QVERIFY(!w.window->findChild<QLabel*>("unanswered_notice"));
    QCOMPARE(server.requests().size(), std::size_t{2 + 1 + 1 + 1});  // run 1, unload, run 2, unload
  }

  // The sheet as it is when Start Analysis is pressed -> the failure's text.
  void aFailedRunShowsTheErrorBoxThenTheStartPage_data() {
    QTest::addColumn<QString>("replacement");
    QTest::addColumn<QString>("text");
    QTest::newRow("comment column gone") << "no column"
                                         << "Column 'Comments' not found in sheet";
    QTest::newRow("no valid comment") << "blank comments"
                                      << "No valid comments found in the selected column";
  }
  void aFailedRunShowsTheErrorBoxThenTheStartPage() {
    QFETCH(QString, replacement);
    QFETCH(QString, text);
    testing::StubServer server;
    const std::string input = file("cambia.xlsx");
    write_sheet(input, {{"Response ID", "Comments"}, {"#1", "a"}});
    Wizard w;
    w.gui->ollama_url = server.url();
    w.gui->temp_folder = dir_.path().toStdString();
    w.browse(input);
    QVERIFY(w.click("Next →"));
    QVERIFY(w.click("Next →"));
    if (replacement == "no column")
      write_sheet(input, {{"Response ID", "Otra"}, {"#1", "a"}});
    else
      write_sheet(input, {{"Response ID", "Comments"}, {"#1", " nan"}, {"#2", ""}});
    // Until the box comes, the progress page keeps its initial texts.
    QStringList shown_while_box_open;
    w.dialogs.on_call = [&](const testing::DialogCall& call) {
      if (call.kind == "error") shown_while_box_open = w.labels();
    };
    QVERIFY(w.click("🚀 Start Analysis"));
    QVERIFY(wait_for_end_of_run(w));
    Wizard::settle();

    const testing::DialogCall& box = w.dialogs.calls().back();
    QCOMPARE(box.kind, std::string("error"));
    QCOMPARE(box.title, std::string("Analysis Error"));
    QCOMPARE(box.text, "An error occurred:\n\n" + text.toStdString());
    for (const char* initial :
         {"Analyzing Comments...", "Initializing analysis...", "Counting the comments...",
          "Elapsed: 0s", "Estimated remaining: Calculating..."})
      QVERIFY2(shown_while_box_open.contains(initial), initial);
    QCOMPARE(w.gui->batch_label, nullptr);
    QCOMPARE(page_heading(w), std::string("Mirelund"));
    QVERIFY(server.requests().empty());  // no batch and no unload
    QVERIFY(!w.gui->state().results_path);
  }

  // The page draws what the state works out (the estimate's figures are
  // tested with the state): posted updates, applied in order.
  void progressUpdatesWithAControlledClock() {
    Wizard w;
    auto now = std::chrono::steady_clock::time_point{};
    w.gui->state().clock = [&now] { return now; };
    // One batch: from "Calculating..." straight to the end.
    w.gui->show_progress_page();
    w.gui->update_progress(0, 1, "Analyzing batch 1 of 1...");
    Wizard::settle();
    QCOMPARE(w.gui->estimated_time_label->text(), QString("Estimated remaining: Calculating..."));
    QCOMPARE(w.gui->progress_bar->value(), 0);
    QCOMPARE(w.gui->batch_label->text(), QString("Batch 0 of 1"));
    QCOMPARE(w.gui->progress_label->text(), QString("Analyzing batch 1 of 1..."));
    now += std::chrono::seconds(5);
    w.gui->state().apply_batch_ended(1);
    w.gui->update_progress(1, 1, "Generating visualizations...");
    Wizard::settle();
    QCOMPARE(w.gui->estimated_time_label->text(), QString("Estimated remaining: Almost done!"));
    QCOMPARE(w.gui->progress_bar->value(), 100);
    QCOMPARE(w.gui->elapsed_time_label->text(), QString("Elapsed: 5s"));

    // Four batches, 30 s in when batch 2 begins.
    w.gui->state().start_run();
    w.gui->show_progress_page();
    w.gui->update_progress(0, 4, "Analyzing batch 1 of 4...");
    Wizard::settle();
    now += std::chrono::seconds(30);
    w.gui->state().apply_batch_ended(1);
    w.gui->update_progress(1, 4, "Analyzing batch 2 of 4...");
    Wizard::settle();
    QCOMPARE(w.gui->progress_bar->value(), 25);
    QCOMPARE(w.gui->batch_label->text(), QString("Batch 1 of 4"));
    QCOMPARE(w.gui->elapsed_time_label->text(), QString("Elapsed: 30s"));
    QCOMPARE(w.gui->estimated_time_label->text(), QString("Estimated remaining: 1m 30s"));

    // The completion page counts from the same start.
    now += std::chrono::seconds(45);
    w.gui->show_completion_page();
    Wizard::settle();
    QVERIFY(w.shows("Total time: 1m 15s"));
  }

  // How the save ends -> the box shown (none: the download-complete page).
  void downloadResults_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("saved_as");
    QTest::newRow("workbook removed") << "removed"
                                      << "Results file not found"
                                      << "";
    QTest::newRow("dialog cancelled") << "cancel"
                                      << ""
                                      << "";
    QTest::newRow("name without extension") << "copia"
                                            << ""
                                            << "copia.xlsx";
    QTest::newRow("name with another extension") << "copia.datos"
                                                 << ""
                                                 << "copia.datos.xlsx";
    QTest::newRow("name with dots of a date") << "Informe calidad 16.12.2026"
                                              << ""
                                              << "Informe calidad 16.12.2026.xlsx";
    QTest::newRow("name ending in .XLSX") << "copia.XLSX"
                                          << ""
                                          << "copia.XLSX";
    QTest::newRow("onto the temporary workbook")
        << "itself"
        << "Failed to save file:\n'r_topic_analysis_temp.xlsx' and "
           "'r_topic_analysis_temp.xlsx' are the same file"
        << "";
  }
  void downloadResults() {
    QFETCH(QString, situation);
    QFETCH(QString, box);
    QFETCH(QString, saved_as);
    const std::string temp_xlsx = file("r_topic_analysis_temp.xlsx");
    std::ofstream(temp_xlsx) << "el informe";
    Wizard w;
    w.gui->state().results_path = temp_xlsx;
    w.gui->state().start_time = std::chrono::steady_clock::now();
    w.gui->show_completion_page();
    Wizard::settle();
    if (situation == "removed") fs::remove(temp_xlsx);
    if (situation == "cancel") w.dialogs.next_file(std::nullopt);
    if (situation == "itself") w.dialogs.next_file(temp_xlsx);
    if (situation.startsWith("copia") || situation.startsWith("Informe"))
      w.dialogs.next_file(file(situation.toStdString()));

    QVERIFY(w.click("📥 Download Results"));
    const auto& calls = w.dialogs.calls();
    if (situation == "removed") {
      QCOMPARE(calls.size(), std::size_t{1});  // no save dialog
    } else {
      QCOMPARE(calls.front().kind, std::string("save_file"));
    }
    if (box.isEmpty()) {
      QCOMPARE(calls.back().kind, std::string("save_file"));
    } else {
      QCOMPARE(calls.back().kind, std::string("error"));
      QCOMPARE(calls.back().title, std::string("Error"));
      QCOMPARE(calls.back().text, box.toStdString());
    }
    if (saved_as.isEmpty()) {
      QCOMPARE(page_heading(w), std::string("Analysis Complete!"));
      // The page stays usable: Download Results asks again.
      const std::size_t before = w.dialogs.calls().size();
      QVERIFY(w.click("📥 Download Results"));
      QCOMPARE(w.dialogs.calls().size(), before + 1);
    } else {
      QCOMPARE(page_heading(w), std::string("Download Complete"));
      QCOMPARE(testing::read_file(file(saved_as.toStdString())), std::string("el informe"));
    }
    if (situation != "removed") QCOMPARE(testing::read_file(temp_xlsx), std::string("el informe"));
  }

  // Cancel abandons the batch under way at once (the server stalls and is
  // never waited for), asks nothing more, writes no report, and the
  // settings page says how to resume; Start Analysis then asks only for
  // the batch that got no answer. Escape presses Cancel.
  void cancelAbandonsTheBatchUnderWayAndStartResumes() {
    testing::StubServer server;
    server.answer(testing::generated(R"({"analisis": [{"id": 1, "temas":
        ["Personal"], "sentimiento": "POSITIVO", "puntuacion": 8}]})"));
    testing::ScriptedReply stalled = testing::generated(R"({"analisis": []})");
    stalled.held = true;
    server.answer(stalled);
    testing::answer_everything(server);
    const std::string input = file("cancelar.xlsx");
    write_sheet(input, {{"Response ID", "Comments"}, {"#1", "a"}, {"#2", "b"}});
    Wizard w;
    w.gui->ollama_url = server.url();
    start_run(w, input, 1);
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= 2, 10000);
    QPushButton* cancel = w.button("Cancel");
    QVERIFY(cancel);
    QTest::keyClick(w.window, Qt::Key_Escape);
    // The stalled reply is never released before the page comes back.
    QTRY_COMPARE_WITH_TIMEOUT(page_heading(w), std::string("Configure Analysis"), 10000);
    QVERIFY(wait_for_end_of_run(w));
    server.release();

    auto* resume = w.window->findChild<QLabel*>("resume_line");
    QVERIFY(resume);
    QCOMPARE(resume->text(), QString("⚠ Analysis cancelled: the answers received so far are kept. "
                                     "Press Start Analysis again to resume."));
    // Below the page's scrolling part, with Start Analysis: always in view.
    QVERIFY(look::button_bar(resume)->isAncestorOf(resume));
    QCOMPARE(server.requests().size(), std::size_t{2});
    QVERIFY(!fs::exists(window_file(w, "cancelar_topic_analysis_temp.xlsx")));
    QVERIFY(!w.gui->state().results_path);
    QCOMPARE(w.dialogs.calls().size(), std::size_t{1});  // the open dialog only

    QVERIFY(w.click("🚀 Start Analysis"));
    QVERIFY(wait_for_end_of_run(w));
    QCOMPARE(page_heading(w), std::string("Analysis Complete!"));
    const auto requests = server.requests();
    QCOMPARE(requests.size(), std::size_t{4});  // batch 2 again, then the unload
    QVERIFY(requests[2].prompt().find("[ID: 2]") != std::string::npos);
    QVERIFY(testing::read_file(window_file(w, "cancelar_topic_analysis_temp.csv"))
                .find(with_line_ends("1,a,Personal,POSITIVO,8\n")) != std::string::npos);
  }

  // The elapsed time moves every second while the first reply is awaited.
  void theElapsedTimeMovesWhileTheServerIsSilent() {
    testing::StubServer server;
    Wizard w;
    start_run_the_server_holds(w, server, "silencio.xlsx");
    QTRY_VERIFY_WITH_TIMEOUT(w.gui->elapsed_time_label->text() != "Elapsed: 0s", 5000);
    QCOMPARE(w.gui->batch_label->text(), QString("0 of 1 comments (0 %)"));
    w.gui.reset();
    server.release();
  }

  // Destroying the wizard while its worker waits for an answer that never
  // comes stops the worker and waits for it: the destructor returns at
  // once, with the reply still held, and nothing the worker posts runs.
  void destroyingTheWizardStopsAndJoinsARunningWorker() {
    testing::StubServer server;
    Wizard w;
    start_run_the_server_holds(w, server, "espera.xlsx");
    QVERIFY(w.gui->run_in_progress());
    const auto started = std::chrono::steady_clock::now();
    w.gui.reset();
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(10));
    Wizard::settle();  // posts left by the worker find no wizard, and do nothing
    QCOMPARE(server.requests().size(), std::size_t{1});  // no unload after a stop
    QVERIFY(w.dialogs.calls().size() == 1);              // the open dialog only
  }

  // The program ends at once when its window is closed while a request
  // waits for a server that never answers.
  void closingTheWindowDuringARunEndsTheProgram() {
    testing::SilentPort silent;
    const std::string input = file("larga.xlsx");
    write_sheet(input, {{"Response ID", "Comments"}, {"#1", "a"}, {"#2", "b"}});
    const auto started = std::chrono::steady_clock::now();
    testing::Program child(QCoreApplication::applicationFilePath().toStdString(),
                           {"--close-during-run", silent.url(), input, dir_.path().toStdString(),
                            "-platform", "offscreen"},
                           dir_.path().toStdString());
    // At most a minute: the request waits 180 s.
    if (!child.ends_within(std::chrono::seconds(60)))
      QFAIL("the program did not end when its window was closed");
    const testing::ProgramRun run = child.finish();
    QCOMPARE(run.status, 0);
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(60));
    const std::string console = run.out;
    QVERIFY2(console.find("Found 2 comments to analyze\n") != std::string::npos, console.c_str());
    QVERIFY2(console.find("ERROR") == std::string::npos, console.c_str());
  }
};

// The child of closingTheWindowDuringARunEndsTheProgram: a window whose run
// waits on `url`, closed as soon as the first batch begins.
int close_during_run(int argc, char** argv) {
  if (argc < 5) return 2;
  QApplication app(argc, argv);
  const testing::ScratchSettings remembered;
  QPointer<QWidget> window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  FakeDialogs dialogs;
  MirelundGUI gui(window, dialogs);
  gui.ollama_url = argv[2];
  gui.file_path = argv[3];
  gui.temp_folder = argv[4];
  gui.sheet_name = "Encuesta";
  gui.column_name = "Comments";
  gui.id_column_name = "Response ID";
  window->show();
  gui.start_analysis();
  auto* poll = new QTimer(window);
  QObject::connect(poll, &QTimer::timeout, [&gui, window] {
    if (gui.batch_label && gui.batch_label->text() == "0 of 2 comments (0 %)") window->close();
  });
  poll->start(20);
  return run_event_loop(gui, window);
}

}  // namespace mirelund

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--close-during-run")
    return mirelund::close_during_run(argc, argv);
  QApplication app(argc, argv);
  mirelund::WizardRunPageTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "wizard_run_page_test.moc"

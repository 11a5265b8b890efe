// Measures a command-line run on a generated workbook of 100,000 comments
// (batch size 15) against a stand-in server that answers at once with a
// full analysis. Prints the whole process's wall time and peak memory, and
// an in-process breakdown that separates the program's own work from the
// HTTP round trips.
//
// With --unreachable [file.xlsx], runs with the model server unreachable
// instead, on that workbook ("Response ID" and "Comments" columns) or on the
// same generated 100,000 comments: every request is refused at once, every
// batch fails (and dumps its empty reply to failed_batch.json), and the
// breakdown separates the program's own work from the time those refusals
// take.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "analysis/model/ollama.h"
#include "analysis/records/records.h"
#include "app/cli.h"
#include "report/report.h"
#include "report/xlsx_writing.h"
#include "stub_server.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const char* kPhrases[] = {
    "Esperé más de tres horas en urgencias y nadie me informó",
    "La enfermera fue muy amable, gracias por todo",
    "La comida llegaba fría y sin sabor",
    "Habitación limpia y personal atento",
    "Me cambiaron la cita dos veces sin avisar, muy mal",
    "Correcto, sin más",
};

void make_workbook(const std::string& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Respuestas");
  worksheet_write_string(ws, 0, 0, "Response ID", nullptr);
  worksheet_write_string(ws, 0, 1, "Servicio", nullptr);
  worksheet_write_string(ws, 0, 2, "Comments", nullptr);
  for (int i = 1; i <= rows; ++i) {
    worksheet_write_number(ws, i, 0, 100000 + i, nullptr);
    worksheet_write_string(ws, i, 1, i % 2 ? "Urgencias" : "Hospitalización", nullptr);
    std::string comment = std::string(kPhrases[i % 6]) + " (respuesta " + std::to_string(i) + ")";
    worksheet_write_string(ws, i, 2, comment.c_str(), nullptr);
  }
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("could not write " + path);
}

// Two in three comments positive about the staff, the rest negative about
// the waiting time.
mirelund::testing::Verdict verdict(const std::string& id) {
  return std::stoll(id) % 3 ? mirelund::testing::Verdict{{"Personal", "Trato"}, "POSITIVO", 7}
                            : mirelund::testing::Verdict{{"Tiempo de espera"}, "NEGATIVO", -6};
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const bool unreachable = argc > 1 && std::string(argv[1]) == "--unreachable";
  const bool given = unreachable && argc > 2;
  const int rows = argc > 1 && !unreachable ? std::atoi(argv[1]) : 100000;
  fs::path dir = fs::temp_directory_path() / ("mirelund-bench-cli-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string input =
      given ? fs::absolute(argv[2]).string() : (dir / "encuesta.xlsx").string();
  if (!given) make_workbook(input, rows);
  // Answers every comment of a prompt at once: the cost of a fast model is
  // only the round trip. The time its answers take to write is kept apart.
  double handler_seconds = 0;
  int server_requests = 0;
  const auto analysis = mirelund::testing::every_comment_answered({.verdict = verdict});
  mirelund::testing::StubServer server;
  server.keep_requests(false);
  server.respond_with([&](const mirelund::testing::RecordedRequest& request) {
    auto started = Clock::now();
    auto reply = analysis(request);
    handler_seconds += seconds_since(started);
    ++server_requests;
    return reply;
  });
  // Port 9 (discard) has no listener here: a request is refused at once.
  const std::string url = unreachable ? "http://127.0.0.1:9" : server.url();

  // 1. The whole process, as a user runs it.
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(127);
    execl(MIRELUND_EXE, MIRELUND_EXE, "--input", input.c_str(), "--ollama-url", url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double wall = seconds_since(started);
  if (!WIFEXITED(status) || (!unreachable && WEXITSTATUS(status) != 0)) {
    std::cerr << "the run failed\n";
    return 1;
  }
  if (unreachable) {
    std::printf("Whole run, %s, model server unreachable (exit status %d):\n", input.c_str(),
                WEXITSTATUS(status));
  } else {
    std::printf("Whole run, %d comments, batch size 15, %d requests:\n", rows, server_requests);
  }
  std::printf("  wall time            %.3f s\n", wall);
  std::printf("  peak memory          %.1f MB (target < 300 MB)\n", usage.ru_maxrss / 1024.0);
  if (!unreachable) std::printf("  server handler time  %.3f s\n", handler_seconds);

  // 2. The same run in this process, its steps timed through the run's hooks;
  // failed_batch.json goes in the benchmark's folder, as the process's did.
  fs::current_path(dir);
  std::ofstream sink("/dev/null");
  server_requests = 0;
  auto t = Clock::now();
  // The columns the command-line run reads.
  auto loaded = mirelund::load_single_sheet_excel(
      input, std::nullopt, std::vector<std::string>{"Response ID", "Comments"});
  mirelund::trim_headers(loaded.table);
  double read = seconds_since(t);

  const std::string xlsx = (dir / "r.xlsx").string(), csv = (dir / "r.csv").string();
  mirelund::RunSettings settings;
  settings.id_col = "Response ID";
  settings.text_col = "Comments";
  settings.batch_size = 15;
  settings.model = "gemma2:2b";
  settings.ollama_url = url;
  settings.report = {xlsx, csv};
  double gather = 0, batches = 0, merge = 0, report = 0;
  Clock::time_point mark;
  mirelund::RunHooks hooks;
  hooks.on_comments = [&](std::size_t) {
    gather = seconds_since(t);
    mark = Clock::now();
  };
  int batch_count = 0;
  hooks.on_batch_done = [&](int, int, std::size_t) {
    batches = seconds_since(mark);
    ++batch_count;
  };
  hooks.on_merged = [&](int) {
    merge = seconds_since(mark) - batches;
    mark = Clock::now();
  };
  hooks.on_report_written = [&](const mirelund::ReportPaths&) { report = seconds_since(mark); };
  t = Clock::now();
  auto records = mirelund::run_pipeline(loaded.table, settings, hooks, sink).records;
  int requests = unreachable ? batch_count : server_requests;

  // The bare round trip of one batch: the same request without the
  // prompt building and answer parsing around it.
  auto comments = mirelund::gather_comments(loaded.table, "Response ID", "Comments");
  std::vector<mirelund::CommentItem> first(comments.begin(), comments.begin() + 15);
  std::string prompt = mirelund::build_prompt(mirelund::build_comment_block(first));
  const int samples = 300;
  t = Clock::now();
  for (int i = 0; i < samples; ++i) mirelund::call_ollama(prompt, "gemma2:2b", url, sink);
  double round_trip = seconds_since(t) / samples;

  // The first two files of the report on their own.
  t = Clock::now();
  mirelund::write_atomically(xlsx, [&](const std::string& tmp) {
    lxw_workbook_options o{};
    o.constant_memory = LXW_TRUE;
    std::string tmpdir = dir.string();
    o.tmpdir = tmpdir.data();
    lxw_workbook* wb = workbook_new_opt(tmp.c_str(), &o);
    mirelund::add_detail_sheet(wb, records, nullptr);
    workbook_close(wb);
  });
  double detail = seconds_since(t);
  t = Clock::now();
  mirelund::write_csv(records, csv);
  double csv_time = seconds_since(t);

  double http = round_trip * requests;
  double own_batches = batches - http;
  double own = read + gather + own_batches + merge + detail + csv_time;
  std::printf("\nIn-process breakdown:\n");
  std::printf("  read sheet + trim    %.3f s\n", read);
  std::printf("  gather comments      %.3f s\n", gather);
  std::printf("  batches              %.3f s (%d requests; bare %s %.0f us each, %.3f s)\n",
              batches, requests, unreachable ? "refusal" : "round trip", round_trip * 1e6, http);
  std::printf("  prompts + parsing    %.3f s (batches minus round trips)\n", own_batches);
  std::printf("  merge                %.3f s\n", merge);
  std::printf("  detail workbook      %.3f s\n", detail);
  std::printf("  CSV                  %.3f s\n", csv_time);
  std::printf("  own work             %.3f s (read, prompts, parsing, merge, detail, CSV%s)\n", own,
              unreachable ? "" : "; target < 2 s");
  std::printf("  whole write_report   %.3f s (detail, CSV and both sheet stages)\n", report);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}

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
//
// With --groups N (after the number of comments, if any), the generated
// "Servicio" column holds N distinct values, and the run is measured twice,
// without and with --group-col Servicio: what the comparison sheet adds to
// the whole process's wall time and peak memory, and to write_report alone
// (best of three in-process).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "analysis/model/ollama.h"
#include "analysis/model/prompt.h"
#include "analysis/records/records.h"
#include "app/cli.h"
#include "report/comparison.h"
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

void make_workbook(const std::string& path, int rows, int groups) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Respuestas");
  worksheet_write_string(ws, 0, 0, "Response ID", nullptr);
  worksheet_write_string(ws, 0, 1, "Servicio", nullptr);
  worksheet_write_string(ws, 0, 2, "Comments", nullptr);
  for (int i = 1; i <= rows; ++i) {
    worksheet_write_number(ws, i, 0, 100000 + i, nullptr);
    if (groups > 0) {
      const std::string service = "Servicio " + std::to_string(i % groups);
      worksheet_write_string(ws, i, 1, service.c_str(), nullptr);
    } else {
      worksheet_write_string(ws, i, 1, i % 2 ? "Urgencias" : "Hospitalización", nullptr);
    }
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
  int groups = 0;
  if (argc > 2 && std::string(argv[argc - 2]) == "--groups") {
    groups = std::atoi(argv[argc - 1]);
    argc -= 2;
  }
  const bool unreachable = argc > 1 && std::string(argv[1]) == "--unreachable";
  const bool given = unreachable && argc > 2;
  const int rows = argc > 1 && !unreachable ? std::atoi(argv[1]) : 100000;
  fs::path dir = fs::temp_directory_path() / ("mirelund-bench-cli-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string input =
      given ? fs::absolute(argv[2]).string() : (dir / "encuesta.xlsx").string();
  if (!given) make_workbook(input, rows, groups);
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
  struct Process {
    double wall = 0;
    rusage usage{};
    int status = 0;
  };
  auto run_process = [&](bool grouped) {
    Process p;
    // The child would write out a copy of what is still buffered.
    std::fflush(stdout);
    auto started = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(127);
      if (grouped)
        execl(MIRELUND_EXE, MIRELUND_EXE, "--input", input.c_str(), "--ollama-url", url.c_str(),
              "--group-col", "Servicio", static_cast<char*>(nullptr));
      else
        execl(MIRELUND_EXE, MIRELUND_EXE, "--input", input.c_str(), "--ollama-url", url.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    wait4(pid, &p.status, 0, &p.usage);
    p.wall = seconds_since(started);
    return p;
  };
  const Process plain = run_process(false);
  const int status = plain.status;
  const double wall = plain.wall;
  const rusage& usage = plain.usage;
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
  mirelund::RunConfig choice;
  choice.id_col = "Response ID";
  choice.text_col = "Comments";
  choice.batches.batch_size = 15;
  choice.batches.retry.waits.clear();
  choice.server.model = "gemma2:2b";
  choice.server.url = url;
  choice.report = {xlsx, csv};
  const mirelund::RunConfig settings = mirelund::settings_for_run(loaded.table, choice);
  double gather = 0, batches = 0, merge = 0, report = 0;
  Clock::time_point mark;
  mirelund::RunHooks hooks;
  hooks.on_comments = [&](std::size_t) {
    gather = seconds_since(t);
    mark = Clock::now();
  };
  int batch_count = 0;
  hooks.batches.on_batch_done = [&](int, int, const mirelund::BatchOutcome&) {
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

  if (groups > 0) {
    // 3. What the comparison adds: the whole process again with the
    // option, and write_report alone with and without it.
    server_requests = 0;
    const Process grouped = run_process(true);
    if (!WIFEXITED(grouped.status) || WEXITSTATUS(grouped.status) != 0) {
      std::cerr << "the run with --group-col failed\n";
      return 1;
    }
    const mirelund::Grouping grouping{
        "Servicio",
        mirelund::group_values(mirelund::load_single_sheet_excel(
                                   input, std::nullopt, std::vector<std::string>{"Servicio"})
                                   .table,
                               "Servicio")};
    // Wall time and CPU time (which other work on the machine moves less).
    struct Cost {
      double wall = 1e9, cpu = 1e9;
    };
    auto cpu_seconds = [] {
      timespec t{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    auto best_of_three = [&](const mirelund::Grouping* g) {
      Cost best;
      for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        mirelund::write_report(records, xlsx, csv, sink, mirelund::FileAccess::kUsual, g);
        best.cpu = std::min(best.cpu, cpu_seconds() - c0);
        best.wall = std::min(best.wall, seconds_since(t0));
      }
      return best;
    };
    const Cost without = best_of_three(nullptr);
    const Cost with = best_of_three(&grouping);
    auto t0 = Clock::now();
    const mirelund::Comparison comparison = mirelund::compare_groups(records, grouping);
    const double counting = seconds_since(t0);
    std::printf("\nComparison by 'Servicio', %zu groups:\n", comparison.groups.size());
    std::printf("  whole process        %.3f s, peak %.1f MB (without: %.3f s, %.1f MB)\n",
                grouped.wall, grouped.usage.ru_maxrss / 1024.0, wall, usage.ru_maxrss / 1024.0);
    auto cpu_of = [](const rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    std::printf(
        "  added by the option  %+.3f s wall, %+.3f s CPU (%.3f against %.3f), %+.1f MB peak "
        "memory\n",
        grouped.wall - wall, cpu_of(grouped.usage) - cpu_of(usage), cpu_of(grouped.usage),
        cpu_of(usage), (grouped.usage.ru_maxrss - usage.ru_maxrss) / 1024.0);
    std::printf("  write_report         %.3f s with, %.3f s without (best of 3): %+.3f s wall\n",
                with.wall, without.wall, with.wall - without.wall);
    std::printf("                       %.3f s with, %.3f s without (best of 3): %+.3f s CPU\n",
                with.cpu, without.cpu, with.cpu - without.cpu);
    std::printf("  of which counting    %.3f s (compare_groups)\n", counting);
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}

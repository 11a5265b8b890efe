// Several requests at once (--parallel): whole command-line runs of 200
// batches against stand-ins that take 50 ms a request. One stand-in with 4
// slots, with --parallel 1, 2, 4 and 8; three one-slot stand-ins behind
// nginx (the shipped examples/nginx-ollama-pool.conf), with --parallel 1
// and 3. For each: the batches' own time (from the line before the first
// batch to the line after the last), its ratio to the limit
// ceil(batches / min(N, slots)) x 50 ms, the whole process's wall time and
// its peak memory; the best of some rounds (3 unless given).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "mock_ollama_process.h"
#include "server_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBatches = 200;
// No batch size is passed on the command line in run_once, so the run makes 200 batches only while
// the program's own default is 15 too.
constexpr int kBatchSize = 15;
constexpr int kDelayMs = 50;

const char* kPhrases[] = {
    "Esperé más de tres horas en urgencias y nadie me informó",
    "La enfermera fue muy amable, gracias por todo",
    "La comida llegaba fría y sin sabor",
    "Habitación limpia y personal atento",
    "Me cambiaron la cita dos veces sin avisar, muy mal",
    "Correcto, sin más",
};

// Row 0 holds the headers and rows 1 to `rows` the comments. The phrases repeat every six rows,
// and the row number added to each keeps the texts distinct.
void make_workbook(const std::string& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Respuestas");
  worksheet_write_string(ws, 0, 0, "Response ID", nullptr);
  worksheet_write_string(ws, 0, 1, "Comments", nullptr);
  for (int i = 1; i <= rows; ++i) {
    worksheet_write_number(ws, i, 0, i, nullptr);
    const std::string comment =
        std::string(kPhrases[i % 6]) + " (respuesta " + std::to_string(i) + ")";
    worksheet_write_string(ws, i, 1, comment.c_str(), nullptr);
  }
  // libxlsxwriter assembles the file on closing, so a path that cannot be written shows up here.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("could not write " + path);
}

struct Timing {
  double batches = 0;  // s, from "Ollama URL: ..." to "Creating visualizations..."
  double whole = 0;    // s
  double peak_mb = 0;
};

// One command-line run in `dir`, its output read line by line as it comes.
Timing run_once(const fs::path& dir, const std::string& url, int parallel) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The workbook is named relative to `dir`, so the child has to move there before the exec.
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string n = std::to_string(parallel);
    execl(MIRELUND_EXE, MIRELUND_EXE, "--input", "encuesta.xlsx", "--ollama-url", url.c_str(),
          "--parallel", n.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit skips the parent's exit handlers and buffered output
    // copied by the fork, and 127 fails the status check below.
    _exit(127);
  }
  // While the parent holds this write end, read() would never report end of file and the loop
  // below would hang.
  close(out[1]);
  Clock::time_point first{}, last{};
  std::string pending;
  char buffer[65536];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    // Taken once per read, before the lines are split, so lines that arrive together share one
    // time.
    const auto now = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(got));
    // A read can end inside a line, so the tail waits in `pending`. "Ollama U" followed by "RL:
    // ...\n" is matched once, with the second read's time.
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (line.starts_with("Ollama URL: ")) first = now;
      if (line.starts_with("Creating visualizations...")) last = now;
      if (line.find("Error calling Ollama API") != std::string::npos)
        throw std::runtime_error("a request failed: " + line);
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  // Waits only after the output has ended, so the child cannot block on a full pipe. wait4 gives
  // the usage of this child alone, not a maximum over earlier runs.
  wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  // A time_point still at its zero value means that its marker line never came, so there is no
  // interval to report.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first == Clock::time_point{} ||
      last == Clock::time_point{})
    throw std::runtime_error("the run failed");
  // Linux gives ru_maxrss in kB, hence the division to MB.
  return {std::chrono::duration<double>(last - first).count(),
          std::chrono::duration<double>(end - start).count(), usage.ru_maxrss / 1024.0};
}

struct Case {
  std::string server;
  int slots;
  int parallel;
  // The times start at the largest double and the memory at 0, so the first round replaces all
  // three.
  Timing best{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0};
};

void measure(Case& c, const fs::path& dir, const std::string& url) {
  const Timing t = run_once(dir, url, c.parallel);
  // Best of the rounds, each figure on its own: a round slowed by other
  // work on the machine says nothing about the program.
  c.best.batches = std::min(c.best.batches, t.batches);
  c.best.whole = std::min(c.best.whole, t.whole);
  // Memory keeps the highest round instead: 40, 42 and 41 MB give 42.
  c.best.peak_mb = std::max(c.best.peak_mb, t.peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir =
      fs::temp_directory_path() / ("mirelund-bench-parallel-" + std::to_string(getpid()));
  fs::create_directories(dir / "pool");
  make_workbook((dir / "encuesta.xlsx").string(), kBatches * kBatchSize);

  const std::string delay = std::to_string(kDelayMs);
  std::vector<Case> one_server, pool_cases;
  for (int n : {1, 2, 4, 8}) one_server.push_back({"1 stand-in, 4 slots", 4, n});
  for (int n : {1, 3}) pool_cases.push_back({"3 stand-ins of 1 slot behind nginx", 3, n});

  const std::string nginx = mirelund::testing::find_nginx();
  try {
    // The servers live inside the try block, so they are destroyed before `dir`, which holds the
    // pool's folder, is removed, also when a run throws.
    mirelund::testing::MockOllama four_slots({"--slots", "4", "--delay-ms", delay});
    std::unique_ptr<mirelund::testing::ServerPool> pool;
    if (!nginx.empty()) {
      const std::vector<std::string> one_slot = {"--slots", "1", "--delay-ms", delay};
      pool = std::make_unique<mirelund::testing::ServerPool>(
          nginx, dir / "pool", std::vector{one_slot, one_slot, one_slot});
      if (!pool->problem().empty()) throw std::runtime_error(pool->problem());
    }
    // Each round goes through all the cases, so a busy spell on the machine is not spent on the
    // rounds of a single case.
    for (int round = 1; round <= rounds; ++round) {
      std::cerr << "round " << round << " of " << rounds << "..." << std::endl;
      for (Case& c : one_server) measure(c, dir, four_slots.url());
      if (pool)
        for (Case& c : pool_cases) measure(c, dir, pool->url());
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_parallel: " << e.what() << "\n";
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);

  std::printf("%d batches of %d comments, %d ms a request; best of %d rounds\n\n", kBatches,
              kBatchSize, kDelayMs, rounds);
  std::printf(
      "| server | --parallel | limit | batches | ratio to the limit | whole run | peak memory |\n"
      "|---|---|---|---|---|---|---|\n");
  double base_mb = 0;
  const auto row = [&](const Case& c) {
    const int lanes = std::min(c.parallel, c.slots);
    // Integer division rounded up: 3 lanes give 202 / 3 = 67 turns, 3.35 s. With --parallel 8 on 4
    // slots, lanes is 4 and the limit 2.5 s, the same as for --parallel 4.
    const double limit = (kBatches + lanes - 1) / lanes * kDelayMs / 1000.0;
    // The memory difference is taken from the latest --parallel 1 row, so that case must stay
    // first in each list.
    if (c.parallel == 1) base_mb = c.best.peak_mb;
    std::printf("| %s | %d | %.2f s | %.2f s | %.3f | %.2f s | %.1f MB (%+.1f) |\n",
                c.server.c_str(), c.parallel, limit, c.best.batches, c.best.batches / limit,
                c.best.whole, c.best.peak_mb, c.best.peak_mb - base_mb);
  };
  for (const Case& c : one_server) row(c);
  if (nginx.empty())
    std::printf(
        "\n(nginx cannot be found: the pool was not measured; scripts/setup installs it)\n");
  else
    for (const Case& c : pool_cases) row(c);
  return 0;
}

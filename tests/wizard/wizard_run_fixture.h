// The wizard's background run against an in-process stand-in, for the tests
// of wizard_run_test.cc and wizard_run_posix_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/platform/platform.h"
#include "stub_server.h"
#include "test_support.h"
#include "wizard/wizard_run.h"

namespace mirelund {

// Everything the run reported, in order.
struct Recorder {
  // Calls are kept as plain strings, so a test can compare the whole sequence at once.
  std::vector<std::string> events;
  // Stays empty until a report is written; a later report replaces the earlier paths.
  std::optional<ReportPaths> paths;
  // The callbacks hold a pointer to this Recorder, so it must outlive them and stay at the same
  // address.
  WizardRunCallbacks callbacks() {
    WizardRunCallbacks c;
    // With current 1, total 4 and message "Analyzing batch 2 of 4..." the entry reads "1/4
    // Analyzing batch 2 of 4...".
    c.update_progress = [this](int current, int total, const std::string& message) {
      events.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + message);
    };
    c.report_written = [this](const ReportPaths& p) {
      paths = p;
      events.push_back("written");
    };
    c.analysed = [this](std::size_t n) { events.push_back("analysed " + std::to_string(n)); };
    c.completed = [this] { events.push_back("completed"); };
    c.failed = [this](const std::string& message) { events.push_back("failed: " + message); };
    c.cancelled = [this] { events.push_back("cancelled"); };
    return c;
  }
};

// GoogleTest builds a new fixture for each test, so the recorder and the output start empty.
struct WizardRunTest : ::testing::Test {
  testing::TempDir dir;
  testing::StubServer server;
  Recorder recorder;
  std::ostringstream out;

  // Returned by value, so a test can change a field before it calls run().
  WizardRunSettings settings(const std::string& workbook) {
    WizardRunSettings s;
    s.file_path = dir.file(workbook);
    s.sheet_name = "Encuesta";
    s.column_name = "Comentarios";
    s.id_column_name = "Response ID";
    // Two per batch, so three comments make a full batch and one of a single comment.
    s.batch_size = 2;
    s.model = "gemma2:9b";
    s.ollama_url = server.url();
    s.temp_folder = (dir.path() / "tmp").string();
    // Does nothing when the folder exists, so settings() can be called again within a test.
    std::filesystem::create_directories(s.temp_folder);
    s.window_folder = "ventana-1";
    return s;
  }
  // A second run in the same test adds to the same events and output.
  void run(const WizardRunSettings& s) { run_wizard_analysis(s, recorder.callbacks(), out); }
  // `name` in `folder`, as the run joins them.
  static std::string joined(const std::string& folder, const std::string& name) {
    // An absolute `name` would replace `folder` under operator/, so it has to be relative.
    return utf8_name(filesystem_path(folder) / filesystem_path(name));
  }
  // The window's folder, made as a run makes it.
  static std::string window_folder(const WizardRunSettings& s) {
    const WizardFolders folders = wizard_folders(s.temp_folder, s.window_folder);
    // Comes before the permissions calls, which throw for a path that does not exist.
    std::filesystem::create_directories(folders.window);
    // Replaces the mode rather than adding to it: on POSIX a folder made as 0755 becomes 0700.
    std::filesystem::permissions(folders.user, std::filesystem::perms::owner_all);
    std::filesystem::permissions(folders.window, std::filesystem::perms::owner_all);
    return folders.window;
  }
};

}  // namespace mirelund

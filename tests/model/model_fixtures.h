// Fixtures shared by the model tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "analysis/model/ollama.h"
#include "test_support.h"

namespace mirelund {

// Entries in failure messages, member by member.
inline void PrintTo(const AnalysisEntry& e, std::ostream* os) {
  *os << "{id " << text_form(e.id) << ", topics \"" << e.topics << "\", sentiment \"" << e.sentiment
      << "\", score " << text_form(e.score) << "}";
}

}  // namespace mirelund

namespace mirelund::testing {

// Runs each test in a fresh working folder, where failed_batch.json lands.
class InTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  bool dump_exists() const { return std::filesystem::exists(dir_.path() / "failed_batch.json"); }
  std::string dump() const { return read_file(dir_.file("failed_batch.json")); }
  // Names in the folder, to show that no temporary file is left behind.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;

 private:
  std::filesystem::path previous_;
};

}  // namespace mirelund::testing

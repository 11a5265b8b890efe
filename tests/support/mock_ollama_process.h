// tools/mock-ollama run as its own process, for end-to-end tests. The test
// target defines MOCK_OLLAMA_PATH, the built stand-in.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "test_support.h"

namespace mirelund::testing {

// Starts mock-ollama on a free port and ends it with the object. Its log
// of requests goes to `log` (appended to) when one is named.
class MockOllama {
 public:
  explicit MockOllama(std::vector<std::string> args, const std::filesystem::path& log = {}) {
    args.insert(args.begin(), {"--port", "0"});
    program_ = std::make_unique<Program>(MOCK_OLLAMA_PATH, args, folder_.path(), log);
    // Its first line names the port; it is there within seconds, or never.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (program_->started() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream out(folder_.path() / ".stdout", std::ios::binary);
      // A whole line, whose end is on Windows the C runtime's CR LF.
      if (std::getline(out, first_line_) && !out.eof()) {
        if (first_line_.ends_with('\r')) first_line_.pop_back();
        first_line_ += '\n';
        break;
      }
      first_line_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& first_line() const { return first_line_; }
  std::string url() const {
    const std::string prefix = "listening on ";
    std::string address = first_line_.substr(prefix.size());
    while (!address.empty() && address.back() == '\n') address.pop_back();
    return "http://" + address;
  }

 private:
  TempDir folder_;
  std::unique_ptr<Program> program_;
  std::string first_line_;
};

}  // namespace mirelund::testing

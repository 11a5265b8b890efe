// A pool of model servers on loopback for tests and benchmarks: stand-ins
// (tools/mock-ollama) behind nginx, configured by the shipped
// examples/nginx-ollama-pool.conf with the pool's addresses filled in. The
// target defines MOCK_OLLAMA_PATH and MIRELUND_SOURCE_DIR.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "mock_ollama_process.h"
#include "test_support.h"

namespace mirelund::testing {

// nginx wherever this system keeps it (Debian's is /usr/sbin/nginx, which a
// user's PATH may lack); empty when there is none.
inline std::string find_nginx() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH"))
    for (std::string rest = path; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      dirs.push_back(rest.substr(0, colon));
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
  for (const std::string& dir : dirs)
    if (!dir.empty() && ::access((dir + "/nginx").c_str(), X_OK) == 0) return dir + "/nginx";
  return {};
}

// Stand-ins, one for each list of options, behind nginx on a loopback port.
// Each stand-in's log goes to stand-in-{n}.log in `dir`, nginx's files too.
// Everything is stopped, by its own pid, with the object.
class ServerPool {
 public:
  ServerPool(const std::string& nginx, const std::filesystem::path& dir,
             const std::vector<std::vector<std::string>>& stand_in_options) {
    std::string conf = read_file(MIRELUND_SOURCE_DIR "/examples/nginx-ollama-pool.conf");
    for (std::size_t i = 0; i < stand_in_options.size(); ++i) {
      logs_.push_back((dir / ("stand-in-" + std::to_string(i + 1) + ".log")).string());
      stand_ins_.push_back(std::make_unique<MockOllama>(stand_in_options[i], logs_.back()));
      const std::string shipped = "server gpu" + std::to_string(i + 1) + ".example.org:11434;";
      const std::size_t at = conf.find(shipped);
      if (at == std::string::npos) {
        problem_ = "the shipped configuration names no " + shipped;
        return;
      }
      const std::string address = stand_ins_.back()->url().substr(std::string("http://").size());
      conf.replace(at, shipped.size(), "server " + address + ";");
    }
    const std::string listen = "listen 11434;";
    const std::size_t listen_at = conf.find(listen);
    if (listen_at == std::string::npos) {
      problem_ = "the shipped configuration has no \"" + listen + "\"";
      return;
    }
    // A port found free may be taken by another program before nginx binds
    // it, so a few are tried.
    const std::string d = dir.string();
    for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
      stop_nginx();
      port_ = free_port();
      std::string pool = conf;
      pool.replace(listen_at, listen.size(), "listen 127.0.0.1:" + std::to_string(port_) + ";");
      write_file(d + "/pool.conf", pool);
      write_file(d + "/nginx.conf",
                 "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                 "pid " +
                     d + "/nginx.pid;\nerror_log " + d +
                     "/nginx.log;\n"
                     "events { worker_connections 1024; }\n"
                     "http {\n  access_log off;\n"
                     "  client_body_temp_path " +
                     d +
                     "/body;\n"
                     "  proxy_temp_path " +
                     d +
                     "/proxy;\n"
                     "  fastcgi_temp_path " +
                     d +
                     "/fastcgi;\n"
                     "  uwsgi_temp_path " +
                     d +
                     "/uwsgi;\n"
                     "  scgi_temp_path " +
                     d +
                     "/scgi;\n"
                     "  include " +
                     d + "/pool.conf;\n}\n");
      std::vector<std::string> args = {nginx,           "-p", d, "-c", d + "/nginx.conf", "-e",
                                       d + "/nginx.log"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawn(&nginx_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) nginx_ = -1;
      for (int wait = 0; wait < 1000 && nginx_ > 0 && !ready(); ++wait) {
        if (waitpid(nginx_, nullptr, WNOHANG) == nginx_) nginx_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::string log = d + "/nginx.log";
    if (!ready())
      problem_ = "nginx did not start: " +
                 (std::filesystem::exists(log) ? read_file(log) : "it wrote no " + log);
  }
  ~ServerPool() { stop_nginx(); }
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // Empty when the pool is up; otherwise what went wrong.
  const std::string& problem() const { return problem_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many generate requests each stand-in has answered so far.
  std::vector<int> answered() const {
    std::vector<int> counts;
    for (const std::string& log : logs_) {
      const std::string text = read_file(log);
      const std::string line = "POST /api/generate -> 200";
      int n = 0;
      for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
      counts.push_back(n);
    }
    return counts;
  }

 private:
  static int free_port() {
    const ClosedPort port;
    const std::string url = port.url();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  bool ready() const {
    if (nginx_ <= 0) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  }
  void stop_nginx() {
    if (nginx_ <= 0) return;
    kill(nginx_, SIGTERM);
    waitpid(nginx_, nullptr, 0);
    nginx_ = -1;
  }

  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<MockOllama>> stand_ins_;
  pid_t nginx_ = -1;
  int port_ = 0;
  std::string problem_;
};

}  // namespace mirelund::testing

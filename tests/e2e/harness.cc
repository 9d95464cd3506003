#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http.h"

namespace kelto::e2e {

namespace {

// Reads both pipes to their end without letting either fill up.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  int open = 2;
  std::array<char, 65536> buf{};
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out : err).append(buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
}

std::vector<char*> cstrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Outcome runProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  std::array<int, 2> outPipe{}, errPipe{};
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(envp);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome o;
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("spawn " + program);
  }
  drain(outPipe[0], errPipe[0], o.out, o.err);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return o;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

Sandbox::Sandbox() {
  std::vector<std::string> argv = {KELTO_SANDBOX_BIN, "--state", state_.path()};
  auto cargv = cstrings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log = state_.path() + "/sandbox.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, KELTO_SANDBOX_BIN, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the sandbox");
  pid_ = pid;
  const std::string envFile = state_.path() + "/env";
  for (int i = 0; i < 600 && !std::filesystem::exists(envFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream f(envFile);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("export ")) continue;
    auto eq = line.find('=');
    env_[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  if (!env_.contains("KELTO_API_URL")) throw std::runtime_error("the sandbox did not start");
}

Sandbox::~Sandbox() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Sandbox::control(const std::string& method, const std::string& path, const std::string& body) {
  auto env = env_;
  platform::HttpClient client([env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
  platform::Request r;
  r.method = method;
  r.url = env_.at("KELTO_API_URL") + path;
  r.body = body;
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  platform::Context ctx;
  auto resp = client.send(ctx, r);
  if (!resp || resp->status != 200) throw std::runtime_error("sandbox control failed: " + path);
  return resp->body;
}

Outcome kelto(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& home) {
  std::map<std::string, std::string> all = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"},
                                            {"PATH", "/usr/bin:/bin"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) all["ASAN_OPTIONS"] = asan;
  for (const auto& [k, v] : env) all[k] = v;
  return runProcess(KELTO_BIN, args, all);
}

}  // namespace kelto::e2e

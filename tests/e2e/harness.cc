/*
 * Starts programs with posix_spawn, gathers what they write, and controls a sandbox server over
 * HTTP. A one-shot run builds its environment in keltoEnv, goes through runProcess into a Process
 * and ends in its wait, while a background run hands the Process to the test. All reading of
 * output happens in pump, and a stream's descriptor turning -1 is how the other methods learn that
 * it ended. SandboxSuite joins the two halves by passing the variables its running Sandbox
 * published to every kelto it runs.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http.h"

namespace kelto::e2e {

namespace {

// The pointers borrow from `items`, so that vector must stay alive and unchanged until the spawn
// call has returned. The closing null is what ends argv and envp.
std::vector<char*> cstrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Outcome runProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  Process p(program, args, env);
  return p.wait(300);
}

// Null except between SetUpTestSuite and TearDownTestSuite, so the suite's helpers work only while
// a suite runs.
Sandbox* SandboxSuite::sandbox_ = nullptr;

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string field(const std::string& json, const std::string& name) {
  std::smatch m;
  // The optional space covers both JSON layouts: `"id": "tsk_1"` and `"id":"tsk_1"` both give
  // tsk_1. A number or an object as the value does not match.
  const std::regex re("\"" + name + "\": ?\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

Outcome SandboxSuite::run(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extra) {
  auto env = sandbox_->env();
  // Assignment, not insertion: a name in `extra` replaces the sandbox's value, and keltoEnv later
  // lets both replace its defaults.
  for (const auto& [name, value] : extra) env[name] = value;
  return kelto(args, env, home_.path());
}

void SandboxSuite::startSignedOut() {
  // The outcome is not checked here. The sign-in settings go out after the reset, so the reset
  // cannot undo them.
  run({"auth", "logout"});
  sandbox_->control("POST", "/_sandbox/reset", "{}");
  sandbox_->control("POST", "/_sandbox/auth", R"({"intervalSeconds":1,"autoApprove":true})");
}

void SandboxSuite::startSignedIn() {
  startSignedOut();
  const auto in = run({"auth", "login", "--json"});
  // A fatal assertion leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_EQ(in.status, 0) << in.err;
}

Sandbox::Sandbox() {
  std::vector<std::string> argv = {KELTO_SANDBOX_BIN, "--state", state_.path()};
  auto cargv = cstrings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log = state_.path() + "/sandbox.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Unlike a Process, the sandbox inherits the test program's whole environment.
  int rc = posix_spawn(&pid, KELTO_SANDBOX_BIN, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the sandbox");
  pid_ = pid;
  const std::string envFile = state_.path() + "/env";
  // Up to 600 pauses of 50 ms, about 30 seconds, for the sandbox to write its variables.
  for (int i = 0; i < 600 && !std::filesystem::exists(envFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream f(envFile);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("export ")) continue;
    auto eq = line.find('=');
    // "export " is 7 characters long. In `export KELTO_API_URL=x` the first '=' is at 20, so the
    // name is the 13 characters from 7 and the value is all that follows, further '=' signs
    // included.
    env_[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  // Catches a timeout as well, since a file that never appeared leaves env_ empty. Later calls
  // rely on this variable being there.
  if (!env_.contains("KELTO_API_URL")) throw std::runtime_error("the sandbox did not start");
}

Sandbox::~Sandbox() {
  // The body runs before state_ is destroyed, so the sandbox has ended by the time its directory
  // object goes.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<std::string> Sandbox::tryControl(const std::string& method, const std::string& path,
                                               const std::string& body) {
  auto env = env_;
  // The client looks its settings up in the sandbox's variables, not in the test program's; an
  // unknown name reads as empty.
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
  // No response at all counts the same as a status other than 200.
  if (!resp || resp->status != 200) return std::nullopt;
  return resp->body;
}

std::string Sandbox::control(const std::string& method, const std::string& path, const std::string& body) {
  auto answer = tryControl(method, path, body);
  if (!answer) throw std::runtime_error("sandbox control failed: " + path);
  return *answer;
}

int Sandbox::requests(const std::string& route, const std::string& server) {
  std::string path = "/_sandbox/requests?server=" + server + "&route=";
  // Only spaces are escaped: "POST /client" becomes "POST%20/client".
  for (char c : route) path += c == ' ' ? std::string("%20") : std::string(1, c);
  auto doc = control("GET", path);
  auto pos = doc.find("\"count\":");
  // The 8 skips `"count":` itself; atoi then stops at the first character that is no digit, so
  // `"count":4}` gives 4. Without a count the result is -1, which no real count equals.
  return pos == std::string::npos ? -1 : std::atoi(doc.c_str() + pos + 8);
}

std::map<std::string, std::string> keltoEnv(const std::map<std::string, std::string>& env,
                                            const std::string& home) {
  std::map<std::string, std::string> all = {
      {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"PATH", "/usr/bin:/bin"}};
  // The private session bus of the credential store, when the tests run inside one.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) all["DBUS_SESSION_BUS_ADDRESS"] = bus;
  // LeakSanitizer's exit-time scan sometimes crashes on the bus worker thread GLib leaves running in a
  // kelto that used the credential store; leaks are checked by the unit tests, in-process.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // "a=1" becomes "a=1:detect_leaks=0"; unset or empty gives "detect_leaks=0" without a leading
  // colon.
  all["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  // Applied last, so the caller's values win over every default above.
  for (const auto& [k, v] : env) all[k] = v;
  return all;
}

Outcome kelto(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& home) {
  return runProcess(KELTO_BIN, args, keltoEnv(env, home));
}

std::unique_ptr<Process> startKelto(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env, const std::string& home,
                                    ErrTo err) {
  return std::make_unique<Process>(KELTO_BIN, args, keltoEnv(env, home), err);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, ErrTo err) {
  std::array<int, 2> outPipe{}, errPipe{};
  // Close-on-exec keeps these descriptors out of other children; one holding a write end would
  // keep the reader from ever seeing the end. The copies made as 1 and 2 do survive the exec.
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (err == ErrTo::Pipe) {
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  } else {
    // Raw mode: no line-feed translation, so the test sees the bytes exactly as they were written.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&errPipe[0], &errPipe[1], nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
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
  // The parent's write ends are closed next, whether or not the spawn worked: while one stayed
  // open, the streams would never end and wait would run to its limit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("spawn " + program);
  pid_ = pid;
}

Process::~Process() {
  // After wait, pid_ is -1 and nothing is signalled, so a process id the system has reused is not
  // hit.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// One round: waits up to `timeoutMs`, then reads at most one buffer from each stream that is
// ready. poll skips negative descriptors, so a closed stream needs no special case.
void Process::pump(int timeoutMs) {
  std::array<pollfd, 2> fds = {{{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}}};
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  std::array<char, 65536> buf{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Any event leads to a read, not just POLLIN, because a hang-up may arrive alone and only the
    // read shows the end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    // A terminal's reading side reports EIO once the process and its terminal are gone: an end too.
    ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
    // A reference to the member, so that setting it to -1 below marks the stream as ended for the
    // whole object.
    int& fd = i == 0 ? outFd_ : errFd_;
    if (n <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      (i == 0 ? o_.out : o_.err).append(buf.data(), static_cast<std::size_t>(n));
    }
  }
}

bool Process::waitForErr(const std::string& text, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Searches everything collected so far, and does so before looking at errFd_, so text in the
  // last bytes before the end is still found.
  while (o_.err.find(text) == std::string::npos) {
    if (errFd_ < 0 || std::chrono::steady_clock::now() > until) return false;
    pump(50);
  }
  return true;
}

bool Process::finished() {
  // Never waits. A stream with a little output left takes one round to read it and another to see
  // its end, hence several rounds; callers poll this.
  for (int i = 0; i < 4 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(0);
  return outFd_ < 0 && errFd_ < 0;
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

Outcome Process::wait(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Waits for both streams to close, not for the exit, so a descendant still holding one keeps
  // this going until the limit.
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      // Output gathered so far is kept; a process ended by the kill yields status -1.
      break;
    }
    pump(50);
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // The process has been reaped, so the destructor and signal must not use its id again.
  pid_ = -1;
  o_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o_;
}

std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error code replaces exceptions: a missing directory gives an empty map, and an error on
  // the way ends the walk with the files found until then.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream f(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out[it->path().string()] = ss.str();
  }
  return out;
}

std::string withoutDebug(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    // Each kept line gets a line feed, even a last one that had none: "a" comes back as "a\n".
    if (!line.starts_with("kelto debug: ")) out += line + "\n";
  }
  return out;
}

}  // namespace kelto::e2e

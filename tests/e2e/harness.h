// End-to-end harness: runs the built kelto binary as a process and drives a real sandbox.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kelto::e2e {

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly the environment `env`, standard input closed.
Outcome runProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);

// Where a process's standard error goes: a pipe, or a pseudo-terminal (in raw mode, so that its bytes
// arrive as written) for what the program draws only for people.
enum class ErrTo { Pipe, Terminal };

// A process running in the background, its output collected as it comes.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, ErrTo err = ErrTo::Pipe);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads output until standard error contains `text`; false when the process ended or time ran out.
  bool waitForErr(const std::string& text, int seconds = 30);
  // True once the process has closed its output streams (it ended); reads what is there meanwhile.
  bool finished();
  void signal(int sig);
  int pid() const { return pid_; }
  // What it wrote to standard output so far.
  const std::string& output() const { return o_.out; }
  // Waits for the end (killing it after `seconds`) and returns everything it wrote.
  Outcome wait(int seconds = 60);

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  Outcome o_;
};

// The kelto binary in the background, with the same environment rules as `kelto`.
std::unique_ptr<Process> startKelto(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env, const std::string& home,
                                    ErrTo err = ErrTo::Pipe);

// Every regular file below `dir`, with its content.
std::map<std::string, std::string> filesBelow(const std::string& dir);

using test::TempDir;

void writeFile(const std::string& path, const std::string& content);
// The whole content of a file, "" when it cannot be read.
std::string readFile(const std::string& path);

// The value of the first string member called `name` in kelto's JSON output (compact or indented); ""
// when there is none.
std::string field(const std::string& json, const std::string& name);
// The lines of `text` that are not KELTO_DEBUG diagnostics.
std::string withoutDebug(const std::string& text);

// A kelto-sandbox process with its own state directory, started for one test suite.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The variables the sandbox printed (KELTO_API_URL, ..., SSL_CERT_FILE).
  const std::map<std::string, std::string>& env() const { return env_; }

  // Sends a control request (POST with a JSON body, or GET) to the sandbox; returns the body.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "");
  // The same, nullopt when the sandbox answers anything but 200.
  std::optional<std::string> tryControl(const std::string& method, const std::string& path,
                                        const std::string& body = "");
  // How many requests of `route` ("POST /client/v1/...") the service has seen.
  int requests(const std::string& route, const std::string& server = "api");

 private:
  TempDir state_;
  int pid_ = -1;
  std::map<std::string, std::string> env_;
};

// The environment kelto runs with in the tests: HOME and XDG_CONFIG_HOME in `home`, plus `env`.
std::map<std::string, std::string> keltoEnv(const std::map<std::string, std::string>& env,
                                            const std::string& home);

// A test suite that shares one sandbox; every test gets a home directory of its own.
class SandboxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  // Runs kelto against the sandbox with this test's home, `extra` added to the environment.
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {});
  // The credential store outlives a test: signs out, resets the sandbox and has it approve the next
  // sign-in by itself.
  void startSignedOut();
  // The same, then signs in.
  void startSignedIn();

  static Sandbox* sandbox_;
  TempDir home_;
};

// Runs kelto with a clean environment: HOME and XDG_CONFIG_HOME in `home`, plus `env`.
Outcome kelto(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& home);

}  // namespace kelto::e2e

// End-to-end harness: runs the built kelto binary as a process and drives a real sandbox.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelto::e2e {

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly the environment `env`, standard input closed.
Outcome runProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);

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

 private:
  TempDir state_;
  int pid_ = -1;
  std::map<std::string, std::string> env_;
};

// Runs kelto with a clean environment: HOME and XDG_CONFIG_HOME in `home`, plus `env`.
Outcome kelto(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& home);

}  // namespace kelto::e2e

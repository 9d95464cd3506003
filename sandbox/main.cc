// kelto-sandbox: the media API, the Corvane platform and the QIV file service on loopback HTTPS, in
// one process, so kelto can run end to end on one machine. See README.md.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "files.h"
#include "ports.h"
#include "services.h"
#include "state.h"
#include "tls.h"

#ifndef KELTO_QIV_ORIGIN
#error "KELTO_QIV_ORIGIN must be defined by the build"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: kelto-sandbox --state DIR [--api-port N] [--corvane-port N] [--qiv-port N [--qiv-forwarded]]\n"
    "                     [--auto-approve]\n";

struct Options {
  std::filesystem::path state;
  int apiPort = 0;
  int corvanePort = 0;
  std::optional<int> qivPort;
  bool autoApprove = false;
  bool qivForwarded = false;  // a forwarder on the built-in origin's port passes connections to qivPort
  bool help = false;
};

// Options take their value after "=" or as the next argument.
std::expected<Options, std::string> parseArguments(int argc, char** argv) {
  Options options;
  bool haveState = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (arg == "--auto-approve") {
      options.autoApprove = true;
      continue;
    }
    if (arg == "--qiv-forwarded") {
      options.qivForwarded = true;
      continue;
    }
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string_view> value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (name != "--state" && name != "--api-port" && name != "--corvane-port" && name != "--qiv-port") {
      return std::unexpected("unknown argument " + std::string(arg));
    }
    if (!value) return std::unexpected(std::string(name) + " needs a value");
    if (name == "--state") {
      if (value->empty()) return std::unexpected("--state needs a directory");
      options.state = *value;
      haveState = true;
      continue;
    }
    auto port = kelto::sandbox::portNumber(*value);
    if (!port) return std::unexpected(std::string(name) + " needs a port number from 0 to 65535");
    if (name == "--api-port") options.apiPort = *port;
    if (name == "--corvane-port") options.corvanePort = *port;
    if (name == "--qiv-port") options.qivPort = *port;
  }
  if (!haveState) return std::unexpected("--state DIR is required");
  if (options.qivForwarded && (!options.qivPort || !kelto::sandbox::loopbackPort(KELTO_QIV_ORIGIN)))
    return std::unexpected("--qiv-forwarded needs --qiv-port and a built-in origin on this machine");
  return options;
}

// The word as a POSIX shell reads it back: bare when it is plain, else in single quotes.
std::string shellWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string environment(int apiPort, int corvanePort, const std::filesystem::path& dir) {
  std::string text;
  text += "export KELTO_API_URL=https://127.0.0.1:" + std::to_string(apiPort) + "\n";
  text += "export KELTO_CORVANE_URL=https://127.0.0.1:" + std::to_string(corvanePort) + "\n";
  text += "export KELTO_APP_ID=kelto-sandbox\n";
  text += "export KELTO_QIV_NAMESPACE=sandbox\n";
  text += "export SSL_CERT_FILE=" + shellWord((dir / "ca.pem").string()) + "\n";
  return text;
}

int fail(std::string_view message) {
  std::cerr << "kelto-sandbox: " << message << "\n";
  return 1;
}

// Blocks SIGINT and SIGTERM in every thread to come, so that only the sigwait in main sees them.
sigset_t blockStopSignals() {
  // A shell starts background jobs with SIGINT ignored, and an ignored signal is discarded even while
  // blocked; restore the default so that sigwait receives it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// Binds the file service as planned; false when a port it was asked to take is not free. Without it
// the media API and Corvane still serve, and only file transfers cannot reach this sandbox.
std::expected<bool, std::string> bindQiv(kelto::sandbox::Service& qiv, kelto::sandbox::State& state,
                                         const kelto::sandbox::TlsMaterial& tls,
                                         const kelto::sandbox::QivPlan& plan, bool forwarded) {
  if (!plan.port) {
    std::cerr << "kelto-sandbox: " << plan.notStarted << "\n";
    return false;
  }
  auto port = qiv.bind(tls, *plan.port);
  if (!port && plan.asked) return std::unexpected(port.error());
  if (!port) {
    // Another sandbox holds the built-in origin's port (tests running side by side).
    std::cerr << "kelto-sandbox: " << port.error() << "; the QIV file service is not started\n";
    return false;
  }
  // Behind a forwarder, clients reach it at the built-in origin whatever port it listens on.
  const int reached = forwarded ? *kelto::sandbox::loopbackPort(KELTO_QIV_ORIGIN) : *port;
  state.setQivOrigin(kelto::sandbox::qivOrigin(reached, KELTO_QIV_ORIGIN));
  std::cerr << "kelto-sandbox: QIV file service on https://127.0.0.1:" << *port
            << " (kelto's built-in origin is " KELTO_QIV_ORIGIN ")\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto::sandbox;

  auto options = parseArguments(argc, argv);
  if (!options) {
    std::cerr << "kelto-sandbox: " << options.error() << "\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }
  auto qivPlan = planQiv(options->qivPort, KELTO_QIV_ORIGIN, std::getenv("KELTO_SANDBOX_QIV"));
  auto dir = ensureStateDir(options->state);
  if (!dir) return fail(dir.error());
  auto tls = loadOrCreateTls(*dir);
  if (!tls) return fail(tls.error());
  if (tls->created)
    std::cerr << "kelto-sandbox: created a new certificate authority " << (*dir / "ca.pem").string() << "\n";
  auto catalogue = Catalogue::builtIn();
  if (!catalogue) return fail("the built-in catalogue is invalid: " + catalogue.error());
  sigset_t stopSignals = blockStopSignals();

  AuthSettings auth;
  auth.autoApprove = options->autoApprove;
  State state(auth);
  // The file service's bytes live beside the certificates and, like every record, only for this run.
  auto fileDir = ensureStateDir(*dir / "qiv");
  if (!fileDir) return fail(fileDir.error());
  state.setFileDirectory(*fileDir);
  Services services(*catalogue, state);
  auto apiPort = services.api.bind(*tls, options->apiPort);
  if (!apiPort) return fail(apiPort.error());
  auto corvanePort = services.corvane.bind(*tls, options->corvanePort);
  if (!corvanePort) return fail(corvanePort.error());
  if (!qivPlan) return fail(qivPlan.error());
  auto qivBound = bindQiv(services.qiv, state, *tls, *qivPlan, options->qivForwarded);
  if (!qivBound) return fail(qivBound.error());

  // Every socket listens from bind on, so clients may connect as soon as the environment is out.
  std::string env = environment(*apiPort, *corvanePort, *dir);
  if (auto written = writeFileAtomic(*dir / "env", env, 0600); !written) return fail(written.error());
  std::cout << env << std::flush;

  std::vector<Service*> running = {&services.api, &services.corvane};
  if (*qivBound) running.push_back(&services.qiv);
  std::vector<std::jthread> threads;
  runAll(running, threads);
  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  state.stop();
  stopAll(running);
  return 0;
}

// Children on POSIX: posix_spawn, pipes read without blocking, and one poll over standard input, the
// run's wake-up pipe and every open child stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/child.h"
#include "platform/context.h"

// Starts programs with their output on non-blocking pipes and gathers what they write through one
// poll shared with standard input. Child::start puts the read ends and the process id into a
// Child::State, which owns them from then on. Streams::wait reads through those descriptors and
// sets each to -1 when its stream ends, which drops it from later polls. Drain the streams before
// calling Child::wait, since a child blocked on a full pipe does not exit.
extern char** environ;

namespace kelto::platform {

namespace {

// The most one read takes from one stream, so that one busy child cannot starve the others.
constexpr std::size_t kReadChunk = 64 * 1024;

// Leaves -1 behind, so a second call does nothing; elsewhere -1 means a stream that has ended or
// was never opened.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int feed = -1;
  bool reaped = false;
  int status = -1;

  ~State() {
    closeFd(out);
    closeFd(err);
    closeFd(feed);
    // Once a child is reaped the kernel may give its number to another process, so only an
    // unreaped one is signalled. SIGKILL cannot be caught, so the wait below does not depend on
    // the child's cooperation.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
// Replacing a held state destroys it, which kills and reaps a child that was still running there.
// The source is left with a null state, hence the null tests in the methods.
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

std::expected<Child, FileFailure> Child::start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& extraEnv, int feed) {
  std::array<int, 2> out{-1, -1}, err{-1, -1}, fed{-1, -1};
  // Close-on-exec keeps these ends out of other children; an inherited write end would hold the
  // stream open after its own child had gone.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::unexpected(FileFailure::Other);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) {
    closeFd(out[0]);
    closeFd(out[1]);
    return std::unexpected(FileFailure::Other);
  }
  if (feed > STDERR_FILENO && ::pipe2(fed.data(), O_CLOEXEC) != 0) {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return std::unexpected(FileFailure::Other);
  }
  // From here the state owns the read ends, so a later failure closes them by destroying it.
  auto state = std::make_unique<State>();
  state->feed = fed[0];
  // Only the read ends become non-blocking; the child's writes still block when a pipe is full.
  if (state->feed >= 0) ::fcntl(state->feed, F_SETFL, O_NONBLOCK);
  state->out = out[0];
  state->err = err[0];
  ::fcntl(state->out, F_SETFL, O_NONBLOCK);
  ::fcntl(state->err, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // After the standard streams, so that a pipe end that happened to have the feed's number is already
  // copied; dup2 clears close-on-exec on the copy (also when the numbers are equal, since glibc 2.29).
  if (fed[1] >= 0) posix_spawn_file_actions_adddup2(&actions, fed[1], feed);
  // Ignored signals stay ignored across exec: the child gets the defaults this process changed, so
  // that an interrupt stops it and a closed pipe ends it as it would from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A blocked-signal mask survives exec, so the child is given an empty one.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of `argv`, which must not change until the spawn has
  // returned.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> envp;
  std::vector<std::string> extra = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so an extra "PATHS=x" does not displace an inherited "PATH=/bin".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); });
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& x : extra) envp.push_back(x.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&state->pid, program.c_str(), &actions, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the matching read end would never report its end.
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(fed[1]);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 stops the destructor from signalling it.
    state->pid = -1;
    return std::unexpected(rc == ENOENT ? FileFailure::NotFound : FileFailure::Other);
  }
  return Child(std::move(state));
}

void Child::interrupt() {
  if (state_ && state_->pid > 0 && !state_->reaped) ::kill(state_->pid, SIGINT);
}

void Child::kill() {
  if (state_ && state_->pid > 0 && !state_->reaped) ::kill(state_->pid, SIGKILL);
}

int Child::wait() {
  if (!state_ || state_->pid <= 0) return -1;
  if (!state_->reaped) {
    int st = 0;
    pid_t r = -1;
    while ((r = ::waitpid(state_->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
    // An exit with 3 gives 3, while death by a signal gives -1.
    state_->status = r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return state_->status;
}

int Child::streams() const {
  // Ask before reading: once the feed has ended its descriptor is -1 and the answer falls from 3
  // to 2.
  return state_ && state_->feed >= 0 ? 3 : 2;
}

struct Streams::State {
  bool inputEnded = false;
};

Streams::Streams() : state_(std::make_unique<State>()) {}
Streams::~Streams() = default;

std::vector<Arrival> Streams::wait(std::span<Child* const> children, std::chrono::milliseconds timeout) {
  // Entry i describes fds[i]; the pointer lets an ended stream be closed in the child's own state.
  struct Watched {
    int* fd;
    Arrival::From from;
    std::size_t child;
  };
  std::vector<pollfd> fds;
  std::vector<Watched> watched;
  int input = STDIN_FILENO;
  if (!state_->inputEnded) {
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    watched.push_back({&input, Arrival::From::Input, 0});
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    Child::State* c = children[i]->state_.get();
    if (c == nullptr) continue;
    if (c->out >= 0) {
      fds.push_back({c->out, POLLIN, 0});
      watched.push_back({&c->out, Arrival::From::Out, i});
    }
    if (c->err >= 0) {
      fds.push_back({c->err, POLLIN, 0});
      watched.push_back({&c->err, Arrival::From::Err, i});
    }
    if (c->feed >= 0) {
      fds.push_back({c->feed, POLLIN, 0});
      watched.push_back({&c->feed, Arrival::From::Feed, i});
    }
  }
  const Context ctx;
  if (ctx.cancelled()) return {};
  // The wake-up descriptor goes last and has no Watched entry, so the loop below stops before it.
  const std::size_t wakeIndex = fds.size();
  if (ctx.wakeFd() >= 0) fds.push_back({ctx.wakeFd(), POLLIN, 0});

  std::vector<Arrival> arrived;
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (n <= 0) return arrived;
  std::string buffer(kReadChunk, '\0');
  for (std::size_t i = 0; i < wakeIndex; ++i) {
    // A closed pipe may report only POLLHUP, so that also leads to a read, which then returns 0.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    const Watched& w = watched[i];
    const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    Arrival a;
    a.from = w.from;
    a.child = w.child;
    if (got > 0) {
      a.bytes.assign(buffer.data(), static_cast<std::size_t>(got));
    } else {
      a.ended = true;
      // Standard input is only marked as ended, because closing descriptor 0 would let a later
      // pipe take that number.
      if (w.from == Arrival::From::Input) {
        state_->inputEnded = true;
      } else {
        closeFd(*w.fd);
      }
    }
    arrived.push_back(std::move(a));
  }
  return arrived;
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kelto::platform

/*
 * Starts the helper on two pipes and runs the whole exchange in one thread. Each turn of the loop
 * looks first for the helper's end, then at the deadline, then waits in poll, looks for
 * cancellation, feeds the request and drains the answer. Both pipe ends are non-blocking, so a
 * helper that writes before it has read everything cannot deadlock the exchange. The collected
 * answer is wiped on each failure and moved into a Secret on success.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/keyring_helper.h"
#include "platform/posix_fd.h"

extern char** environ;

namespace kelto::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An answer of exactly 65536 bytes is accepted; one byte more fails the call.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// A cancelled helper gets this long to end on SIGTERM before it is killed.
constexpr auto kStopGrace = 50ms;

std::unexpected<HelperFailure> failed(std::string why, KeyringFailure f = KeyringFailure::Unavailable) {
  return std::unexpected(HelperFailure{f, std::move(why)});
}

// The helper, ended and reaped on every way out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // Two owners of one pid would each kill and reap it, the second perhaps hitting an unrelated
  // process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // SIGKILL cannot be caught, so the blocking wait after it ends soon; it is repeated when a
  // signal interrupts it.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The exit status once it has ended, nullopt while it runs.
  std::optional<int> ended() {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // Covers both 0 (still running) and -1 (the call failed).
    if (got != pid_) return std::nullopt;
    // A reaped pid may be reused, so the destructor must no longer signal it. Don't call ended()
    // again after it has returned a status: waitpid with -1 would reap any child of the process.
    pid_ = -1;
    return status;
  }

  // Asks it to stop, then kills it after the grace.
  void stop() {
    ::kill(pid_, SIGTERM);
    // Returns early once the helper has ended; otherwise the SIGKILL is left to the destructor.
    const auto until = Clock::now() + kStopGrace;
    while (Clock::now() < until) {
      if (ended()) return;
      ::poll(nullptr, 0, 5);
    }
  }

 private:
  pid_t pid_;
};

std::string ending(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

std::expected<Secret, HelperFailure> runCredentialHelper(const std::string& program,
                                                         std::string_view operation, const Secret& request,
                                                         std::chrono::milliseconds limit) {
  const std::string shown = "the credential helper " + program + " " + std::string(operation);
  // O_CLOEXEC keeps these descriptors out of other programs started meanwhile; the dup2 actions
  // below give the helper copies without that flag.
  std::array<int, 2> in{-1, -1}, out{-1, -1};
  if (::pipe2(in.data(), O_CLOEXEC) != 0) return failed("pipe: " + std::string(std::strerror(errno)));
  posix::Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return failed("pipe: " + std::string(std::strerror(errno)));
  posix::Fd outRead(out[0]), outWrite(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  // Nothing of kelto's own reaches it: not the lock files, not the connections.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal and the signal mask both survive exec, so the helper gets an empty mask and
  // default actions; otherwise it might not react to the SIGTERM of stop().
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The view need not end in a NUL, and argv needs one.
  std::string op(operation);
  std::array<char*, 3> argv{const_cast<char*>(program.c_str()), op.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0)
    return failed("cannot run the credential helper " + program + ": " + std::strerror(spawned));
  Child child(pid);
  // The parent's copies of the helper's ends must go: while outWrite stayed open here, outRead
  // would never see end of file.
  inRead.reset();
  outWrite.reset();
  (void)::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + limit;
  const int cancel = Context().wakeFd();
  std::string answer;
  // An accepted answer never outgrows this room, so no reallocation leaves an unwiped copy of the
  // secret in freed memory.
  answer.reserve(kMaxAnswer + 1);
  std::size_t written = 0;
  std::optional<int> status;
  const auto wipeAnswer = [&answer] { wipe(answer); };
  // Reads what the helper has written so far; false once it is more than an answer can be.
  const auto drain = [&]() {
    std::array<char, 4096> buffer{};
    // Reads until the pipe is empty (EAGAIN) or finished; end of file or a real error closes
    // outRead, which makes later calls do nothing. EINTR simply reads again.
    while (outRead) {
      const ssize_t n = ::read(outRead.get(), buffer.data(), buffer.size());
      if (n > 0) {
        answer.append(buffer.data(), static_cast<std::size_t>(n));
        wipe(buffer.data(), buffer.size());
        if (answer.size() > kMaxAnswer) return false;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        outRead.reset();
      } else if (errno == EAGAIN) {
        break;
      }
    }
    return true;
  };
  const auto tooLong = [&] {
    wipeAnswer();
    return failed(shown + " wrote more than 64 KiB");
  };
  for (;;) {
    // Once it has ended, its answer is what it wrote: a process it left behind may hold the pipe open.
    if (!status) status = child.ended();
    if (status) {
      if (!drain()) return tooLong();
      break;
    }
    // Rounded up: 0.4 ms left counts as 1, so the helper is not given up before the deadline has
    // really passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wipeAnswer();
      return failed(shown + " did not finish within " + std::to_string(limit.count() / 1000) + " s");
    }
    std::vector<pollfd> fds;
    if (inWrite) fds.push_back({inWrite.get(), POLLOUT, 0});
    if (outRead) fds.push_back({outRead.get(), POLLIN, 0});
    // Has to be pushed last, as the check after poll finds it with fds.back().
    if (cancel >= 0) fds.push_back({cancel, POLLIN, 0});
    // Its end is looked for every few milliseconds.
    const int wait = static_cast<int>(std::min<long long>(left, 10));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      wipeAnswer();
      return failed("poll: " + std::string(std::strerror(errno)));
    }
    if (cancel >= 0 && fds.back().revents != 0) {
      child.stop();
      wipeAnswer();
      return failed(shown + " was stopped: the run was cancelled", KeyringFailure::Cancelled);
    }
    if (inWrite) {
      // Tried every turn without looking at revents: a full pipe answers EAGAIN and the rest goes
      // out later. An empty request closes the pipe on the first turn, so the helper sees end of
      // input at once.
      const std::string_view rest = request.view().substr(written);
      const ssize_t n = rest.empty() ? 0 : ::write(inWrite.get(), rest.data(), rest.size());
      if (n > 0) written += static_cast<std::size_t>(n);
      // A helper that reads no more of its input has what it needs.
      if (written == request.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
    if (!drain()) return tooLong();
  }
  // This is the raw wait status, which is 0 only for a normal exit with status 0; a death by
  // signal fails here too.
  if (*status != 0) {
    wipeAnswer();
    return failed(shown + " " + ending(*status));
  }
  return Secret(std::move(answer));
}

}  // namespace kelto::platform

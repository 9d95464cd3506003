// Children on Windows: CreateProcessW with pipes, in a process group of their own so that Ctrl+Break
// reaches them alone. Anonymous pipes cannot be waited on, so one reader thread per stream (and one for
// standard input) hands what it reads to Streams::wait, which sleeps on one event.
#include <windows.h>

#include <condition_variable>
#include <cwchar>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/child.h"
#include "platform/context.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

constexpr DWORD kReadChunk = 64 * 1024;

// Set by every reader thread after it queued something; Streams::wait sleeps on it.
HANDLE arrivalEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// What the reader threads of one source queue until the next wait takes it.
struct Queue {
  std::mutex mutex;
  std::deque<Arrival> items;

  void push(Arrival a) {
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(a));
    }
    ::SetEvent(arrivalEvent());
  }
  void drainInto(std::vector<Arrival>& out, std::size_t child) {
    std::lock_guard lock(mutex);
    for (Arrival& a : items) {
      a.child = child;
      out.push_back(std::move(a));
    }
    items.clear();
  }
};

// Reads `h` until it ends, queueing what it reads as coming `from`.
void readAll(HANDLE h, Arrival::From from, Queue& queue) {
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer.data(), kReadChunk, &got, nullptr) || got == 0) break;
    Arrival a;
    a.from = from;
    a.bytes = buffer.substr(0, got);
    queue.push(std::move(a));
  }
  Arrival end;
  end.from = from;
  end.ended = true;
  queue.push(std::move(end));
}

// One argument as the C runtime of the child splits its command line again.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

struct Child::State {
  windows::Handle process;
  DWORD pid = 0;
  Queue queue;
  std::thread outReader, errReader;
  bool reaped = false;
  int status = -1;

  ~State() {
    if (process && !reaped) ::TerminateProcess(process.get(), 1);
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

std::expected<Child, FileFailure> Child::start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& extraEnv, int /*feed*/) {
  // No feed: the child's progress stays unread here (streams() says 2).
  auto wprogram = windows::wide(program);
  if (!wprogram) return std::unexpected(FileFailure::Other);
  std::wstring line;
  appendQuoted(line, *wprogram);
  for (const std::string& a : args) {
    auto w = windows::wide(a);
    if (!w) return std::unexpected(FileFailure::Other);
    appendQuoted(line, *w);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return std::unexpected(FileFailure::Other);
  windows::Handle outR(outRead), outW(outWrite);
  if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) return std::unexpected(FileFailure::Other);
  windows::Handle errR(errRead), errW(errWrite);
  ::SetHandleInformation(outR.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errR.get(), HANDLE_FLAG_INHERIT, 0);
  windows::Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = outW.get();
  si.hStdError = errW.get();
  // This process's environment block with the extra entries in place of any of their names.
  std::wstring block;
  if (!extraEnv.empty()) {
    std::vector<std::wstring> extra;
    for (const std::string& x : extraEnv) {
      auto w = windows::wide(x);
      if (!w) return std::unexpected(FileFailure::Other);
      extra.push_back(*w);
    }
    wchar_t* env = ::GetEnvironmentStringsW();
    for (const wchar_t* e = env; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1) + 1);
      bool replaced = false;
      for (const std::wstring& x : extra) replaced = replaced || x.starts_with(name);
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    if (env != nullptr) ::FreeEnvironmentStringsW(env);
    for (const std::wstring& x : extra) block.append(x).push_back(L'\0');
    block.push_back(L'\0');
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wprogram->c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        block.empty() ? nullptr : block.data(), nullptr, &si, &pi)) {
    return std::unexpected(windows::failureOf(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  auto state = std::make_unique<State>();
  state->process.reset(pi.hProcess);
  state->pid = pi.dwProcessId;
  // The child holds its own copies; the read ends see the end of the streams once it has gone.
  outW.reset();
  errW.reset();
  Queue& queue = state->queue;
  state->outReader =
      std::thread([h = std::move(outR), &queue]() { readAll(h.get(), Arrival::From::Out, queue); });
  state->errReader =
      std::thread([h = std::move(errR), &queue]() { readAll(h.get(), Arrival::From::Err, queue); });
  return Child(std::move(state));
}

void Child::interrupt() {
  if (state_ && state_->process && !state_->reaped) ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->pid);
}

void Child::kill() {
  if (state_ && state_->process && !state_->reaped) ::TerminateProcess(state_->process.get(), 1);
}

int Child::wait() {
  if (!state_ || !state_->process) return -1;
  if (!state_->reaped) {
    ::WaitForSingleObject(state_->process.get(), INFINITE);
    DWORD code = 0;
    state_->status = ::GetExitCodeProcess(state_->process.get(), &code) ? static_cast<int>(code) : -1;
    state_->reaped = true;
    if (state_->outReader.joinable()) state_->outReader.join();
    if (state_->errReader.joinable()) state_->errReader.join();
  }
  return state_->status;
}

int Child::streams() const {
  return 2;
}

struct Streams::State {
  Queue input;
  bool inputEnded = false;
};

Streams::Streams() : state_(std::make_unique<State>()) {
  // Standard input may never end while the process runs; its reader is left to the process's end.
  std::thread([queue = &state_->input]() {
    readAll(::GetStdHandle(STD_INPUT_HANDLE), Arrival::From::Input, *queue);
  }).detach();
}

Streams::~Streams() {
  // The detached reader still refers to the queue: it lives as long as the process.
  (void)state_.release();
}

std::vector<Arrival> Streams::wait(std::span<Child* const> children, std::chrono::milliseconds timeout) {
  std::vector<Arrival> arrived;
  const Context ctx;
  const auto drain = [&]() {
    state_->input.drainInto(arrived, 0);
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i]->state_) children[i]->state_->queue.drainInto(arrived, i);
    }
    for (const Arrival& a : arrived) {
      if (a.from == Arrival::From::Input && a.ended) state_->inputEnded = true;
    }
  };
  drain();
  if (!arrived.empty() || ctx.cancelled()) return arrived;
  HANDLE events[] = {arrivalEvent()};
  ::WaitForMultipleObjects(1, events, FALSE, static_cast<DWORD>(timeout.count()));
  if (!ctx.cancelled()) drain();
  return arrived;
}

void ignoreBrokenPipe() {}

}  // namespace kelto::platform

#include "state.h"

namespace kelto::sandbox {
namespace {

std::size_t index(ServiceId service) {
  return static_cast<std::size_t>(service);
}

}  // namespace

State::State(AuthSettings auth, Clock clock) : clock_(std::move(clock)), accounts_(auth, clock_) {}

void State::record(ServiceId service, std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  ++seen_[{service, std::string(method), std::string(path)}];
}

std::uint64_t State::seen(ServiceId service, const Route& route) const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [key, count] : seen_) {
    const auto& [s, method, path] = key;
    if (s == service && route.matches(method, path)) n += count;
  }
  return n;
}

std::vector<SeenRoute> State::seenAll() const {
  std::lock_guard lock(mutex_);
  std::vector<SeenRoute> out;
  for (const auto& [key, count] : seen_) {
    const auto& [s, method, path] = key;
    out.push_back({s, method, path, count});
  }
  return out;
}

std::size_t State::queueFault(ServiceId service, Fault fault) {
  std::lock_guard lock(mutex_);
  auto& queue = faults_[index(service)];
  queue.push(std::move(fault));
  return queue.pending();
}

std::optional<Fault> State::takeFault(ServiceId service, std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  return faults_[index(service)].take(method, path);
}

bool State::draft() const {
  std::lock_guard lock(mutex_);
  return draft_;
}

void State::setDraft(bool draft) {
  std::lock_guard lock(mutex_);
  draft_ = draft;
}

void State::reset() {
  std::lock_guard lock(mutex_);
  for (auto& queue : faults_) queue.clear();
  seen_.clear();
  draft_ = false;
  accounts_.reset();
  tasks_.reset();
}

bool State::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void State::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace kelto::sandbox

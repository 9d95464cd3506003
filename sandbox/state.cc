/*
 * Keeps what the services' request threads share, reading and changing it under one mutex.
 * Requests wait on one condition variable in hold() and pause(); release(), reset() and stop()
 * change the awaited values under the lock and notify after leaving it, so a wake-up cannot be
 * lost. The mutex is not recursive, so a function run under it, such as one passed to
 * withAccounts, must not call a locking method of this class.
 */
#include "state.h"

namespace kelto::sandbox {
namespace {

std::size_t index(ServiceId service) {
  return static_cast<std::size_t>(service);
}

}  // namespace

// The accounts are built from clock_, not from the moved-out parameter, so clock_ must stay
// declared before accounts_ in the class.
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
    // A route with a wildcard can match several recorded paths, so their counts are summed.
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

std::size_t State::clearFaults() {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  for (auto& queue : faults_) {
    dropped += queue.pending();
    queue.clear();
  }
  return dropped;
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
  {
    std::lock_guard lock(mutex_);
    for (auto& queue : faults_) queue.clear();
    seen_.clear();
    draft_ = false;
    accounts_.reset();
    tasks_.reset();
    uploads_.reset();
    assets_.reset();
    voices_.reset();
    credentials_ = {};
    // Counts as a release, so requests held before the reset go on. The stopping flag is left as
    // it is: a reset does not revive a stopping sandbox.
    ++releases_;
  }
  wake_.notify_all();
}

void State::setFileDirectory(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  uploads_.setDirectory(dir);
  uploads_.reset();
}

void State::setQivOrigin(std::string origin) {
  std::lock_guard lock(mutex_);
  qivOrigin_ = std::move(origin);
}

std::string State::qivOrigin() const {
  std::lock_guard lock(mutex_);
  return qivOrigin_;
}

void State::noteCredentials(ServiceId service, std::string_view bearerToken) {
  // A request without a token counts as neither kind.
  if (bearerToken.empty()) return;
  std::lock_guard lock(mutex_);
  auto& counts = credentials_[index(service)];
  if (accounts_.isUserToken(bearerToken)) ++counts[0];
  if (uploads_.isGrant(bearerToken)) ++counts[1];
}

json::Value State::credentialsValue() const {
  std::lock_guard lock(mutex_);
  json::Value v = json::Value::object();
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    json::Value counts = json::Value::object();
    counts.add("userTokens", json::Value::number(std::to_string(credentials_[i][0])))
        .add("grants", json::Value::number(std::to_string(credentials_[i][1])));
    v.add(std::string(serviceName(static_cast<ServiceId>(i))), std::move(counts));
  }
  return v;
}

bool State::hold() {
  std::unique_lock lock(mutex_);
  ++held_;
  const std::uint64_t before = releases_;
  // Waits for the counter to differ from its value on entry. A request that arrives after release
  // number 3 therefore waits for number 4, and a slow waiter still sees that its own release has
  // happened.
  wake_.wait(lock, [&] { return stopping_ || releases_ != before; });
  --held_;
  return !stopping_;
}

std::size_t State::release() {
  std::size_t released = 0;
  {
    std::lock_guard lock(mutex_);
    released = held_;
    ++releases_;
  }
  wake_.notify_all();
  return released;
}

std::size_t State::heldRequests() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t State::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

void State::enter() {
  std::lock_guard lock(mutex_);
  ++active_;
}

void State::leave() {
  std::lock_guard lock(mutex_);
  --active_;
}

std::size_t State::activeRequests() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool State::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's final value, so a full sleep gives false and is turned into
  // true here.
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

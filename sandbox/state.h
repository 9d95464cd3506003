// What the services share between requests, behind one mutex: queued faults, the requests seen so far,
// the catalogue's publication mode, the sign-in records, the quotes and tasks, and the stop signal that
// cuts fault delays short.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "accounts.h"
#include "faults.h"
#include "tasks.h"

namespace kelto::sandbox {

struct SeenRoute {
  ServiceId service;
  std::string method;
  std::string path;
  std::uint64_t count = 0;
};

class State {
 public:
  // The settings that authorizations start with (and that reset restores), and the clock of the sign-in
  // records and of the tasks.
  explicit State(
      AuthSettings auth = {}, Clock clock = [] { return std::chrono::system_clock::now(); });

  // Counts a request that reached a service (control requests are not counted).
  void record(ServiceId service, std::string_view method, std::string_view path);
  // How many recorded requests of the service match the route.
  std::uint64_t seen(ServiceId service, const Route& route) const;
  // Every distinct method and path seen, per service, in service then path order.
  std::vector<SeenRoute> seenAll() const;

  // Queues a fault; returns how many requests the service's queued faults will answer.
  std::size_t queueFault(ServiceId service, Fault fault);
  std::optional<Fault> takeFault(ServiceId service, std::string_view method, std::string_view path);

  bool draft() const;
  void setDraft(bool draft);

  // Runs fn with the sign-in records while holding the lock; returns its result by value.
  template <class F>
  auto withAccounts(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(accounts_);
  }

  // Runs fn with the quotes and tasks while holding the lock; returns its result by value.
  template <class F>
  auto withTasks(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(tasks_);
  }

  // The sandbox's clock.
  Time now() const { return clock_(); }

  // Clears faults and request counts, publishes the catalogue again, forgets every authorization,
  // session, quote and task, and restores the starting sign-in settings and task speed.
  void reset();

  // Sleeps for the given time unless the sandbox is stopping; false when it was cut short.
  bool pause(std::chrono::milliseconds delay);
  // Wakes every pause and makes later ones return at once.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool draft_ = false;
  std::array<FaultQueue, kServiceCount> faults_;
  std::map<std::tuple<ServiceId, std::string, std::string>, std::uint64_t> seen_;
  Clock clock_;
  Accounts accounts_;
  Tasks tasks_;
};

}  // namespace kelto::sandbox

// What the services share between requests, behind one mutex: queued faults, the requests seen so far
// and the credentials they carried, the catalogue's publication mode, the sign-in records, the quotes and
// tasks, the file service's records, the asset registry and the personal voices, the requests held by
// stall faults, and the stop signal that cuts fault delays and holds short.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "asset_records.h"
#include "corvane_records.h"
#include "faults.h"
#include "json/document.h"
#include "qiv_records.h"
#include "task_records.h"
#include "voice_records.h"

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
  // Drops every queued fault of every service; returns how many requests they would still have answered.
  std::size_t clearFaults();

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

  // Runs fn with the file service's records while holding the lock; returns its result by value.
  template <class F>
  auto withUploads(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(uploads_);
  }

  // Runs fn with the asset registry, the file service's records and the tasks while holding the lock.
  template <class F>
  auto withAssets(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(assets_, uploads_, tasks_);
  }

  // Runs fn with the personal voices, the asset registry, the file service's records and the tasks while
  // holding the lock.
  template <class F>
  auto withVoices(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(voices_, assets_, uploads_, tasks_);
  }

  // Where the file service keeps the bytes it receives; emptied now and by every reset.
  void setFileDirectory(const std::filesystem::path& dir);
  // The file service's origin, named by token answers and carrying the byte targets; empty while no
  // file service runs.
  void setQivOrigin(std::string origin);
  std::string qivOrigin() const;

  // Notes which of the sandbox's credentials a request's bearer token is (a user's access token, a
  // file-service grant), so tests can tell that each went only where it belongs.
  void noteCredentials(ServiceId service, std::string_view bearerToken);
  // {"api":{"userTokens":n,"grants":n},"corvane":{…},"qiv":{…}}
  json::Value credentialsValue() const;

  // Holds the calling request until the next release; false when the sandbox began stopping meanwhile.
  bool hold();
  // Lets every held request go on, and every operation held until now; how many requests it released.
  std::size_t release();
  std::size_t heldRequests() const;
  // How many releases there have been.
  std::uint64_t releases() const;
  // Counts a service request (not a control request) from its arrival to its answer, held ones too, so
  // a test can wait until nothing a vanished client sent is still being worked on.
  void enter();
  void leave();
  std::size_t activeRequests() const;

  // The sandbox's clock.
  Time now() const { return clock_(); }

  // Clears faults, request and credential counts, publishes the catalogue again, forgets every
  // authorization, session, quote, task, upload, object, asset and voice (removing the stored bytes),
  // releases held requests, and restores the starting sign-in, task and file settings.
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
  Uploads uploads_;
  Assets assets_;
  Voices voices_;
  std::string qivOrigin_;
  std::array<std::array<std::uint64_t, 2>, kServiceCount> credentials_{};  // user tokens, grants
  std::size_t held_ = 0;
  std::uint64_t releases_ = 0;
  std::size_t active_ = 0;
};

}  // namespace kelto::sandbox

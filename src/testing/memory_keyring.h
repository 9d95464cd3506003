// The credential store of the tests: entries in memory, and switches that make it fail as a real store
// can.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/keyring.h"

namespace kelto::test {

struct KeyringEntries {
  std::map<std::pair<std::string, std::string>, std::string> map;  // (service, name) -> text
  bool unavailable = false;                                        // every operation fails so
  bool cancelled = false;  // every operation ends as one cut short by the run's cancellation
  // Set fails for the entry names this accepts.
  std::function<bool(std::string_view name)> refuseSet;
  // What Set really keeps, for a store that damages what it is given.
  std::function<std::string(std::string_view name, std::string_view text)> keep;
  bool deleteAllDoesNothing = false;
};

class MemoryKeyring final : public platform::Keyring {
 public:
  // A store with entries of its own.
  MemoryKeyring() : e_(own_) {}
  // A store over entries the test reads and changes; they must outlive the store.
  explicit MemoryKeyring(KeyringEntries& shared) : e_(shared) {}

  std::expected<std::string, platform::KeyringFailure> Get(std::string_view service,
                                                           std::string_view name) override {
    if (auto f = failure()) return std::unexpected(*f);
    auto it = e_.map.find({std::string(service), std::string(name)});
    if (it == e_.map.end()) return std::unexpected(platform::KeyringFailure::NotFound);
    return it->second;
  }
  std::expected<void, platform::KeyringFailure> Set(std::string_view service, std::string_view name,
                                                    std::string_view text) override {
    if (auto f = failure()) return std::unexpected(*f);
    if (e_.refuseSet && e_.refuseSet(name)) return std::unexpected(platform::KeyringFailure::Unavailable);
    e_.map[{std::string(service), std::string(name)}] = e_.keep ? e_.keep(name, text) : std::string(text);
    return {};
  }
  std::expected<void, platform::KeyringFailure> Delete(std::string_view service,
                                                       std::string_view name) override {
    if (auto f = failure()) return std::unexpected(*f);
    if (e_.map.erase({std::string(service), std::string(name)}) == 0) {
      return std::unexpected(platform::KeyringFailure::NotFound);
    }
    return {};
  }
  std::expected<void, platform::KeyringFailure> DeleteAll(std::string_view service) override {
    if (service.empty()) return std::unexpected(platform::KeyringFailure::NotFound);
    if (auto f = failure()) return std::unexpected(*f);
    if (e_.deleteAllDoesNothing) return {};
    std::erase_if(e_.map, [&](const auto& kv) { return kv.first.first == service; });
    return {};
  }

 private:
  std::optional<platform::KeyringFailure> failure() const {
    if (e_.cancelled) return platform::KeyringFailure::Cancelled;
    if (e_.unavailable) return platform::KeyringFailure::Unavailable;
    return std::nullopt;
  }

  KeyringEntries own_;
  KeyringEntries& e_;
};

}  // namespace kelto::test

// The vault's test fixture: a vault over an in-memory store and a scratch configuration directory, with
// helpers to load, save and plant stored state. Shared by the vault's tests of every system.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/vault.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "testing/memory_keyring.h"
#include "testing/temp_dir.h"

namespace kelto::auth {

// Turns a status into plain text, so one EXPECT_EQ covers both whether the call failed and with
// which code.
inline std::string codeOf(const Status& s) {
  return s ? "" : s.error().code;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_ = open(cfg_); }
  void TearDown() override { platform::resetInterrupt(); }

  // Vaults opened here share the fixture's entries and directory, so a test can open a second one
  // with another configuration and see whether the two meet in the same store. The lookup answers
  // the configuration directory variable alone, which keeps the real environment out.
  std::unique_ptr<Vault> open(const config::Public& cfg) {
    const std::string dir = dir_;
    auto v = Vault::New(
        cfg, "desktop",
        [dir](std::string_view name) { return name == platform::configDirVariable() ? dir : std::string(); },
        std::make_unique<test::MemoryKeyring>(entries_));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller gets null.
    EXPECT_TRUE(v);
    return v ? std::move(*v) : nullptr;
  }

  // WithLock hands back only a Status, so the loaded state leaves through a captured variable. The
  // body reports success even when Load fails: that error travels in out, while s carries a
  // failure of WithLock itself.
  Result<State> load(Vault& v) {
    Result<State> out;
    const Status s = v.WithLock(ctx_, [&](Transaction& t) -> Status {
      out = t.Load();
      return {};
    });
    if (!s) return std::unexpected(s.error());
    return out;
  }
  Result<State> load() { return load(*vault_); }
  std::string loadCode() {
    auto r = load();
    return r ? "" : r.error().code;
  }
  // A null vault means the fixture's own; a default argument cannot name a non-static member.
  Status save(const State& state, Vault* v = nullptr) {
    return (v ? v : vault_.get())->WithLock(ctx_, [&](Transaction& t) { return t.Save(state); });
  }
  Status clear() {
    return vault_->WithLock(ctx_, [](Transaction& t) { return t.Clear(); });
  }

  // Returns a reference into the live store, so tests can edit what is stored. Asking for an
  // absent name creates an empty entry, which names() then lists.
  std::string& entry(std::string_view name) { return entries_.map[{vault_->service(), std::string(name)}]; }
  // Stores the text as pieces of the given sizes under a manifest that matches it.
  void plant(std::string_view text, std::string manifestExtra = "") {
    // Fixed, so that tests can work out the piece names with chunkName and damage single pieces.
    const std::string generation = "11111111-2222-4333-8444-555555555555";
    int count = 0;
    // A text of 1000 bytes becomes piece 0 with 900 bytes and piece 1 with 100, and count ends at
    // 2.
    for (std::size_t at = 0; at < text.size(); at += 900)
      entry(chunkName(generation, count++)) = text.substr(at, 900);
    // The digest covers the whole text, not each piece. The extra text goes in just before the
    // closing brace, so it has to begin with a comma.
    entry("state") = R"({"generation":")" + generation + R"(","count":)" + std::to_string(count) +
                     R"(,"sha256":")" + platform::sha256Hex(text) + "\"" + manifestExtra + "}";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& [key, text] : entries_.map) out.insert(key.second);
    return out;
  }

  config::Public cfg_{"https://api.example/", "https://corvane.example", "app-1", "ns-1"};
  platform::Context ctx_;
  // Declared before the vault, so it is destroyed after the vault whose keyring works on it.
  test::KeyringEntries entries_;
  test::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of declaration.
  const std::string dir_ = tmp_.path();
  std::unique_ptr<Vault> vault_;
};

inline const std::string kTx = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kProof = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline const std::string kDeviceCode = "GmRhmhcxhwAzkoEqiMEg_DnyEysNkuNhszIySk9eS6s";

// Everything but the access token is fixed, so two states differ only by the token passed in.
inline State signedIn(std::string accessToken = "access") {
  State s;
  s.session = Session{std::move(accessToken), "refresh", *platform::parseRFC3339("2026-10-24T08:00:00Z"),
                      *platform::parseRFC3339("2026-11-24T08:00:00Z")};
  s.account = Account{"app-1", "id-1", "g-1"};
  return s;
}

}  // namespace kelto::auth

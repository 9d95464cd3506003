/*
 * Runs the vault against an in-memory key store whose entries the tests can inspect, damage or
 * make fail. Some tests save states through the vault and look at the manifest and pieces that
 * result; others plant raw text or a raw manifest to reach what Save would not write. Failures are
 * compared by error code, since callers see the difference between a damaged, an unavailable and a
 * cancelled store that way. The last tests cover the scope name, which decides who shares a stored
 * state, and the lock around each transaction.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "auth/vault.h"
#include "auth/vault_fixture.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace kelto::auth {
namespace {

using platform::KeyringFailure;
using test::KeyringEntries;
using test::MemoryKeyring;

// An absent manifest is an answer and not an error: Load returns a default State, and Clear
// accepts that there was nothing to delete.
TEST_F(VaultTest, EmptyStoreLoadsVersionOneAndClears) {
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(encodeState(*s), R"({"version":1})");
  EXPECT_TRUE(clear());
}

TEST_F(VaultTest, SaveReplacesTheVersionAndRemovesOldPieces) {
  ASSERT_TRUE(save(signedIn("first")));
  // Taken as a copy, because entry() gives access to the stored string itself and the next save
  // replaces it.
  const std::string firstManifest = entry("state");
  ASSERT_TRUE(save(signedIn("second")));
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session->accessToken, "second");

  // Only the new manifest and its one piece are left.
  EXPECT_NE(entry("state"), firstManifest);
  const std::string m = entry("state");
  // The manifest begins with {"generation":" so the first colon is at offset 13. Adding 2 skips
  // the colon and the opening quote, and 36 is the length of the UUID. This relies on generation
  // being the first member written.
  const std::string generation = m.substr(m.find(':') + 2, 36);
  EXPECT_EQ(names(), (std::set<std::string>{"state", chunkName(generation, 0)}));

  ASSERT_TRUE(clear());
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(encodeState(*load()), R"({"version":1})");
}

TEST_F(VaultTest, StateIsSplitInto900BytePieces) {
  // The length with an empty token. Each 'a' needs no JSON escape and adds one byte, so a token of
  // size - base letters gives a text of exactly `size` bytes.
  const std::size_t base = encodeState(signedIn("")).size();
  // Save rounds up with (size + 899) / 900: 900 gives 1 piece, 901 gives 2 and 1801 gives 3. The
  // sizes sit on both sides of the boundary, where an empty extra piece or a lost last byte would
  // show.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {900, {900}},
      {901, {900, 1}},
      {1801, {900, 900, 1}},
  };
  for (const auto& [size, pieces] : cases) {
    SCOPED_TRACE(size);
    const State state = signedIn(std::string(size - base, 'a'));
    ASSERT_EQ(encodeState(state).size(), size);
    ASSERT_TRUE(save(state));
    const std::string m = entry("state");
    const std::string generation = m.substr(m.find(':') + 2, 36);
    // The extra one is the manifest. The store is not emptied between cases, so this count also
    // shows that the previous case's pieces were deleted.
    EXPECT_EQ(names().size(), pieces.size() + 1);
    for (std::size_t i = 0; i < pieces.size(); ++i)
      EXPECT_EQ(entry(chunkName(generation, int(i))).size(), pieces[i]);
    auto back = load();
    ASSERT_TRUE(back);
    EXPECT_EQ(encodeState(*back), encodeState(state));
  }
}

// Load and Save both begin with readManifest, so a manifest that cannot be trusted stops both with
// the same code. For Save this comes before the first piece is written.
TEST_F(VaultTest, DamagedManifestFailsLoadAndSave) {
  const std::string gen = "11111111-2222-4333-8444-555555555555";
  const std::string digest = std::string(64, 'a');
  // The count is inserted as raw JSON, which lets the cases below pass a quoted "1" or a fraction.
  auto manifest = [](std::string_view g, std::string_view count, std::string_view d) {
    return R"({"generation":")" + std::string(g) + R"(","count":)" + std::string(count) + R"(,"sha256":")" +
           std::string(d) + "\"}";
  };
  // Most cases break one rule and keep the rest valid. Counts 0 and 74 lie just outside 1 to 73,
  // and the generations are one character short or end in a character that is not allowed. The
  // padded manifest is 348 bytes long, and its additional member would be ignored in a shorter
  // one, so the size limit is what refuses it. "[]" parses but is no object.
  const std::string cases[] = {
      manifest(gen, "0", digest),
      manifest(gen, "74", digest),
      manifest(gen.substr(1), "1", digest),
      manifest(gen.substr(0, 35) + "/", "1", digest),
      manifest(gen, "1", digest.substr(1)),
      manifest(gen, "1", std::string(63, 'a') + "g"),
      manifest(gen, "\"1\"", digest),
      manifest(gen, "1.5", digest),
      R"({"generation":")" + gen + R"(","count":1,"sha256":")" + digest + R"(","pad":")" +
          std::string(200, ' ') + "\"}",  // over 300 bytes
      "not json",
      "[]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    entries_.map.clear();
    entry("state") = text;
    EXPECT_EQ(loadCode(), "CREDENTIAL_STORE_INVALID");
    EXPECT_EQ(codeOf(save(signedIn())), "CREDENTIAL_STORE_INVALID");
    EXPECT_EQ(names(), std::set<std::string>{"state"}) << "nothing is written over a damaged manifest";
  }
}

TEST_F(VaultTest, ManifestReadsLeniently) {
  const std::string text = encodeState(signedIn());
  // The second argument puts an unknown member into the manifest. Stored state is stricter: there
  // an unknown member makes the load fail.
  plant(text, R"(,"note":"ignored")");
  std::string& m = entry("state");
  // Changes the stored entry in place through the reference. The first match is the member name,
  // 10 characters long, so the generation value stays as it was.
  m.replace(m.find("generation"), 10, "Generation");
  auto s = load();
  ASSERT_TRUE(s) << s.error().code;
  EXPECT_EQ(encodeState(*s), text);
}

TEST_F(VaultTest, DamagedPiecesFailLoad) {
  const std::string text = encodeState(signedIn(std::string(1000, 'a')));  // two pieces
  const std::string gen = "11111111-2222-4333-8444-555555555555";
  // Each case damages pieces and leaves the manifest alone. Flipping one bit keeps the length, so
  // only the digest can tell. The last two merely move bytes from the second piece to the first:
  // the joined text would still match the digest, and the size check on single pieces refuses
  // them.
  const std::pair<std::string_view, std::function<void(std::string&, std::string&)>> cases[] = {
      {"missing piece",
       [&](std::string&, std::string&) {
         // The manifest still counts two pieces, so a piece that is not found means a damaged
         // store here, unlike a manifest that is not found.
         entries_.map.erase({vault_->service(), chunkName(gen, 1)});
       }},
      {"content differs from the digest", [](std::string&, std::string& p1) { p1[0] ^= 1; }},
      {"empty piece", [](std::string& p0, std::string& p1) { p0 += p1, p1.clear(); }},
      {"piece over 900 bytes",
       [](std::string& p0, std::string& p1) { p0 += p1.substr(0, 1), p1.erase(0, 1); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    entries_.map.clear();
    plant(text);
    // These names reach the planted pieces only while plant uses the same generation as `gen`.
    damage(entry(chunkName(gen, 0)), entry(chunkName(gen, 1)));
    EXPECT_EQ(loadCode(), "CREDENTIAL_STORE_INVALID");
  }
}

// The texts are planted with a manifest that fits them, so a refusal comes from decodeState or
// validState and not from the digest.
TEST_F(VaultTest, StoredStateMustBeAConsistentRecord) {
  const std::string session = R"({"accessToken":"a","refreshToken":"r","expiresAt":"2026-10-24T08:00:00Z",)"
                              R"("refreshExpiresAt":"2026-11-24T08:00:00Z"})";
  const std::string account = R"({"appId":"app-1","identityId":"i","globalUserId":"g"})";
  // `extra` goes in just before the closing brace, so it has to start with its own comma.
  auto pending = [](std::string extra) {
    return R"({"clientTransactionId":")" + kTx + R"(","claimProof":")" + kProof + "\"" + extra + "}";
  };
  const std::string txAndCode = R"(,"transactionId":")" + kTx + R"(","deviceCode":")" + kDeviceCode + "\"";
  const std::string delivery = R"(,"deliveryId":")" + kTx + "\"";
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted cases include names in other letter case and white space after the object. Among
  // the refused, {} reads as version 0, a session or an account stands without the other, a
  // transaction id or device code lacks its partner, and a proof or id is one character short.
  const Case cases[] = {
      {R"({"version":1})", true},
      {R"({"version":1,"pending":)" + pending("") + "}", true},
      {R"({"VERSION":1,"Pending":)" + pending(txAndCode) + "} \n", true},
      {R"({"version":1,"pending":)" + pending(txAndCode + delivery) + R"(,"session":)" + session +
           R"(,"account":)" + account + "}",
       true},
      {R"({"version":1,"session":)" + session + "}", false},
      {R"({"version":1,"account":)" + account + "}", false},
      {R"({"version":2})", false},
      {R"({})", false},
      {R"({"version":1,"extra":1})", false},
      {R"({"version":1,"pending":)" + pending(R"(,"extra":"")") + "}", false},
      {R"({"version":1,"pending":)" + pending(delivery) + "}", false},  // delivery without a session
      {R"({"version":1,"pending":)" + pending(R"(,"transactionId":")" + kTx + "\"") + "}", false},
      {R"({"version":1,"pending":)" + pending(R"(,"deviceCode":")" + kDeviceCode + "\"") + "}", false},
      {R"({"version":1,"pending":{"clientTransactionId":")" + kTx + R"(","claimProof":")" + kProof.substr(1) +
           "\"}}",
       false},
      {R"({"version":1,"pending":{"clientTransactionId":")" + kTx.substr(1) + R"(","claimProof":")" + kProof +
           "\"}}",
       false},
      {R"({"version":1} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    entries_.map.clear();
    plant(c.text);
    EXPECT_EQ(loadCode(), c.ok ? "" : "CREDENTIAL_STORE_INVALID");
  }
}

TEST_F(VaultTest, OldVersionStaysCurrentUntilTheManifestIsWritten) {
  struct Case {
    std::string_view what;
    std::function<void(KeyringEntries&)> breakStore;
  };
  // The three cases stop Save at different points: after the pieces are complete but before the
  // commit, at the first piece, and at the read-back of a piece.
  const Case cases[] = {
      {"manifest write fails",
       [](KeyringEntries& e) { e.refuseSet = [](std::string_view n) { return n == "state"; }; }},
      {"piece write fails",
       [](KeyringEntries& e) { e.refuseSet = [](std::string_view n) { return n != "state"; }; }},
      {"piece kept damaged",
       [](KeyringEntries& e) {
         // Set reports success but an added space is kept, which only the comparison in
         // writeVerified can notice. The manifest is exempt so that the failure belongs to a
         // piece.
         e.keep = [](std::string_view n, std::string_view t) {
           return n == "state" ? std::string(t) : std::string(t) + " ";
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also drops the hooks of the case before, so the first save works normally.
    entries_ = KeyringEntries{};
    ASSERT_TRUE(save(signedIn("old")));
    const std::string manifest = entry("state");
    const auto before = names();
    c.breakStore(entries_);
    EXPECT_EQ(codeOf(save(signedIn("new"))), "CREDENTIAL_STORE_UNAVAILABLE");
    entries_.refuseSet = nullptr;
    entries_.keep = nullptr;
    auto s = load();
    ASSERT_TRUE(s) << s.error().code;
    EXPECT_EQ(s->session->accessToken, "old");
    // The same manifest text means the same generation, so the old version was never replaced, not
    // even by an equal copy.
    EXPECT_EQ(entry("state"), manifest);
    EXPECT_EQ(names(), before) << "the failed save took back the pieces it wrote";
    ASSERT_TRUE(clear());
    EXPECT_TRUE(names().empty()) << "abandoned pieces go with the next Clear";
  }
}

TEST_F(VaultTest, StoreFailures) {
  // Save fails here as well, since it has to read the old manifest before it writes.
  entries_.unavailable = true;
  EXPECT_EQ(loadCode(), "CREDENTIAL_STORE_UNAVAILABLE");
  EXPECT_EQ(codeOf(save(signedIn())), "CREDENTIAL_STORE_UNAVAILABLE");
  EXPECT_EQ(codeOf(clear()), "CREDENTIAL_STORE_UNAVAILABLE");

  entries_ = KeyringEntries{};
  ASSERT_TRUE(save(signedIn()));
  entries_.cancelled = true;  // the run was interrupted while the store kept it waiting
  EXPECT_EQ(loadCode(), "AUTH_CANCELLED");
  EXPECT_EQ(codeOf(save(signedIn("next"))), "AUTH_CANCELLED");
  EXPECT_EQ(codeOf(clear()), "AUTH_CANCELLED");
  entries_.cancelled = false;
  ASSERT_TRUE(load() && load()->session);
  EXPECT_EQ(load()->session->accessToken, "access") << "the stored version is untouched";

  // Whatever DeleteAll answers, Clear looks for the manifest afterwards. Finding it still there
  // becomes an error, so a caller is not told that credentials are gone while they remain.
  entries_.deleteAllDoesNothing = true;
  EXPECT_EQ(codeOf(clear()), "CREDENTIAL_STORE_UNAVAILABLE") << "Clear checks that the manifest is gone";
}

TEST_F(VaultTest, ScopeIsApiCorvaneAppAndPlatform) {
  const std::string digest = scopeDigest(cfg_, "desktop");
  // The hashed text is spelled out because the digest names the stored entries: a change in order,
  // spacing or slash handling would leave existing sign-ins under a name that is no longer looked
  // up.
  EXPECT_EQ(digest,
            platform::sha256Hex(R"(["https://api.example","https://corvane.example","app-1","desktop"])"));
  EXPECT_EQ(vault_->service(), "kelto-cli/" + digest);
  EXPECT_EQ(
      vault_->lockPath(),
      platform::joinPath(platform::joinPath(platform::joinPath(dir_, "kelto"), "locks"), digest + ".lock"));

  ASSERT_TRUE(save(signedIn("shared")));
  auto same = cfg_;
  // Trailing slashes are removed in a loop, so two of them make no difference. The namespace is
  // not part of the scope either.
  same.corvaneUrl += "//";
  same.apiUrl = "https://api.example";
  same.qivNamespace = "other-namespace";
  auto sameVault = open(same);
  EXPECT_EQ(sameVault->service(), vault_->service());
  auto s = load(*sameVault);
  ASSERT_TRUE(s && s->session);
  EXPECT_EQ(s->session->accessToken, "shared");

  auto other = cfg_;
  other.appId = "app-2";
  auto otherVault = open(other);
  EXPECT_NE(otherVault->service(), vault_->service());
  // Another application id gives another service name, so this vault sees an empty store although
  // both share the same entries.
  EXPECT_EQ(encodeState(*load(*otherVault)), R"({"version":1})");
  EXPECT_NE(scopeDigest(cfg_, "web"), digest);
}

TEST_F(VaultTest, WithLockHoldsThePrivateLockFile) {
  bool ran = false;
  const Status s = vault_->WithLock(ctx_, [&](Transaction&) -> Status {
    ran = true;
    // A second handle stands in for another process. This works only because the lock belongs to
    // the opened file and not to the process.
    auto other = platform::LockFile::open(vault_->lockPath());
    EXPECT_EQ(other->tryLock(), platform::LockAttempt::Busy) << "held while the body runs";
    // The body's error has to come back unchanged, and the lock has to be released on this path
    // too.
    return std::unexpected(Error{"BODY", "body's own error", "", false});
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(codeOf(s), "BODY");
  auto after = platform::LockFile::open(vault_->lockPath());
  EXPECT_EQ(after->tryLock(), platform::LockAttempt::Acquired) << "released afterwards";
}

TEST_F(VaultTest, ALockFileThatCannotBeOpenedIsNoLockHeldElsewhere) {
  // Something no process can lock stands where the lock file belongs (as in a read-only directory).
  ASSERT_TRUE(std::filesystem::create_directories(vault_->lockPath()));
  bool ran = false;
  const Status s = vault_->WithLock(ctx_, [&](Transaction&) -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(s);
  // A lock held elsewhere would give CREDENTIAL_LOCKED after the wait. Failing to open the file
  // ends before any waiting.
  EXPECT_EQ(s.error().code, "CREDENTIAL_STORE_UNAVAILABLE");
  EXPECT_FALSE(s.error().retryable);
}

TEST_F(VaultTest, CancellationBeforeOrWhileWaiting) {
  bool ran = false;
  auto body = [&](Transaction&) -> Status {
    ran = true;
    return {};
  };
  // The context stays cancelled for both calls. In the first the lock is obtained, and WithLock's
  // own check then gives it back without running the body.
  ctx_.cancel();
  EXPECT_EQ(codeOf(vault_->WithLock(ctx_, body)), "AUTH_CANCELLED") << "lock free, run already cancelled";

  auto holder = platform::LockFile::open(vault_->lockPath());
  ASSERT_TRUE(holder);
  // Succeeds only if the cancelled call above released the lock.
  ASSERT_EQ(holder->tryLock(), platform::LockAttempt::Acquired);
  // A busy lock is reported before WithLock looks at the cancellation, hence this code and not
  // AUTH_CANCELLED.
  EXPECT_EQ(codeOf(vault_->WithLock(ctx_, body)), "CREDENTIAL_LOCKED") << "cancelled while waiting";
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelto::auth

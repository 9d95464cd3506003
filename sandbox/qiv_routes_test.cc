// The file service over real TLS, driven through kelto's own HTTP layer: the file-service token, control
// requests and their checks, single and multipart uploads with idempotent steps, deferred and held
// completions, stalled byte transfers, the screening of transfer headers, and abort.
#include "qiv_routes.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <functional>

#include "platform/clock.h"
#include "test_support.h"

namespace kelto::sandbox {
namespace {

using namespace std::chrono_literals;
using test::member;
using test::pattern;

// Answered by the Corvane service, not by the file service the token is for, so requests go to
// url(corvane_, ...).
constexpr std::string_view kTokenPath = "/mobile/v1/me/files/token";

// Maps the URL-safe alphabet back to the standard one and restores the padding, since
// EVP_DecodeBlock wants whole groups of four. "YQ" becomes "YQ==", decodes to three bytes and is
// cut by two, which leaves "a". Text that cannot be decoded gives an empty string.
std::string base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes of output, so one byte is taken off for each '='.
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::ranges::count(text, '=')));
  return out;
}

// Empty pieces are kept, so "a..b" gives three. At the last piece end is npos and substr clips the
// length to the rest.
std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(at, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Whole seconds, the unit of the token's exp claim; fractions are dropped.
std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Adds the steps of an upload to the running services: authorize, confirm, complete and poll go
// through the control API, while pieces, counter and heldRequests look at the sandbox from outside
// through its steering endpoints.
class FileService : public test::ThreeServices {
 protected:
  // The upload's pieces as the control endpoint counts them.
  json::Value pieces(std::string_view uploadId) {
    // An answer that does not parse, like an unknown upload, ends in an empty array, so callers
    // get absent counters and no crash.
    auto list = json::parse(steer("GET", "/_sandbox/files/uploads"));
    for (const auto& u : list ? list->items() : std::vector<json::Value>{}) {
      if (test::at(u, {"uploadId"}) != uploadId) continue;
      for (const auto& m : u.members()) {
        if (m.name == "pieces") return m.value;
      }
    }
    return json::Value::array();
  }

  // piece counts from 0: part 1 of a multipart upload is piece 0, and a single upload has its
  // bytes in piece 0. A missing piece reads "<absent>", which no expected count matches.
  std::string counter(std::string_view uploadId, std::size_t piece, std::string_view name) {
    const json::Value list = pieces(uploadId);
    return piece < list.items().size() ? test::at(list.items()[piece], {name}) : "<absent>";
  }

  // Returns the target as JSON text, the form put takes. No Idempotency-Key is sent, as this step
  // needs none. A failure is reported here but does not stop the test.
  std::string authorize(std::string_view uploadId, int n, std::string_view bytes) {
    const std::string body =
        R"({"checksum_sha256":")" + checksumOf(bytes) + R"(","size":)" + std::to_string(bytes.size()) + "}";
    auto r =
        qiv("POST", "/v1/uploads/" + std::string(uploadId) + "/parts/" + std::to_string(n) + "/authorize", {},
            body);
    EXPECT_EQ(r.status, 200) << r.body;
    return part(r.body, "upload_target");
  }

  // The default key depends only on the part number, so a second call for the same part repeats
  // the step under one key. A test that confirms parts of another upload passes its own keys. The
  // body is built through json::Value because an etag contains quotes that must be escaped.
  platform::Response confirm(std::string_view uploadId, int n, std::string_view bytes, std::string etag,
                             std::string key = "") {
    json::Value v = json::Value::object();
    v.add("checksum_sha256", json::Value::string(checksumOf(bytes)))
        .add("etag", json::Value::string(std::move(etag)))
        .add("size", json::Value::number(std::to_string(bytes.size())));
    if (key.empty()) key = "resume-0123456789-part-" + std::to_string(n);
    return qiv("POST", "/v1/uploads/" + std::string(uploadId) + "/parts/" + std::to_string(n) + "/confirm",
               {{"Idempotency-Key", key}}, json::write(v));
  }

  // The body is sent as given, so a test can pass {}, a full list or a wrong one.
  platform::Response complete(std::string_view uploadId, std::string body, std::string key) {
    return qiv("POST", "/v1/uploads/" + std::string(uploadId) + "/complete",
               {{"Idempotency-Key", std::move(key)}}, std::move(body));
  }

  // Not a neutral read: with deferred completion, polls carry the operation forward, so their
  // number matters to a test.
  platform::Response poll(std::string_view operationId) {
    return qiv("GET", "/v1/operations/" + std::string(operationId));
  }

  // Empty when the answer has no ETag, so a test that relies on it should first check the status.
  static std::string etag(const platform::Response& r) {
    return std::string(platform::findHeader(r.headers, "ETag").value_or(""));
  }

  // Waits until the sandbox holds this many requests.
  bool heldRequests(const std::string& count) {
    // Polls because the request being waited for runs on another thread. The sleeps of 500 rounds
    // add up to 5 seconds before it gives up. The count is compared as text, the form in which
    // member returns numbers.
    for (int i = 0; i < 500; ++i) {
      if (member(steer("GET", "/_sandbox/holds"), {"requests"}) == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Follows the token from the request kelto makes to the claims inside it, then tries what the
// endpoint refuses and checks which service saw which credential.
TEST_F(FileService, TokensNameTheFileServiceAndTheUser) {
  const platform::Headers kelto = {{"Authorization", "Bearer " + userToken_},
                                   {"Accept", "application/json"},
                                   {"Cache-Control", "no-store"}};
  auto r = send("POST", url(corvane_, kTokenPath), kelto);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, {"tokenType"}), "Bearer");
  EXPECT_EQ(member(r.body, {"expiresIn"}), "900");
  EXPECT_EQ(member(r.body, {"baseUrl"}), origin_);
  auto expires = platform::parseRFC3339(member(r.body, {"expiresAt"}));
  ASSERT_TRUE(expires);
  // The test's time is floored to milliseconds, the precision at which expiresAt equals it; 900 s
  // is the lifetime given in expiresIn.
  EXPECT_EQ(*expires, std::chrono::floor<std::chrono::milliseconds>(now()) + 900s);

  // Three segments; the claims name the application, a user owner and the user, and expire with the answer.
  auto segments = split(member(r.body, {"accessToken"}), '.');
  // Must stop the test on failure, because segments 1 and 2 are read next.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_FALSE(segments[2].empty());
  EXPECT_EQ(segments[1].find('='), std::string::npos);
  const std::string claims = base64UrlDecode(segments[1]);
  EXPECT_EQ(member(claims, {"app_id"}), "kelto-sandbox");
  EXPECT_EQ(member(claims, {"owner_type"}), "user");
  EXPECT_EQ(member(claims, {"sub"}), "sandbox-user-1");
  // The token's own expiry and the answer's expiresAt must be the same moment, down to the second.
  EXPECT_EQ(member(claims, {"exp"}), std::to_string(unixSeconds(*expires)));

  // The answer's lifetime and origin can be set, so kelto's refusals can be tried.
  steer("POST", "/_sandbox/files", R"({"tokenSeconds":31,"tokenBaseUrl":"https://127.0.0.1:1"})");
  auto set = send("POST", url(corvane_, kTokenPath), kelto);
  EXPECT_EQ(member(set.body, {"expiresIn"}), "31");
  EXPECT_EQ(member(set.body, {"baseUrl"}), "https://127.0.0.1:1");

  // path is added to the end of the token path, so an empty one leaves the address as it is.
  struct Case {
    std::string what;
    platform::Headers headers;
    std::string path;
    std::string body;
    int status;
  };
  // Each case departs in one point from a request that would succeed, so its status can be put
  // down to that point. The second sends the file-service token in place of the user's, which is
  // the one sighting of a grant counted below.
  const std::vector<Case> cases = {
      {"no token", {{"Accept", "application/json"}, {"Cache-Control", "no-store"}}, "", "", 401},
      {"a file-service token",
       {{"Authorization", "Bearer " + member(r.body, {"accessToken"})},
        {"Accept", "application/json"},
        {"Cache-Control", "no-store"}},
       "",
       "",
       401},
      {"no Cache-Control",
       {{"Authorization", "Bearer " + userToken_}, {"Accept", "application/json"}},
       "",
       "",
       400},
      {"the protocol header", {kelto[0], kelto[1], kelto[2], {"X-Kelto-Protocol", "1"}}, "", "", 400},
      {"a query", kelto, "?x=1", "", 400},
      {"a body", kelto, "", "{}", 400},
  };
  // The case's name goes into the failure message, since all cases share one line of code.
  for (const auto& c : cases) {
    EXPECT_EQ(send("POST", url(corvane_, std::string(kTokenPath) + c.path), c.headers, c.body).status,
              c.status)
        << c.what;
  }
  // Only the user's token went to Corvane; the grant was seen there once, in the case that tried it.
  EXPECT_EQ(member(steer("GET", "/_sandbox/credentials"), {"corvane", "grants"}), "1");
  // This test sends nothing to the file service, so the count must be zero.
  EXPECT_EQ(member(steer("GET", "/_sandbox/credentials"), {"qiv", "userTokens"}), "0");
}

// Runs the checks on control requests through the create route, starting each time from a valid
// request and changing one thing.
TEST_F(FileService, ControlRequestsCarryTheGrantAndTheApplication) {
  const std::string bytes = pattern(100);
  struct Request {
    platform::Headers headers;
    std::string query = "?app_id=kelto-sandbox";
    std::string body;
  };
  // Builds a fresh valid request per call, so a change made for one case cannot reach the next.
  // All of them share one Idempotency-Key, which works because no case gets as far as creating an
  // upload.
  const auto good = [&] {
    Request r;
    r.headers = {{"Authorization", "Bearer " + grant()},
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-store"},
                 {"Content-Type", "application/json"},
                 {"If-None-Match", "*"},
                 {"Idempotency-Key", "control-checks-000001"}};
    r.body = uploadBody(bytes, "a/b.bin", "application/octet-stream");
    return r;
  };
  // Captures the name by value, as the returned function outlives this call. The name must match
  // in case too.
  const auto without = [](std::string name) {
    return [name](Request& r) { std::erase_if(r.headers, [&](const auto& h) { return h.first == name; }); };
  };
  // The old header is removed first, so the request carries the new value once; simply adding it
  // would send the header twice.
  const auto with = [](std::string name, std::string value) {
    return [name, value](Request& r) {
      std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
      r.headers.emplace_back(name, value);
    };
  };
  // Refers to the test's bytes without copying them; they live until the end of the test.
  const auto body = [&](std::string key, std::string type = "application/octet-stream") {
    return [&bytes, key, type](Request& r) { r.body = uploadBody(bytes, key, type); };
  };
  struct Case {
    std::string what;
    std::function<void(Request&)> change;
    int status;
  };
  // The short key has 15 characters, one below the minimum. The flipped multipart flag is still a
  // valid boolean, so it passes the checks on the body's form, and its 400 comes from Uploads.
  const std::vector<Case> cases = {
      {"no token", without("Authorization"), 401},
      {"the user's own token", with("Authorization", "Bearer " + userToken_), 401},
      {"no app_id", [](Request& r) { r.query = ""; }, 400},
      {"another application", [](Request& r) { r.query = "?app_id=other"; }, 403},
      {"another parameter", [](Request& r) { r.query += "&x=1"; }, 400},
      {"the protocol header", with("X-Kelto-Protocol", "1"), 400},
      {"no If-None-Match", without("If-None-Match"), 400},
      {"a short key", with("Idempotency-Key", "fifteen-chars-x"), 400},
      {"no Cache-Control", without("Cache-Control"), 400},
      {"a key with a ..", body("a/../b"), 400},
      {"a key with a tab", body("a\tb"), 400},
      {"no media type", body("a/b.bin", ""), 400},
      {"another member", [](Request& r) { r.body.insert(1, R"("extra":1,)"); }, 400},
      {"the multipart flag of another size",
       [](Request& r) { r.body.replace(r.body.find("false"), 5, "true"); }, 400},
      {"a file too large for the service",
       [](Request& r) {
         // 1099511627777 is 2^40 + 1. It is a positive integer and so passes the checks on the
         // body's form; the 413 comes from Uploads.
         const std::string size = R"("expected_size":100)";
         r.body.replace(r.body.find(size), size.size(), R"("expected_size":1099511627777)");
       },
       413},
  };
  for (const auto& c : cases) {
    Request r = good();
    c.change(r);
    auto answer = send("POST", origin_ + "/v1/namespaces/sandbox/uploads" + r.query, r.headers, r.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
  }
  // The capital S is the only thing wrong here: a namespace starts with a lower-case letter.
  EXPECT_EQ(send("POST", origin_ + "/v1/namespaces/Sandbox/uploads?app_id=kelto-sandbox", good().headers,
                 good().body)
                .status,
            400);
  // The refused user token was seen at the file service, where it does not belong.
  EXPECT_EQ(member(steer("GET", "/_sandbox/credentials"), {"qiv", "userTokens"}), "1");
  // A refused create must leave nothing behind, not even an entry without bytes.
  EXPECT_EQ(steer("GET", "/_sandbox/files/uploads"), "[]");
}

// Takes one upload through create, PUT and complete, and repeats or misplaces each step on the way
// to see that it takes effect once.
TEST_F(FileService, ASingleUploadGoesToDiskAndCompletesOnce) {
  const std::string bytes = pattern(300000, 1);
  const std::string key = "single-0123456789abcdef";
  auto created = create(key, uploadBody(bytes, "clips/one.mp4", "video/mp4"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = member(created.body, {"upload_id"});
  EXPECT_TRUE(id.starts_with("upl_"));
  EXPECT_EQ(member(created.body, {"mode"}), "single");
  EXPECT_EQ(member(created.body, {"state"}), "staging");
  EXPECT_EQ(member(created.body, {"max_parts"}), "10000");
  const std::string target = part(created.body, "upload_target");
  EXPECT_TRUE(member(target, {"url"}).starts_with(origin_ + "/bytes/"));
  EXPECT_EQ(member(target, {"method"}), "PUT");
  EXPECT_EQ(member(target, {"headers", "Content-Type"}), "video/mp4");

  // The same request under the same key is the same upload with a fresh target; another request is refused.
  auto again = create(key, uploadBody(bytes, "clips/one.mp4", "video/mp4"));
  // The status tells the two apart: 201 for a new upload, 200 for one found again under its key.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(member(again.body, {"upload_id"}), id);
  EXPECT_NE(member(again.body, {"upload_target", "url"}), member(target, {"url"}));
  // Only the object key differs, but that changes the body's hash and with it the fingerprint
  // stored for this key.
  EXPECT_EQ(create(key, uploadBody(bytes, "clips/two.mp4", "video/mp4")).status, 409);

  // Completion before the bytes is refused.
  EXPECT_EQ(complete(id, "{}", key + "-complete").status, 409);
  // Written with this-> because the variable being declared is also called put and hides the
  // method in its own initializer.
  auto put = this->put(target, bytes);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_FALSE(etag(put).empty());
  // Having all the bytes does not finish an upload; it stays in staging until complete is called.
  EXPECT_EQ(member(qiv("GET", "/v1/uploads/" + id).body, {"upload", "state"}), "staging");
  // An empty list is refused for its form, before Uploads sees it. The same key completes the
  // upload just below, so neither this refusal nor the 409 above used it up.
  EXPECT_EQ(complete(id, R"({"parts":[]})", key + "-complete").status, 400);

  auto done = complete(id, "{}", key + "-complete");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string object = part(done.body, "object");
  EXPECT_EQ(member(object, {"namespace"}), "sandbox");
  EXPECT_EQ(member(object, {"key"}), "clips/one.mp4");
  EXPECT_EQ(member(object, {"size"}), "300000");
  EXPECT_EQ(member(object, {"content_type"}), "video/mp4");
  EXPECT_EQ(member(object, {"checksum_sha256"}), checksumOf(bytes));
  EXPECT_EQ(member(object, {"app_id"}), "kelto-sandbox");
  EXPECT_EQ(member(object, {"owner_type"}), "user");
  EXPECT_EQ(member(object, {"owner_id"}), "sandbox-user-1");
  EXPECT_TRUE(member(object, {"version_id"}).starts_with("ver_"));

  // A repeated completion answers the first; the upload now offers no target, and an old one takes nothing.
  EXPECT_EQ(part(complete(id, "{}", key + "-complete").body, "object"), object);
  EXPECT_EQ(complete(id, "{}", key + "-complete-2").status, 409);
  auto finished = create(key, uploadBody(bytes, "clips/one.mp4", "video/mp4"));
  EXPECT_EQ(member(finished.body, {"state"}), "completed");
  EXPECT_EQ(part(finished.body, "upload_target"), "");
  EXPECT_EQ(this->put(target, bytes).status, 409);
  // Two PUTs reached the target: the first was received and the second came after completion,
  // hence 2, 1 and 1.
  EXPECT_EQ(counter(id, 0, "puts"), "2");
  EXPECT_EQ(counter(id, 0, "received"), "1");
  EXPECT_EQ(counter(id, 0, "afterCommit"), "1");

  // The stored object is the bytes, on disk.
  auto objects = json::parse(steer("GET", "/_sandbox/files/objects"));
  ASSERT_TRUE(objects && objects->items().size() == 1);
  // Counts on the file list being the last member of an object's entry. A single upload is stored
  // as one file, so the first item is all of it. The empty path makes test::at return the text of
  // the value itself.
  const std::string file = test::at(objects->items()[0].members().back().value.items()[0], {});
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  // A control target reads a stored version without a ticket, for measuring downloads.
  const std::string reader =
      steer("POST", "/_sandbox/files/targets", R"({"versionId":")" + member(object, {"version_id"}) + "\"}");
  EXPECT_EQ(member(reader, {"method"}), "GET");
  // Sent without any headers: the signature in the URL is all a byte target asks for.
  EXPECT_EQ(send("GET", member(reader, {"url"})).body, bytes);
  EXPECT_EQ(send("POST", url(api_, "/_sandbox/files/targets"), {}, R"({"versionId":"ver_none"})").status,
            404);
}

// Uploads three parts out of order, with repeats and wrong bytes in between, and then tries
// completions that must fail before the one that succeeds.
TEST_F(FileService, PartsAreConfirmedOnceAndTheWholeIsChecked) {
  steer("POST", "/_sandbox/files", R"({"partSize":3145728})");
  // 8391680 bytes. With parts of 3145728 that makes two full parts and a last one of 2100224.
  const std::string bytes = pattern(8388608 + 3072, 2);
  const std::array<std::string, 3> parts = {bytes.substr(0, 3145728), bytes.substr(3145728, 3145728),
                                            bytes.substr(6291456)};
  const std::string key = "multi-0123456789abcdef";
  auto created = create(key, uploadBody(bytes, "clips/big.bin", "application/octet-stream"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = member(created.body, {"upload_id"});
  EXPECT_EQ(member(created.body, {"mode"}), "multipart");
  EXPECT_EQ(member(created.body, {"part_size"}), "3145728");
  EXPECT_EQ(part(created.body, "upload_target"), "");

  // Part 1, confirmed once: a repeat answers the same, another body under its key and a new
  // authorization are refused, and its old target takes no more bytes.
  const std::string target1 = authorize(id, 1, parts[0]);
  auto put1 = put(target1, parts[0]);
  ASSERT_EQ(put1.status, 200) << put1.body;
  ASSERT_EQ(confirm(id, 1, parts[0], etag(put1)).status, 200);
  EXPECT_EQ(confirm(id, 1, parts[0], etag(put1)).status, 200);
  // The same default key with another etag is another body, so this is a conflict over the key and
  // not a mismatch of the etag.
  EXPECT_EQ(confirm(id, 1, parts[0], "\"other\"").status, 409);
  EXPECT_EQ(qiv("POST", "/v1/uploads/" + id + "/parts/1/authorize", {},
                R"({"checksum_sha256":")" + checksumOf(parts[0]) + R"(","size":3145728})")
                .status,
            409);
  // The signature is still good; the upload refuses because the part has been confirmed.
  EXPECT_EQ(put(target1, parts[0]).status, 409);

  // Part 3 before part 2, so the whole is checked from the disk.
  auto put3 = put(authorize(id, 3, parts[2]), parts[2]);
  ASSERT_EQ(confirm(id, 3, parts[2], etag(put3)).status, 200);

  // Part 2: bytes that do not match their authorization are refused and nothing is kept of them.
  const std::string target2 = authorize(id, 2, parts[1]);
  std::string wrong = parts[1];
  // Flips one bit and keeps the length, so only the checksum can reveal it.
  wrong[17] = static_cast<char>(wrong[17] ^ 1);
  EXPECT_EQ(put(target2, wrong).status, 400);
  EXPECT_EQ(confirm(id, 2, parts[1], "\"none\"").status, 409);
  auto put2 = put(target2, parts[1]);
  ASSERT_EQ(put2.status, 200);
  // All three confirmations of part 2 use the same default key. The 409 and this 412 do not use it
  // up, or the right one below would fail.
  EXPECT_EQ(confirm(id, 2, parts[1], "\"other\"").status, 412);
  ASSERT_EQ(confirm(id, 2, parts[1], etag(put2)).status, 200);

  auto status = qiv("GET", "/v1/uploads/" + id);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(member(status.body, {"upload", "expected_size"}), std::to_string(bytes.size()));
  EXPECT_EQ(member(status.body, {"upload", "checksum_sha256"}), checksumOf(bytes));
  auto listed = json::parse(part(status.body, "parts"));
  ASSERT_TRUE(listed && listed->items().size() == 3);
  // Part 2 was confirmed last but is listed second: the order is by number and not by time of
  // confirmation.
  EXPECT_EQ(test::at(listed->items()[1], {"etag"}), etag(put2));

  // Builds a completion from the entries the service itself listed, in any order or choice. The
  // numbers count from 1, hence n - 1 for the index.
  const auto partsBody = [&](std::vector<int> order) {
    json::Value list = json::Value::array();
    for (int n : order)
      list.push(json::parse(json::write(listed->items()[static_cast<std::size_t>(n - 1)])).value());
    json::Value v = json::Value::object();
    v.add("parts", std::move(list));
    return json::write(v);
  };
  // A wrong order, a missing part and no list at all are each refused, and the key stays free for
  // the correct list. {} is a valid body in itself; it is refused because this upload has parts.
  EXPECT_EQ(complete(id, partsBody({1, 3, 2}), key + "-complete").status, 400);
  EXPECT_EQ(complete(id, partsBody({1, 2}), key + "-complete").status, 400);
  EXPECT_EQ(complete(id, "{}", key + "-complete").status, 400);
  auto done = complete(id, partsBody({1, 2, 3}), key + "-complete");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(member(done.body, {"object", "checksum_sha256"}), checksumOf(bytes));
  EXPECT_EQ(member(done.body, {"object", "size"}), std::to_string(bytes.size()));

  // Each part's bytes arrived once whole (part 2 once more, refused), and part 1 once after its confirmation.
  const std::vector<std::array<std::string, 4>> counts = {
      {"2", "1", "1", "2"}, {"2", "1", "0", "1"}, {"1", "1", "0", "1"}};
  // The columns are puts, received, afterCommit and confirmations. Part 1 had one PUT before its
  // confirmation and one after, and two confirmations that succeeded, as the conflicting third is
  // not counted. Part 2 had the altered bytes and then the right ones. Part 3 went through once.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counter(id, i, "puts"), counts[i][0]) << "part " << i + 1;
    EXPECT_EQ(counter(id, i, "received"), counts[i][1]) << "part " << i + 1;
    EXPECT_EQ(counter(id, i, "afterCommit"), counts[i][2]) << "part " << i + 1;
    EXPECT_EQ(counter(id, i, "confirmations"), counts[i][3]) << "part " << i + 1;
  }

  // Parts that each match their own checksums but not the file's are not completed.
  const std::string mixed = "mixed-0123456789abcdef";
  auto other =
      create(mixed, uploadBody(bytes, "clips/mixed.bin", "application/octet-stream", checksumOf("x")));
  const std::string otherId = member(other.body, {"upload_id"});
  for (int n = 1; n <= 3; ++n) {
    const std::string& p = parts[static_cast<std::size_t>(n - 1)];
    auto sent = put(authorize(otherId, n, p), p);
    // Passes its own keys, because the default ones were already used for the parts of the first
    // upload.
    ASSERT_EQ(confirm(otherId, n, p, etag(sent), mixed + "-part-" + std::to_string(n)).status, 200);
  }
  // The list is the one from the first upload, whose parts hold the same bytes. The declared
  // checksum is that of "x", which these bytes cannot have.
  EXPECT_EQ(complete(otherId, partsBody({1, 2, 3}), mixed + "-complete").status, 412);

  // A file that would need more parts than a client may send gets larger parts.
  steer("POST", "/_sandbox/files", R"({"partSize":1})");
  auto many =
      create("many-0123456789abcdef", uploadBody(bytes, "clips/many.bin", "application/octet-stream"));
  // Rounds up: 8391680 / 10000 is 839.168, so a part has 840 bytes and 9991 parts are enough. With
  // 839 bytes it would take 10002, more than the 10000 allowed.
  EXPECT_EQ(member(many.body, {"part_size"}), std::to_string((bytes.size() + 9999) / 10000));
}

// Goes through the ways a completion can end other than at once: deferred for some polls, held
// until a release, and failed.
TEST_F(FileService, CompletionCanBeDeferredOrHeld) {
  // Creates an upload and sends its bytes but does not complete it; each test step does that
  // itself. The object key is made from the upload's key, so the uploads do not collide.
  const auto upload = [&](std::string key, unsigned seed) {
    const std::string bytes = pattern(5000, seed);
    auto created = create(key, uploadBody(bytes, "clips/" + key, "audio/wav"));
    EXPECT_EQ(put(part(created.body, "upload_target"), bytes).status, 200);
    return member(created.body, {"upload_id"});
  };

  // With operationPolls at 1, one poll still answers queued and the next finds the operation
  // finished.
  steer("POST", "/_sandbox/files", R"({"completion":"deferred","operationPolls":1})");
  const std::string id = upload("deferred-0123456789", 1);
  auto accepted = complete(id, "{}", "deferred-0123456789-complete");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string op = member(accepted.body, {"operation", "operation_id"});
  // Reading the upload's status in between does not count as a poll, or the next line would
  // already see success.
  EXPECT_EQ(member(qiv("GET", "/v1/uploads/" + id).body, {"upload", "state"}), "committing");
  EXPECT_EQ(member(poll(op).body, {"state"}), "queued");
  auto succeeded = poll(op);
  EXPECT_EQ(member(succeeded.body, {"operation_id"}), op);
  EXPECT_EQ(member(succeeded.body, {"state"}), "succeeded");
  EXPECT_EQ(member(succeeded.body, {"result", "object", "key"}), "clips/deferred-0123456789");
  EXPECT_EQ(member(qiv("GET", "/v1/uploads/" + id).body, {"upload", "state"}), "completed");
  // Repeating the completion after it has succeeded still names the first operation and starts no
  // second one.
  EXPECT_EQ(member(complete(id, "{}", "deferred-0123456789-complete").body, {"operation", "operation_id"}),
            op);

  // An operation held by a fault runs until released; one the fault fails, fails.
  steer("POST", "/_sandbox/files", R"({"completion":"immediate"})");
  steer("POST", "/_sandbox/faults",
        R"({"server":"qiv","route":"POST /v1/uploads/*/complete","operation":"running"})");
  const std::string held = upload("held-0123456789abc", 2);
  const std::string heldOp =
      member(complete(held, "{}", "held-0123456789abc-complete").body, {"operation", "operation_id"});
  // Polling three times shows that a held operation, unlike the deferred one above, does not move
  // on by being polled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(member(poll(heldOp).body, {"state"}), "running");
  EXPECT_EQ(member(steer("GET", "/_sandbox/holds"), {"operations"}), "1");
  // The release ends the hold, and the poll after it finds the result without another completion
  // request.
  steer("POST", "/_sandbox/release");
  EXPECT_EQ(member(steer("GET", "/_sandbox/holds"), {"operations"}), "0");
  EXPECT_EQ(member(poll(heldOp).body, {"state"}), "succeeded");

  steer("POST", "/_sandbox/faults",
        R"({"server":"qiv","route":"POST /v1/uploads/*/complete","operation":"failed"})");
  const std::string failed = upload("failed-0123456789a", 3);
  const std::string failedOp =
      member(complete(failed, "{}", "failed-0123456789a-complete").body, {"operation", "operation_id"});
  // The first poll already says failed, and the second shows that a failed operation carries no
  // result.
  EXPECT_EQ(member(poll(failedOp).body, {"state"}), "failed");
  EXPECT_EQ(member(poll(failedOp).body, {"result"}), "<absent>");
  EXPECT_EQ(member(qiv("GET", "/v1/uploads/" + failed).body, {"upload", "state"}), "failed");
  EXPECT_EQ(poll("op_unknown").status, 404);
  // The next completion is the usual one again.
  EXPECT_EQ(complete(upload("after-0123456789ab", 4), "{}", "after-0123456789ab-complete").status, 200);
}

// Holds two PUTs halfway: one whose client goes away, which must leave nothing, and one whose
// client waits and is answered after the release.
TEST_F(FileService, AStalledPutHoldsHalfItsBytesUntilReleased) {
  // 1 MiB is exactly one write piece, so at the half nothing would be on disk yet if the server
  // did not flush before it waits.
  const std::string bytes = pattern(1 << 20, 5);
  auto created =
      create("stall-0123456789abcd", uploadBody(bytes, "clips/stall.bin", "application/octet-stream"));
  const std::string id = member(created.body, {"upload_id"});
  const std::string target = part(created.body, "upload_target");
  // A count of 2 covers both PUTs of this test, the one cut off and the one that waits.
  steer("POST", "/_sandbox/faults", R"({"server":"qiv","route":"PUT /bytes/*","stall":true,"count":2})");

  // A client that is cut off while held, as a killed kelto would be, with part of its bytes still to
  // send: nothing of them is kept.
  const std::string url = member(target, {"url"});
  // A client of its own, because its connection is going to be broken; the fixture's client must
  // stay usable.
  httplib::SSLClient doomed("127.0.0.1", qiv_.port());
  doomed.set_ca_cert_path((dir_.path() / "ca.pem").c_str());
  // Shared between this thread and the sending one, hence atomic.
  std::atomic<bool> cutOff = false;
  // 629145 bytes: past the half at 524288, so the hold is reached, and short of the whole, so the
  // client still owes bytes when it is cut off.
  const std::size_t sent = bytes.size() * 3 / 5;
  std::jthread cut([&] {
    doomed.Put(
        url.substr(origin_.size()), bytes.size(),
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < sent)
            return sink.write(bytes.data() + offset, std::min<std::size_t>(65536, sent - offset));
          while (!cutOff) std::this_thread::sleep_for(5ms);
          return false;
        },
        "application/octet-stream");
  });
  ASSERT_TRUE(heldRequests("1"));
  EXPECT_EQ(member(steer("GET", "/_sandbox/holds"), {"active"}), "1") << "a held request is being worked on";
  // Measures the temp file while the PUT is held. At least half must be there because the server
  // flushes first, and less than the whole because the client has not sent it.
  std::size_t partial = 0;
  for (const auto& entry : std::filesystem::directory_iterator(files() / id)) partial = entry.file_size();
  EXPECT_GE(partial, bytes.size() / 2);
  EXPECT_LT(partial, bytes.size());
  cutOff = true;
  // Joined before the release, so the client has already given up when the server goes on reading.
  cut.join();
  steer("POST", "/_sandbox/release");
  // A fresh iterator equals the default one, the end, exactly when the directory has no entries.
  const auto empty = [&] {
    return std::filesystem::directory_iterator(files() / id) == std::filesystem::directory_iterator();
  };
  // The server notices the broken connection on its own thread, so the temp file may disappear a
  // little later.
  for (int i = 0; i < 500 && !empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(empty());
  EXPECT_EQ(counter(id, 0, "received"), "0");
  // active falls only when the handler has returned, which can be after the file is gone, so this
  // waits separately.
  for (int i = 0; i < 500 && member(steer("GET", "/_sandbox/holds"), {"active"}) != "0"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(member(steer("GET", "/_sandbox/holds"), {"active"}), "0") << "nothing left in the works";

  // A client that waits gets its answer once the hold is released.
  platform::Response answer;
  // This PUT blocks its client until the release, so it gets one of its own and leaves the
  // fixture's client free for steering.
  auto beside = newClient();
  std::jthread waiting([&] { answer = put(target, bytes, {}, beside.get()); });
  ASSERT_TRUE(heldRequests("1"));
  // A held transfer does not count as received, although half of its bytes are on disk.
  EXPECT_EQ(counter(id, 0, "received"), "0");
  EXPECT_EQ(member(steer("POST", "/_sandbox/release"), {"released"}), "1");
  // The join has to come before answer is read, since the other thread writes it.
  waiting.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(counter(id, 0, "received"), "1");
}

// Sends PUTs with one thing wrong each, then a good one, and reads back from the log what every
// transfer carried.
TEST_F(FileService, ByteTargetsRefuseCredentialsAndLogWhatTheyReceive) {
  const std::string bytes = pattern(4096, 6);
  auto created = create("headers-0123456789ab", uploadBody(bytes, "clips/h.bin", "image/png"));
  const std::string target = part(created.body, "upload_target");
  const std::string url = member(target, {"url"});
  struct Case {
    std::string what;
    std::string target;
    platform::Headers extra;
    std::string body;
    int status;
  };
  // Changes the type in the target's JSON and not in its URL, so put sends a header that differs
  // from what the target was made for.
  std::string otherType = target;
  otherType.replace(otherType.find("image/png"), 9, "image/gif");
  std::string badSignature = target;
  // "signature=" has 10 characters, so this replaces the first character of the signature and
  // keeps its length.
  badSignature.replace(badSignature.find("signature=") + 10, 1, "~");
  const std::vector<Case> cases = {
      {"a bearer token", target, {{"Authorization", "Bearer secret-value"}}, bytes, 400},
      {"a cookie", target, {{"Cookie", "session=secret-value"}}, bytes, 400},
      {"another media type", otherType, {}, bytes, 400},
      {"fewer bytes than the target's", target, {}, bytes.substr(1), 400},
      {"a wrong signature", badSignature, {}, bytes, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(put(c.target, c.body, c.extra).status, c.status) << c.what;
  // Without the query there is no signature at all, and the answer is the same 403 as for a wrong
  // one.
  EXPECT_EQ(send("PUT", url.substr(0, url.find('?')), {{"Content-Type", "image/png"}}, bytes).status, 403);
  // The same target still works, so none of the refusals above used it up.
  ASSERT_EQ(put(target, bytes).status, 200);

  // The log names every header each transfer carried, never a credential's value.
  const std::string log = steer("GET", "/_sandbox/files/transfers");
  EXPECT_NE(log.find(R"(["Authorization","[not kept]"])"), std::string::npos);
  EXPECT_NE(log.find(R"(["Cookie","[not kept]"])"), std::string::npos);
  // Searches the whole log, so the value would be found in any field and not only among the
  // headers.
  EXPECT_EQ(log.find("secret-value"), std::string::npos);
  auto entries = json::parse(log);
  ASSERT_TRUE(entries && !entries->items().empty());
  // Entries are in order of arrival, so the last one is the PUT that succeeded.
  const json::Value& last = entries->items().back();
  EXPECT_EQ(test::at(last, {"status"}), "200");
  EXPECT_EQ(test::at(last, {"bytes"}), "4096");
  std::vector<std::string> names;
  for (const auto& m : last.members()) {
    if (m.name != "headers") continue;
    // Each header is logged as a pair of name and value; only the names are collected here.
    for (const auto& h : m.value.items()) names.push_back(h.items()[0].text());
  }
  EXPECT_NE(std::ranges::find(names, "Content-Type"), names.end());
  EXPECT_NE(std::ranges::find(names, "Content-Length"), names.end());
  // This transfer went through kelto's own HTTP layer with no extra headers, so one of these names
  // would mean that the layer added it by itself.
  for (std::string_view banned : {"Authorization", "Cookie", "Connection", "Transfer-Encoding", "Expect"}) {
    EXPECT_EQ(std::ranges::find(names, banned), names.end()) << banned;
  }

  // A scratch target takes its bytes and keeps none, for measuring what an upload costs at least.
  const std::string scratch = steer("POST", "/_sandbox/files/targets", R"({"size":4096})");
  EXPECT_EQ(put(scratch, bytes).status, 200);
  // A scratch target still holds the client to its size: one byte less is refused.
  EXPECT_EQ(put(scratch, bytes.substr(1)).status, 400);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(files())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".scratch")) << entry.path();
  }

  // Targets and tokens expire on the sandbox's clock.
  auto fresh = create("headers-0123456789ab", uploadBody(bytes, "clips/h.bin", "image/png"));
  // The token is fetched before the clock moves; one fetched afterwards could be live again.
  const std::string grantNow = grant();
  move(2h);
  EXPECT_EQ(put(part(fresh.body, "upload_target"), bytes).status, 403);
  // The upload "x" does not exist, but the token is checked first, so the answer is 401.
  EXPECT_EQ(send("GET", origin_ + "/v1/uploads/x?app_id=kelto-sandbox",
                 {{"Authorization", "Bearer " + grantNow},
                  {"Accept", "application/json"},
                  {"Cache-Control", "no-store"}})
                .status,
            401);
}

// Aborts an upload that already has its bytes and checks that its files, its target and its key
// are finished with, then tries uploads that may not be aborted or read.
TEST_F(FileService, AbortEndsAnUploadAndItsTargets) {
  const std::string bytes = pattern(2000, 7);
  const std::string key = "abort-0123456789abcd";
  auto created = create(key, uploadBody(bytes, "clips/gone.bin", "application/octet-stream"));
  const std::string id = member(created.body, {"upload_id"});
  ASSERT_EQ(put(part(created.body, "upload_target"), bytes).status, 200);
  EXPECT_EQ(qiv("DELETE", "/v1/uploads/" + id).status, 400);  // no key
  auto aborted = qiv("DELETE", "/v1/uploads/" + id, {{"Idempotency-Key", key + "-abort"}});
  ASSERT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(member(aborted.body, {"upload", "state"}), "aborted");
  // The upload's whole directory goes, not just the file in it.
  EXPECT_FALSE(std::filesystem::exists(files() / id));
  // A repeat under the first key gets the first answer again, while another key meets an upload
  // that has already ended.
  EXPECT_EQ(qiv("DELETE", "/v1/uploads/" + id, {{"Idempotency-Key", key + "-abort"}}).status, 200);
  EXPECT_EQ(qiv("DELETE", "/v1/uploads/" + id, {{"Idempotency-Key", key + "-abort-2"}}).status, 409);
  EXPECT_EQ(put(part(created.body, "upload_target"), bytes).status, 409);
  EXPECT_EQ(complete(id, "{}", key + "-complete").status, 409);
  // The key stays tied to the aborted upload: the same create request returns that one and starts
  // no new upload.
  EXPECT_EQ(
      member(create(key, uploadBody(bytes, "clips/gone.bin", "application/octet-stream")).body, {"state"}),
      "aborted");

  // A finished upload is not aborted; another user's upload is not found.
  storeObject("clips/kept.bin", bytes);
  auto uploads = json::parse(steer("GET", "/_sandbox/files/uploads"));
  // Takes the last entry as the upload storeObject has just made, which counts on the list being
  // in order of creation.
  const std::string kept = test::at(uploads->items().back(), {"uploadId"});
  EXPECT_EQ(qiv("DELETE", "/v1/uploads/" + kept, {{"Idempotency-Key", "kept-0123456789ab-abort"}}).status,
            409);
  EXPECT_EQ(qiv("GET", "/v1/uploads/upl_nobody").status, 404);
}

// Calls the rule directly, so no services are started.
TEST(ObjectKeys, FollowTheKeyRule) {
  // Dots count only when they make up a whole segment, so "a..b/c" is allowed. Characters outside
  // ASCII are too, as long as they are valid UTF-8.
  for (std::string_view good : {"a", "素材/文件名", "a/b.c", "a..b/c"})
    EXPECT_TRUE(validObjectKey(good)) << good;
  // The last three are not UTF-8: FF cannot begin a character, C0 AF is an overlong form of "/",
  // and ED A0 80 is a surrogate.
  for (std::string_view bad :
       {"", "/a", "a/", "a//b", "./a", "a/..", "a\\b", "a\tb", "a\x7f", "\xff", "\xc0\xaf", "\xed\xa0\x80"}) {
    EXPECT_FALSE(validObjectKey(bad)) << bad;
  }
  // The longest key allowed and one byte more.
  EXPECT_TRUE(validObjectKey(std::string(768, 'k')));
  EXPECT_FALSE(validObjectKey(std::string(769, 'k')));
}

}  // namespace
}  // namespace kelto::sandbox

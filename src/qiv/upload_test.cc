#include "qiv/upload.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/binding.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "qiv/failure.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kelto::qiv {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

const auth::Identity kUser{"app-test", {}, "global-1", "identity-1", "desktop", "family-1"};

std::string digestOf(std::string_view bytes) {
  const auto d = platform::sha256(bytes);
  return platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// An in-memory file service that keeps the promises the uploader relies on: a create repeated under
// its key returns the same upload with a fresh target, a confirmed part is never applied twice, and
// the finished object describes what was sent. It counts every request and every byte PUT.
class FakeService final : public UploadTransport {
 public:
  struct Upload {
    std::string id, ns, key, checksum, contentType, state = "staging";
    std::int64_t size = 0;
    bool multipart = false;
    std::map<std::int64_t, Part> parts;
    std::string singleBytes;
  };

  auth::Identity identity = kUser;
  std::int64_t partSize = 4194304;
  bool defer = false;                        // complete answers 202
  std::string operationState = "succeeded";  // what polls report
  std::string operationIdSeen = "op-1";      // what polls name
  int expiredTargets = 0;                    // PUTs answered 403 before accepting
  std::function<std::optional<ControlOutcome>(const std::string&, const std::string&)> fault;
  std::function<void()> midPut;         // runs halfway through the bytes of every PUT
  std::map<std::string, Upload> byKey;  // idempotency key -> upload
  std::vector<std::string> requests;    // "METHOD path"
  std::map<std::string, int> puts;      // target -> PUT count
  Object stored;

  ControlOutcome ControlWithHeaders(const platform::Context&, std::string_view method, std::string_view path,
                                    const HeaderMap& headers, const json::Value* body,
                                    const Decoder& decode) override {
    const std::string m(method), p(path);
    requests.push_back(m + " " + p);
    if (fault) {
      if (auto f = fault(m, p)) return *f;
    }
    const auto answer = [&](int status, const json::Value& v) {
      if (decode && !decode(v)) return ControlOutcome{status, errCode(Code::InvalidResponse), 0s, false};
      return ControlOutcome{status, std::nullopt, 0s, false};
    };
    const json::Value empty = json::Value::object();
    json::Fields in(body != nullptr ? *body : empty, json::Mode::Lenient);
    if (m == "POST" && p.ends_with("/uploads")) {
      const std::string key = headers.at("Idempotency-Key");
      Upload& u = byKey[key];
      if (u.id.empty()) {
        u.id = "up-" + key.substr(0, 8);
        u.ns = p.substr(15, p.size() - 15 - 8);
        u.key = in.text("key");
        u.checksum = in.text("checksum_sha256");
        u.contentType = in.text("content_type");
        u.size = in.integer("expected_size");
        u.multipart = in.flag("multipart");
      }
      json::Value v = json::Value::object();
      v.add("upload_id", json::Value::string(u.id))
          .add("mode", json::Value::string(u.multipart ? "multipart" : "single"))
          .add("state", json::Value::string(u.state))
          .add("part_size", json::Value::number(std::to_string(partSize)))
          .add("max_parts", json::Value::number("10000"))
          .add("upload_target", target("https://bytes.test/" + u.id));
      return answer(201, v);
    }
    Upload* u = find(p);
    if (u == nullptr) return ControlOutcome{404, errCode(Code::NotFound), 0s, false};
    if (m == "GET" && p == "/v1/uploads/" + u->id) {
      json::Value up = json::Value::object();
      up.add("upload_id", json::Value::string(u->id))
          .add("expected_size", json::Value::number(std::to_string(u->size)))
          .add("namespace", json::Value::string(u->ns))
          .add("key", json::Value::string(u->key))
          .add("checksum_sha256", json::Value::string(u->checksum))
          .add("state", json::Value::string(u->state));
      json::Value parts = json::Value::array();
      for (const auto& [n, part] : u->parts) parts.push(partValue(part));
      json::Value v = json::Value::object();
      v.add("upload", std::move(up)).add("parts", std::move(parts));
      return answer(200, v);
    }
    if (p.ends_with("/authorize")) {
      json::Value v = json::Value::object();
      v.add("upload_target", target("https://bytes.test/" + u->id + "/" + partNumber(p)));
      return answer(200, v);
    }
    if (p.ends_with("/confirm")) {
      const std::int64_t n = std::stoll(partNumber(p));
      // The bytes that went up are the ones the part's checksum names.
      EXPECT_EQ(in.text("etag"), "\"" + in.text("checksum_sha256").substr(0, 8) + "\"") << "part " << n;
      u->parts.emplace(n, Part{n, in.integer("size"), in.text("checksum_sha256"), in.text("etag")});
      return answer(200, json::Value::object());
    }
    if (p.ends_with("/complete")) {
      u->state = "completed";
      stored = Object{u->ns,          u->key, "v-1",      u->size, u->checksum,
                      u->contentType, "e",    "app-test", "user",  "global-1"};
      json::Value v = json::Value::object();
      if (defer) {
        json::Value op = json::Value::object();
        op.add("operation_id", json::Value::string("op-1"));
        v.add("operation", std::move(op));
        return answer(202, v);
      }
      v.add("object", objectValue(stored));
      return answer(200, v);
    }
    if (m == "DELETE") {
      u->state = "aborted";
      return answer(204, json::Value::object());
    }
    return ControlOutcome{400, errCode(Code::RequestRejected), 0s, false};
  }

  Result<platform::Response> Transfer(const platform::Context&, std::string_view url, std::string_view method,
                                      const HeaderMap& headers, std::optional<TransferBody> body,
                                      const TransferOptions&) override {
    EXPECT_EQ(method, "PUT");
    EXPECT_EQ(headers.count("Authorization"), 0u);
    ++puts[std::string(url)];
    if (expiredTargets > 0) {
      --expiredTargets;
      return std::unexpected(errCode(Code::TargetExpired));
    }
    std::string bytes;
    std::vector<char> buf(65536);
    for (bool halfway = false;;) {
      if (!halfway && midPut && bytes.size() * 2 >= body->size) {
        halfway = true;
        midPut();
      }
      const auto got = body->source(buf.data(), buf.size());
      if (!got) return std::unexpected(errCode(Code::Unavailable));
      if (*got == 0) break;
      bytes.append(buf.data(), *got);
    }
    EXPECT_EQ(std::to_string(bytes.size()), headers.at("Content-Length"));
    platform::Response r;
    r.status = 200;
    r.headers = {{"ETag", "\"" + digestOf(bytes).substr(0, 8) + "\""}};
    return r;
  }

  Result<auth::Identity> Identity(const platform::Context&) override { return identity; }

  int count(std::string_view prefix) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const std::string& r) { return r.starts_with(prefix); }));
  }

 private:
  static json::Value target(const std::string& url) {
    json::Value h = json::Value::object();
    h.add("Content-Type", json::Value::string("application/octet-stream"));
    json::Value t = json::Value::object();
    t.add("url", json::Value::string(url))
        .add("method", json::Value::string("PUT"))
        .add("headers", std::move(h));
    return t;
  }
  static std::string partNumber(const std::string& p) {
    const auto at = p.find("/parts/") + 7;
    return p.substr(at, p.find('/', at) - at);
  }
  Upload* find(const std::string& p) {
    for (auto& [k, u] : byKey) {
      if (p.starts_with("/v1/uploads/" + u.id)) return &u;
      if (p.starts_with("/v1/operations/")) return &u;
    }
    return nullptr;
  }
};

// Polls answer from the service's settings; kept out of FakeService's control() for readability.
class Service final : public UploadTransport {
 public:
  FakeService inner;
  ControlOutcome ControlWithHeaders(const platform::Context& ctx, std::string_view method,
                                    std::string_view path, const HeaderMap& headers, const json::Value* body,
                                    const Decoder& decode) override {
    if (std::string_view(path).starts_with("/v1/operations/")) {
      inner.requests.push_back("GET " + std::string(path));
      json::Value v = json::Value::object();
      v.add("operation_id", json::Value::string(inner.operationIdSeen))
          .add("state", json::Value::string(inner.operationState));
      json::Value result = json::Value::object();
      result.add("object", objectValue(inner.stored));
      v.add("result", std::move(result));
      if (!decode(v)) return ControlOutcome{200, errCode(Code::InvalidResponse), 0s, false};
      return ControlOutcome{200, std::nullopt, 0s, false};
    }
    return inner.ControlWithHeaders(ctx, method, path, headers, body, decode);
  }
  Result<platform::Response> Transfer(const platform::Context& ctx, std::string_view url,
                                      std::string_view method, const HeaderMap& headers,
                                      std::optional<TransferBody> body, const TransferOptions& o) override {
    return inner.Transfer(ctx, url, method, headers, body, o);
  }
  Result<auth::Identity> Identity(const platform::Context& ctx) override { return inner.Identity(ctx); }
};

using test::Capture;

class UploadTest : public ::testing::Test {
 protected:
  std::string source(std::string_view name, std::size_t size, char fill = 'a') {
    std::string bytes(size, fill);
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>('A' + (i / 4096) % 26);
    return tmp.file(name, bytes);
  }
  std::string recordText(const std::string& id) const {
    std::ifstream in(records + "/" + id + ".json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeRecord(const std::string& id, const std::string& text) const {
    std::ofstream(records + "/" + id + ".json", std::ios::binary | std::ios::trunc) << text;
  }

  TempDir tmp;
  std::string records = tmp / "records";
  Service service;
  Capture lines;
  test::FakeClock clock;
  std::vector<std::chrono::milliseconds>& waits = clock.waits;
  Progress progress{lines, clock.clock()};
  Uploader uploader{service, records, &progress, clock.clock()};
  platform::Context ctx;
  FakeService& qiv = service.inner;
};

TEST_F(UploadTest, SingleUploadFinishesAndResumesWithoutRequests) {
  const std::string file = source("clip.png", 100);
  auto done = uploader.Upload(ctx, file, "ns", "素材/clip.png");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(lines.text, "上传恢复编号：" + done->resumeId + "\n");
  EXPECT_EQ(done->object.size, 100);
  EXPECT_EQ(done->object.content_type, "image/png");
  EXPECT_EQ(qiv.puts.size(), 1u);
  EXPECT_EQ(qiv.count("POST /v1/namespaces/ns/uploads"), 1);
  const auto stored = decodeRecord(recordText(done->resumeId));
  ASSERT_TRUE(stored && stored->object);
  EXPECT_EQ(*stored->object, done->object);

  std::filesystem::remove(file);
  qiv.requests.clear();
  auto again = uploader.Resume(ctx, done->resumeId);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->object, done->object);
  EXPECT_TRUE(qiv.requests.empty());
}

TEST_F(UploadTest, EightMebibytesIsOnePieceAndOneByteMoreGoesInParts) {
  auto single = uploader.Upload(ctx, source("a.bin", 8388608), "ns", "a.bin");
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_EQ(qiv.count("POST /v1/uploads/"), 1) << "complete only";
  qiv.requests.clear();
  qiv.puts.clear();
  auto parts = uploader.Upload(ctx, source("b.bin", 8388609), "ns", "b.bin");
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(qiv.puts.size(), 3u);
  for (const auto& [url, n] : qiv.puts) EXPECT_EQ(n, 1) << url;
  const auto stored = decodeRecord(recordText(parts->resumeId));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->parts->size(), 3u);
  EXPECT_EQ((*stored->parts)[2].size, 1);
  EXPECT_EQ(stored->partSize, 4194304);
}

TEST_F(UploadTest, InterruptedPartsAreNotSentTwice) {
  int confirms = 0;
  qiv.fault = [&](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    if (path.ends_with("/confirm") && ++confirms == 2)
      return ControlOutcome{409, errCode(Code::Conflict), 0s, false};
    return std::nullopt;
  };
  auto first = uploader.Upload(ctx, source("c.bin", 3 * 4194304), "ns", "c.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "QIV_CONFLICT");
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  auto saved = decodeRecord(recordText(id));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parts->size(), 1u) << "only the confirmed part is listed";

  qiv.fault = nullptr;
  auto resumed = uploader.Resume(ctx, id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  const std::string up = "https://bytes.test/" + saved->uploadId;
  EXPECT_EQ(qiv.puts[up + "/1"], 1);
  EXPECT_EQ(qiv.puts[up + "/2"], 2) << "sent, not confirmed, sent again";
  EXPECT_EQ(qiv.puts[up + "/3"], 1);
}

TEST_F(UploadTest, AFileRewrittenWhilePartsGoUpIsNeverCompleted) {
  const std::string file = source("w.bin", 3 * 4194304);
  int puts = 0;
  qiv.midPut = [&] {
    if (++puts != 2) return;
    // Same size, other bytes, a later modification time.
    const auto at = std::filesystem::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(3 * 4194304, 'z');
    std::filesystem::last_write_time(file, at + 1s);
  };
  auto done = uploader.Upload(ctx, file, "ns", "w.bin");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "UPLOAD_SOURCE_CHANGED");
  EXPECT_EQ(qiv.count("POST /v1/uploads/up-"), 6) << "each part authorized and confirmed, no completion";
  EXPECT_FALSE(qiv.requests.back().ends_with("/complete")) << qiv.requests.back();
}

TEST_F(UploadTest, AnExpiredTargetIsRenewedOnce) {
  qiv.expiredTargets = 1;
  auto once = uploader.Upload(ctx, source("d.bin", 10), "ns", "d.bin");
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(qiv.count("POST /v1/namespaces/"), 2);
  qiv.expiredTargets = 2;
  auto twice = uploader.Upload(ctx, source("e.bin", 10), "ns", "e.bin");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "QIV_TARGET_EXPIRED");
}

TEST_F(UploadTest, DeferredCompletionIsPolled) {
  qiv.defer = true;
  auto done = uploader.Upload(ctx, source("f.bin", 10), "ns", "f.bin");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(qiv.count("GET /v1/operations/op-1"), 1);

  qiv.operationState = "running";
  waits.clear();
  auto pending = uploader.Upload(ctx, source("g.bin", 10), "ns", "g.bin");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, "UPLOAD_PENDING");
  EXPECT_TRUE(pending.error().retryable);
  EXPECT_EQ(waits.size(), 120u);
  const std::string id = lines.text.substr(lines.text.rfind("：") + 3, 32);
  EXPECT_EQ(decodeRecord(recordText(id))->operationId, "op-1") << "a later resume polls again";

  qiv.operationState = "succeeded";
  qiv.operationIdSeen = "op-2";
  auto other = uploader.Resume(ctx, id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "UPLOAD_RECORD_INVALID");
}

TEST_F(UploadTest, ControlRetriesWaitLongerWhenTheServiceAsks) {
  int throttled = 0;
  qiv.fault = [&](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    if (path.ends_with("/uploads") && throttled++ < 2) {
      return ControlOutcome{429, errCode(Code::RateLimited), throttled == 1 ? 0s : 3s, true};
    }
    return std::nullopt;
  };
  auto done = uploader.Upload(ctx, source("h.bin", 10), "ns", "h.bin");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 250ms);
  EXPECT_EQ(waits[1], 3000ms);
}

TEST_F(UploadTest, ResumeRefusesAChangedSourceBeforeSendingIt) {
  qiv.fault = [](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    if (path.ends_with("/complete")) return ControlOutcome{0, errCode(Code::Unavailable), 0s, false};
    return std::nullopt;
  };
  const std::string file = source("i.bin", 1000);
  auto first = uploader.Upload(ctx, file, "ns", "i.bin");
  ASSERT_FALSE(first);
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  const auto time = std::filesystem::last_write_time(file);
  struct Case {
    std::string label;
    std::function<void()> edit;
  } cases[] = {
      {"other size", [&] { std::ofstream(file, std::ios::app) << "x"; }},
      {"other time", [&] { std::filesystem::last_write_time(file, time + 1s); }},
      {"same size and time, other bytes",
       [&] {
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "Z";
         std::filesystem::last_write_time(file, time);
       }},
      {"gone", [&] { std::filesystem::remove(file); }},
  };
  for (const auto& c : cases) {
    source("i.bin", 1000);
    std::filesystem::last_write_time(file, time);
    c.edit();
    qiv.puts.clear();
    auto got = uploader.Resume(ctx, id);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "UPLOAD_SOURCE_CHANGED") << c.label;
    EXPECT_TRUE(qiv.puts.empty()) << c.label;
  }
}

TEST_F(UploadTest, ResumeAndAbortRefuseAnotherAccount) {
  qiv.defer = true;
  qiv.operationState = "failed";
  auto first = uploader.Upload(ctx, source("j.bin", 10), "ns", "j.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "UPLOAD_FAILED");
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  qiv.identity.globalUserId = "global-2";
  auto resumed = uploader.Resume(ctx, id);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(resumed.error().message, "恢复记录与当前应用或用户不一致");
  EXPECT_EQ(uploader.Abort(ctx, id).error().code, "AUTH_ACCOUNT_MISMATCH");
}

TEST_F(UploadTest, RecordsThatCannotBeResumed) {
  auto done = uploader.Upload(ctx, source("k.bin", 10), "ns", "k.bin");
  ASSERT_TRUE(done);
  const std::string id = done->resumeId;
  UploadRecord base = *decodeRecord(recordText(id));
  base.object.reset();
  base.operationId.clear();
  struct Case {
    std::string label;
    std::function<void(UploadRecord&)> edit;
    bool abortRefused;
  } cases[] = {
      {"version 2", [](UploadRecord& r) { r.version = 2; }, false},
      {"another identifier", [](UploadRecord& r) { r.resumeId = std::string(32, 'f'); }, true},
      {"bad key", [](UploadRecord& r) { r.key = "a//b"; }, false},
      {"10001 parts", [](UploadRecord& r) { r.parts->resize(10001); }, false},
  };
  for (const auto& c : cases) {
    UploadRecord r = base;
    c.edit(r);
    writeRecord(id, encodeRecord(r));
    auto got = uploader.Resume(ctx, id);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "UPLOAD_RECORD_INVALID") << c.label;
    const Status aborted = uploader.Abort(ctx, id);
    EXPECT_EQ(!aborted && aborted.error().code == "UPLOAD_RECORD_INVALID", c.abortRefused) << c.label;
  }
  // A record without its part list is refused by resume only.
  writeRecord(id, R"({"version":1,"resumeId":")" + id + R"(","size":10,"namespace":"ns","key":"k"})");
  EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_RECORD_INVALID");
  for (const std::string& text : {std::string("{"), std::string("[]"), std::string(R"({"size":"10"})")}) {
    writeRecord(id, text);
    EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_RECORD_INVALID") << text;
    EXPECT_EQ(uploader.Abort(ctx, id).error().code, "UPLOAD_RECORD_INVALID") << text;
  }
}

TEST_F(UploadTest, AbortEndsTheRecord) {
  auto done = uploader.Upload(ctx, source("l.bin", 10), "ns", "l.bin");
  ASSERT_TRUE(done);
  EXPECT_EQ(uploader.Abort(ctx, done->resumeId).error().code, "UPLOAD_RECORD_INVALID") << "finished";
  EXPECT_TRUE(std::filesystem::exists(records + "/" + done->resumeId + ".json"));

  // A record saved before any create reached the service: abort creates (finding it) and deletes.
  UploadRecord r = *decodeRecord(recordText(done->resumeId));
  r.resumeId = std::string(32, 'a');
  r.uploadId.clear();
  r.partSize = 0;
  r.object.reset();
  ASSERT_TRUE(uploader.save(r));
  qiv.requests.clear();
  ASSERT_TRUE(uploader.Abort(ctx, r.resumeId));
  ASSERT_EQ(qiv.requests.size(), 2u);
  EXPECT_TRUE(qiv.requests[0].starts_with("POST /v1/namespaces/ns/uploads"));
  EXPECT_TRUE(qiv.requests[1].starts_with("DELETE /v1/uploads/"));
  EXPECT_FALSE(std::filesystem::exists(records + "/" + r.resumeId + ".json"));
  EXPECT_EQ(uploader.Resume(ctx, r.resumeId).error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_TRUE(std::filesystem::exists(records + "/" + r.resumeId + ".lock")) << "lock files stay";
}

TEST_F(UploadTest, ServiceAnswersThatBreakTheRecord) {
  struct Case {
    std::string label;
    std::function<void(FakeService&)> edit;
    std::size_t size;
  } cases[] = {
      {"max_parts below the parts needed", [](FakeService& s) { s.partSize = 1; }, 8388609},
  };
  for (const auto& c : cases) {
    c.edit(qiv);
    auto got = uploader.Upload(ctx, source("m.bin", c.size), "ns", "m.bin");
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "UPLOAD_RECORD_INVALID") << c.label;
  }
}

TEST(ValidateObject, ComparesWhatTheRecordKnows) {
  UploadRecord r;
  r.namespace_ = "ns";
  r.key = "k";
  r.size = 10;
  r.contentType = "text/plain";
  r.checksum = "sum";
  r.appId = "app-test";
  r.globalUserId = "global-1";
  const Object good{"ns", "k", "v-1", 10, "sum", "text/plain", "e", "app-test", "user", "global-1"};
  const auto with = [&](auto edit) {
    Object o = good;
    edit(o);
    return o;
  };
  struct Case {
    std::string label;
    Object object;
    bool valid;
  } cases[] = {
      {"complete", good, true},
      {"without checksum, app and owner",
       with([](Object& o) { o.checksum_sha256 = o.app_id = o.owner_id = o.owner_type = ""; }), true},
      {"owner not a user", with([](Object& o) { o.owner_type = "service"; }), false},
      {"other owner", with([](Object& o) { o.owner_id = "global-2"; }), false},
      {"other size", with([](Object& o) { o.size = 11; }), false},
      {"other type", with([](Object& o) { o.content_type = "image/png"; }), false},
      {"other checksum", with([](Object& o) { o.checksum_sha256 = "x"; }), false},
      {"bad version id", with([](Object& o) { o.version_id = "v/1"; }), false},
      {"other etag", with([](Object& o) { o.etag = "x"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validateObject(r, c.object).has_value(), c.valid) << c.label;
}

TEST(Names, KeysNamespacesAndIdentifiers) {
  const std::vector<std::string> bad = {
      "a//b", "/a", "a/", "a/./b", "a/../b", "..", "a\\b", "a\tb", "", std::string(769, 'k'), "\xff"};
  for (const std::string& key : bad) {
    EXPECT_FALSE(validKey(key)) << key;
  }
  EXPECT_TRUE(validKey("素材/文件名"));
  EXPECT_TRUE(validKey(std::string(768, 'k')));
  EXPECT_TRUE(validNamespace("sandbox"));
  EXPECT_FALSE(validNamespace("Sandbox"));
  EXPECT_FALSE(validNamespace("1ns"));
  EXPECT_FALSE(validResumeId(std::string(31, 'a')));
  EXPECT_FALSE(validResumeId(std::string(31, 'a') + "A"));
  EXPECT_TRUE(validResumeId(std::string(32, 'a')));
}

TEST(RecordDir, OneDirectoryPerConfiguration) {
  const config::Public a{"https://api.example", "https://corvane.example", "app-a", "ns"};
  config::Public b = a;
  b.appId = "app-b";
  EXPECT_NE(recordDir("/c", a), recordDir("/c", b));
  EXPECT_TRUE(recordDir("/c", a).starts_with("/c/kelto/uploads/"));
  EXPECT_EQ(recordDir("/c", a).size(), std::string("/c/kelto/uploads/").size() + 32);
}

TEST_F(UploadTest, NewRecordShape) {
  qiv.fault = [](const std::string&, const std::string&) -> std::optional<ControlOutcome> {
    return ControlOutcome{400, errCode(Code::RequestRejected), 0s, false};
  };
  auto got = uploader.Upload(ctx, source("n.bin", 10), "ns", "n.bin");
  ASSERT_FALSE(got);
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  const std::string text = recordText(id);
  EXPECT_NE(text.find(R"("multipart":false,"parts":[]})"), std::string::npos) << text;
  for (const char* absent : {"uploadId", "partSize", "operationId", "object"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(TempDir::mode(records + "/" + id + ".json"), 0600);
  EXPECT_EQ(TempDir::mode(records), 0700);
  for (const auto& entry : std::filesystem::directory_iterator(records)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no temporary file is left";
  }
}

TEST_F(UploadTest, LocksRefuseBadIdentifiersAndWaitForTheHolder) {
  EXPECT_EQ(uploader.Resume(ctx, std::string(31, 'a')).error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_EQ(uploader.Abort(ctx, std::string(31, 'a') + "A").error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_FALSE(std::filesystem::exists(records)) << "nothing is created for a bad identifier";

  const std::string id(32, 'b');
  ASSERT_TRUE(platform::makePrivateDirs(records));
  auto holder = platform::LockFile::open(records + "/" + id + ".lock");
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->tryLock(), platform::LockAttempt::Acquired);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_LOCKED");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  holder->unlock();
  EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_RECORD_INVALID")
      << "no record, but the lock was taken";
}

}  // namespace
}  // namespace kelto::qiv

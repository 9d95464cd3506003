// The uploader's test fixture: an in-memory file service that keeps the service's promises, a scratch
// directory for sources and records, and an uploader over them. Shared by the uploader's tests of every
// system.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/binding.h"
#include "platform/crypto.h"
#include "qiv/failure.h"
#include "qiv/upload.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kelto::qiv {

// The application and the global user id come back as literals in the object that a completion
// builds below. The two places have to agree, because validateObject compares an object's
// application and owner with those of the record.
inline const auth::Identity kUser{"app-test", {}, "global-1", "identity-1", "desktop", "family-1"};

// Gives the same form as the uploader's own checksums, so the service can compare a digest of the
// bytes it received with the checksum the uploader claims for them. The cast is needed because the
// digest holds unsigned bytes and the encoder takes characters.
inline std::string digestOf(std::string_view bytes) {
  const auto d = platform::sha256(bytes);
  return platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// An in-memory file service that keeps the promises the uploader relies on: a create repeated under
// its key returns the same upload with a fresh target, a confirmed part is never applied twice, and
// the finished object describes what was sent. It counts every request and every byte PUT.
class FakeService final : public UploadTransport {
 public:
  // One upload as the service remembers it. An empty id marks an entry that no create has filled
  // in yet; state begins as staging and moves to completed or aborted.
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
  // Asked after the request is logged and before the service changes anything. A returned outcome
  // becomes the answer, so a faulted request is counted but leaves no trace in the uploads.
  // Operation polls are answered by Service and do not pass through here.
  std::function<std::optional<ControlOutcome>(const std::string&, const std::string&)> fault;
  std::function<void()> midPut;         // runs halfway through the bytes of every PUT
  std::map<std::string, Upload> byKey;  // idempotency key -> upload
  std::vector<std::string> requests;    // "METHOD path"
  std::map<std::string, int> puts;      // target -> PUT count
  // The object of the latest completion. It is kept outside the upload because a poll names an
  // operation, not an upload, and Service answers polls from here.
  Object stored;

  // Routes by method and by the end of the path. The create comes first because it is the one
  // request whose upload may not exist yet; the routes after it need an upload that find() can
  // name, and answer 404 without one.
  ControlOutcome ControlWithHeaders(const platform::Context&, std::string_view method, std::string_view path,
                                    const HeaderMap& headers, const json::Value* body,
                                    const Decoder& decode) override {
    const std::string m(method), p(path);
    requests.push_back(m + " " + p);
    if (fault) {
      if (auto f = fault(m, p)) return *f;
    }
    // Hands the answer's body to the caller's decoder and turns a refusal into InvalidResponse,
    // with the HTTP status kept. An empty decoder means that the caller does not read the body.
    const auto answer = [&](int status, const json::Value& v) {
      if (decode && !decode(v))
        return ControlOutcome{status, errCode(Code::InvalidResponse), std::chrono::seconds{0}, false};
      return ControlOutcome{status, std::nullopt, std::chrono::seconds{0}, false};
    };
    // Stands in for the body of requests that have none, so that the field reader can be built
    // before the route is known.
    const json::Value empty = json::Value::object();
    json::Fields in(body != nullptr ? *body : empty, json::Mode::Lenient);
    if (m == "POST" && p.ends_with("/uploads")) {
      const std::string key = headers.at("Idempotency-Key");
      // The lookup inserts a blank entry for a new key. A repeated create finds the filled entry,
      // skips the block below and gets the first upload back, whatever its body says this time.
      Upload& u = byKey[key];
      if (u.id.empty()) {
        // Built from the key's first eight characters, so that a test can work out the upload's
        // path from the resume identifier.
        u.id = "up-" + key.substr(0, 8);
        // Cuts the namespace out of the path: "/v1/namespaces/" is 15 characters and "/uploads" is
        // 8. For "/v1/namespaces/ns/uploads", 25 characters long, 25 - 15 - 8 leaves the 2 of
        // "ns".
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
    if (u == nullptr) return ControlOutcome{404, errCode(Code::NotFound), std::chrono::seconds{0}, false};
    // An exact match, since the upload's other routes begin with the same path. The answer lists
    // the confirmed parts in the order of their numbers, which is the order of the map.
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
    // The part number ends the target's URL, so puts counts the transfers of each part separately.
    if (p.ends_with("/authorize")) {
      json::Value v = json::Value::object();
      v.add("upload_target", target("https://bytes.test/" + u->id + "/" + partNumber(p)));
      return answer(200, v);
    }
    if (p.ends_with("/confirm")) {
      const std::int64_t n = std::stoll(partNumber(p));
      // The bytes that went up are the ones the part's checksum names.
      EXPECT_EQ(in.text("etag"), "\"" + in.text("checksum_sha256").substr(0, 8) + "\"") << "part " << n;
      // emplace leaves an existing entry alone, so confirming a part again keeps what the first
      // confirmation stored.
      u->parts.emplace(n, Part{n, in.integer("size"), in.text("checksum_sha256"), in.text("etag")});
      return answer(200, json::Value::object());
    }
    // The object is stored before the choice between an immediate and a deferred answer, because a
    // deferred one is fetched later by a poll. Its size and checksum are the ones declared at the
    // create.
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
    // The entry stays in byKey, so a later create under the same key still finds this upload, now
    // in state aborted.
    if (m == "DELETE") {
      u->state = "aborted";
      return answer(204, json::Value::object());
    }
    return ControlOutcome{400, errCode(Code::RequestRejected), std::chrono::seconds{0}, false};
  }

  Result<platform::Response> Transfer(const platform::Context&, std::string_view url, std::string_view method,
                                      const HeaderMap& headers, std::optional<TransferBody> body,
                                      const TransferOptions&) override {
    EXPECT_EQ(method, "PUT");
    EXPECT_EQ(headers.count("Authorization"), 0u);
    // Counted before the expiry check, so a PUT that is refused for its target counts as well.
    ++puts[std::string(url)];
    if (expiredTargets > 0) {
      --expiredTargets;
      return std::unexpected(errCode(Code::TargetExpired));
    }
    std::string bytes;
    std::vector<char> buf(65536);
    for (bool halfway = false;;) {
      // Tested before each read. With a 4194304-byte part and full 65536-byte reads, the hook runs
      // after 32 reads, at 2097152 bytes. A 10-byte body is read whole first, and the hook then
      // runs before the read that reports the end.
      if (!halfway && midPut && bytes.size() * 2 >= body->size) {
        halfway = true;
        midPut();
      }
      const auto got = body->source(buf.data(), buf.size());
      if (!got) return std::unexpected(errCode(Code::Unavailable));
      if (*got == 0) break;
      bytes.append(buf.data(), *got);
    }
    // The length announced in the headers must be the length that the body delivers.
    EXPECT_EQ(std::to_string(bytes.size()), headers.at("Content-Length"));
    platform::Response r;
    r.status = 200;
    // The entity tag depends on the bytes received, so the confirm route can tell whether they are
    // the ones that the part's checksum describes.
    r.headers = {{"ETag", "\"" + digestOf(bytes).substr(0, 8) + "\""}};
    return r;
  }

  // Transfers in flight wait here and go up, in the order they were started, one per NextTransfer.
  Result<int> StartTransfer(const platform::Context&, std::string_view url, const HeaderMap& headers,
                            TransferBody body, const TransferOptions& options) override {
    requests.push_back("START " + std::string(url));
    // Nothing is read from the body yet; that happens in NextTransfer. Numbers start at 1 and are
    // not reused, so an answer can be matched to its part after others have ended.
    started.push_back({++serial, std::string(url), headers, std::move(body), options});
    inFlightPeak = std::max(inFlightPeak, started.size());
    return serial;
  }
  // Runs one whole transfer within the call and returns its number with the answer. An empty
  // result means that nothing is in flight.
  std::optional<std::pair<int, Result<platform::Response>>> NextTransfer(
      const platform::Context& ctx) override {
    if (started.empty()) return std::nullopt;
    const auto which = lastFirst ? started.end() - 1 : started.begin();
    // The entry is moved out before it is erased, since erasing invalidates the iterator. It has
    // left the queue by the time its bytes are read.
    Started s = std::move(*which);
    started.erase(which);
    return std::pair{s.n, Transfer(ctx, s.url, "PUT", s.headers, std::move(s.body), s.options)};
  }
  // Drops queued transfers without reading their bodies, so they do not show up in puts.
  void AbandonTransfers() override { started.clear(); }

  Result<auth::Identity> Identity(const platform::Context&) override { return identity; }

  std::size_t inFlightPeak = 0;  // the most transfers started and not yet ended
  bool lastFirst = false;        // transfers end latest-started first

  int count(std::string_view prefix) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const std::string& r) { return r.starts_with(prefix); }));
  }

 private:
  // Owns its URL and headers, because the URL arrives as a view that may end before the transfer
  // runs.
  struct Started {
    int n;
    std::string url;
    HeaderMap headers;
    TransferBody body;
    TransferOptions options;
  };
  std::vector<Started> started;
  int serial = 0;

  static json::Value target(const std::string& url) {
    json::Value h = json::Value::object();
    h.add("Content-Type", json::Value::string("application/octet-stream"));
    json::Value t = json::Value::object();
    t.add("url", json::Value::string(url))
        .add("method", json::Value::string("PUT"))
        .add("headers", std::move(h));
    return t;
  }
  // Needs a path that contains "/parts/", which is 7 characters long.
  // "/v1/uploads/up-x/parts/12/confirm" gives "12".
  static std::string partNumber(const std::string& p) {
    const auto at = p.find("/parts/") + 7;
    return p.substr(at, p.find('/', at) - at);
  }
  // Matches on the beginning of the path, so the routes below an upload find it too. The pointer
  // stays good while other uploads are added, as a map does not move its elements.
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
    // Polls are caught here and never reach the inner service, so the request is logged by hand to
    // keep count() complete.
    if (std::string_view(path).starts_with("/v1/operations/")) {
      inner.requests.push_back("GET " + std::string(path));
      json::Value v = json::Value::object();
      v.add("operation_id", json::Value::string(inner.operationIdSeen))
          .add("state", json::Value::string(inner.operationState));
      json::Value result = json::Value::object();
      // The object is sent whatever the state says, even for a running or failed operation. The
      // uploader therefore has to decide by the state and not by the presence of an object.
      result.add("object", objectValue(inner.stored));
      v.add("result", std::move(result));
      if (!decode(v))
        return ControlOutcome{200, errCode(Code::InvalidResponse), std::chrono::seconds{0}, false};
      return ControlOutcome{200, std::nullopt, std::chrono::seconds{0}, false};
    }
    return inner.ControlWithHeaders(ctx, method, path, headers, body, decode);
  }
  Result<platform::Response> Transfer(const platform::Context& ctx, std::string_view url,
                                      std::string_view method, const HeaderMap& headers,
                                      std::optional<TransferBody> body, const TransferOptions& o) override {
    return inner.Transfer(ctx, url, method, headers, body, o);
  }
  Result<int> StartTransfer(const platform::Context& ctx, std::string_view url, const HeaderMap& headers,
                            TransferBody body, const TransferOptions& o) override {
    return inner.StartTransfer(ctx, url, headers, std::move(body), o);
  }
  std::optional<std::pair<int, Result<platform::Response>>> NextTransfer(
      const platform::Context& ctx) override {
    return inner.NextTransfer(ctx);
  }
  void AbandonTransfers() override { inner.AbandonTransfers(); }
  Result<auth::Identity> Identity(const platform::Context& ctx) override { return inner.Identity(ctx); }
};

class UploadTest : public ::testing::Test {
 protected:
  // Puts a changing letter at the start of every 4096 bytes, so that full parts differ from one
  // another. With 4 MiB parts, the first begins with 'A', the second with 'K' (1024 % 26 is 10)
  // and the third with 'U', and bytes sent for the wrong part fail the check at its confirmation.
  // Calling it again with the same name restores the content.
  std::string source(std::string_view name, std::size_t size, char fill = 'a') {
    std::string bytes(size, fill);
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>('A' + (i / 4096) % 26);
    return tmp.file(name, bytes);
  }
  // Gives an empty string when the record does not exist.
  std::string recordText(const std::string& id) const {
    std::ifstream in(records + "/" + id + ".json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Writes around RecordStore, so a test can plant text that the store would not produce. The
  // directory must already exist, which it does after a first upload.
  void writeRecord(const std::string& id, const std::string& text) const {
    std::ofstream(records + "/" + id + ".json", std::ios::binary | std::ios::trunc) << text;
  }

  // The order of these members matters: they are built from top to bottom, and the uploader at the
  // end takes the service, the record directory, the progress line and the clock. The record
  // directory is only named here, not created.
  test::TempDir tmp;
  std::string records = tmp / "records";
  Service service;
  test::Capture lines;
  test::FakeClock clock;
  // The pauses the uploader asked for, in order. Tests clear it to look at a single call.
  std::vector<std::chrono::milliseconds>& waits = clock.waits;
  Progress progress{lines, clock.clock()};
  Uploader uploader{service, records, &progress, clock.clock()};
  platform::Context ctx;
  FakeService& qiv = service.inner;
};

}  // namespace kelto::qiv

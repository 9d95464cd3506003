// Helpers shared by the sandbox's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "digest.h"
#include "json/document.h"
#include "json/writer.h"
#include "platform/http.h"
#include "service.h"
#include "services.h"
#include "state.h"
#include "testing/fake_session.h"
#include "tls.h"
#include "voices/client.h"

namespace kelto::sandbox::test {

// A proof and its SHA-256 challenge in URL-safe Base64, a published pair that checks the digest
// independently of the sandbox's own code.
inline constexpr std::string_view kProof = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-sandbox-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The text of a member (a number's literal, "true"/"false" for a flag) along a path of names;
// "<absent>" when there is none.
inline std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view name : path) {
    const json::Value* next = nullptr;
    for (const auto& m : cur->members()) {
      if (m.name == name) next = &m.value;
    }
    if (next == nullptr) return "<absent>";
    cur = next;
  }
  if (cur->isBool()) return cur->asBool() ? "true" : "false";
  return cur->text();
}

// The same, in a JSON text; "<not json>" when it is none.
inline std::string member(std::string_view body, std::initializer_list<std::string_view> path) {
  auto doc = json::parse(body);
  return doc ? at(*doc, path) : "<not json>";
}

// Opens, approves and acknowledges a sign-in the way kelto's login does; the live access token, or ""
// when the records refuse.
inline std::string signIn(State& state) {
  return state.withAccounts([](Accounts& a) {
    const std::string opened =
        a.create("0b7e4a1c-3d2f-4e5a-9b6c-7d8e9f0a1b2c", kChallenge, "https://x/device").body;
    const std::string txn = member(opened, {"transactionId"});
    const std::string code = member(opened, {"deviceCode"});
    if (!a.decide(std::nullopt, true)) return std::string();
    const std::string delivered = a.poll(txn, {kProof, code}).body;
    a.acknowledge(txn, {kProof, code}, member(delivered, {"deliveryId"}));
    return member(delivered, {"session", "accessToken"});
  });
}

// Serves each service on a free loopback port, each from a thread of its own kept in `threads`.
inline std::expected<void, std::string> serve(std::initializer_list<Service*> services,
                                              const TlsMaterial& tls, std::vector<std::jthread>& threads) {
  for (Service* s : services) {
    auto port = s->bind(tls, 0);
    if (!port) return std::unexpected(port.error());
  }
  runAll(std::span(services.begin(), services.size()), threads);
  return {};
}

// Stops the services serve() started.
inline void stopServing(std::initializer_list<Service*> services) {
  stopAll(std::span(services.begin(), services.size()));
}

// The three services on their own ports over real TLS, a signed-in user, a clock the test moves, and
// kelto's own HTTP layer as the client, so requests go out exactly as kelto sends them.
// The services as the sandbox program wires them, over real TLS, on a clock the test moves (starting
// now); a fixture serves those it needs with start().
class Sandbox : public ::testing::Test {
 protected:
  // Serves these services, each on a free loopback port.
  void start(std::initializer_list<Service*> services) {
    auto tls = loadOrCreateTls(dir_.path());
    ASSERT_TRUE(tls) << tls.error();
    tls_ = std::move(*tls);
    served_.assign(services);
    const auto served = serve(services, tls_, threads_);
    ASSERT_TRUE(served) << served.error();
  }

  void TearDown() override {
    state_.stop();
    stopAll(served_);
  }

  Time now() const { return Time(Time::duration(ticks_.load())); }
  void move(Time::duration d) { ticks_ += d.count(); }

  TempDir dir_;
  TlsMaterial tls_;
  Catalogue catalogue_ = *Catalogue::builtIn();
  std::atomic<Time::rep> ticks_ = Time::clock::now().time_since_epoch().count();
  State state_{AuthSettings{}, [this] { return now(); }};
  Services services_{catalogue_, state_};
  Service& api_ = services_.api;
  Service& corvane_ = services_.corvane;
  Service& qiv_ = services_.qiv;
  std::vector<Service*> served_;
  std::vector<std::jthread> threads_;
};

// The three services, a signed-in user, and kelto's own HTTP layer as the client, so requests go out
// exactly as kelto sends them.
class ThreeServices : public Sandbox {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(files());
    state_.setFileDirectory(files());
    ASSERT_NO_FATAL_FAILURE(start({&api_, &corvane_, &qiv_}));
    origin_ = "https://127.0.0.1:" + std::to_string(qiv_.port());
    state_.setQivOrigin(origin_);
    userToken_ = signIn(state_);
    ASSERT_FALSE(userToken_.empty());
    http_ = newClient();
  }

  void TearDown() override {
    // Idle keep-alive connections would hold the servers' workers until they time out.
    http_.reset();
    Sandbox::TearDown();
  }

  std::filesystem::path files() const { return dir_.path() / "qiv"; }
  std::string url(const Service& s, std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
  }

  // One request through kelto's HTTP layer; a status of 0 when no answer came.
  platform::Response send(std::string method, std::string target, platform::Headers headers = {},
                          std::string body = "") {
    platform::Request r;
    r.method = std::move(method);
    r.url = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.maxBody = 64u << 20;
    r.timeouts.total = std::chrono::seconds(60);
    auto answer = http_->send(ctx_, r);
    return answer ? *answer : platform::Response{};
  }

  // A control request on the API port; the answer's data as JSON text.
  std::string steer(std::string method, std::string_view path, std::string body = "") {
    platform::Headers headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = send(std::move(method), url(api_, path), std::move(headers), std::move(body));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto doc = json::parse(r.body);
    const json::Value* data = nullptr;
    if (doc) {
      for (const auto& m : doc->members()) {
        if (m.name == "data") data = &m.value;
      }
    }
    return data != nullptr ? json::write(*data) : std::string();
  }

  // A file-service token for the signed-in user, fetched as kelto does.
  std::string grant() {
    auto r = send("POST", url(corvane_, "/mobile/v1/me/files/token"),
                  {{"Authorization", "Bearer " + userToken_},
                   {"Accept", "application/json"},
                   {"Cache-Control", "no-store"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r.body, {"accessToken"});
  }

  // A control request to the file service with a fresh grant, the headers every one carries, and these.
  platform::Response qiv(std::string method, std::string_view path, platform::Headers extra = {},
                         std::string body = "") {
    platform::Headers headers = {{"Authorization", "Bearer " + grant()},
                                 {"Accept", "application/json"},
                                 {"Cache-Control", "no-store"}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send(std::move(method), origin_ + std::string(path) + "?app_id=kelto-sandbox", std::move(headers),
                std::move(body));
  }

  // The create request's body, members in the order kelto writes them.
  static std::string uploadBody(std::string_view bytes, std::string_view key, std::string_view type,
                                std::optional<std::string> checksum = std::nullopt) {
    json::Value v = json::Value::object();
    v.add("checksum_sha256", json::Value::string(checksum.value_or(checksumOf(bytes))))
        .add("content_type", json::Value::string(std::string(type)))
        .add("expected_size", json::Value::number(std::to_string(bytes.size())))
        .add("filename", json::Value::string("file.bin"))
        .add("key", json::Value::string(std::string(key)))
        .add("multipart", json::Value::boolean(bytes.size() > 8388608));
    return json::write(v);
  }

  platform::Response create(std::string_view idempotencyKey, std::string body) {
    return qiv("POST", "/v1/namespaces/sandbox/uploads",
               {{"If-None-Match", "*"}, {"Idempotency-Key", std::string(idempotencyKey)}}, std::move(body));
  }

  // Sends the bytes to a target answer ({"url","method","headers"}) the way kelto streams them; through
  // `client` when given (a request made beside another needs a client of its own).
  platform::Response put(const std::string& targetJson, std::string bytes, platform::Headers extra = {},
                         platform::HttpClient* client = nullptr) {
    platform::Request r;
    r.method = "PUT";
    r.url = member(targetJson, {"url"});
    auto doc = json::parse(targetJson);
    for (const auto& m : doc ? doc->members() : std::vector<json::Member>{}) {
      if (m.name != "headers") continue;
      for (const auto& h : m.value.members()) r.headers.emplace_back(h.name, h.value.text());
    }
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    auto shared = std::make_shared<std::string>(std::move(bytes));
    auto offset = std::make_shared<std::size_t>(0);
    r.source = [shared, offset](char* buf, std::size_t size) -> std::optional<std::size_t> {
      const std::size_t n = std::min(size, shared->size() - *offset);
      std::copy_n(shared->data() + *offset, n, buf);
      *offset += n;
      return n;
    };
    r.sourceSize = shared->size();
    r.timeouts.total = std::chrono::seconds(60);
    auto answer = (client != nullptr ? client : http_.get())->send(ctx_, r);
    return answer ? *answer : platform::Response{};
  }

  // Another client through kelto's HTTP layer, trusting the sandbox's CA.
  std::unique_ptr<platform::HttpClient> newClient() const {
    const std::string ca = (dir_.path() / "ca.pem").string();
    return std::make_unique<platform::HttpClient>(
        [ca](std::string_view name) { return name == "SSL_CERT_FILE" ? ca : std::string(); });
  }

  // The JSON text of a member of a JSON text.
  static std::string part(std::string_view body, std::string_view name) {
    auto doc = json::parse(body);
    if (!doc) return "";
    for (const auto& m : doc->members()) {
      if (m.name == name) return json::write(m.value);
    }
    return "";
  }

  // Uploads the bytes in one piece as kelto does; the completion's object as JSON text.
  std::string storeObject(std::string_view key, const std::string& bytes,
                          std::string_view type = "video/mp4") {
    const std::string idempotencyKey = "store-" + std::to_string(++stored_) + "-0123456789";
    auto created = create(idempotencyKey, uploadBody(bytes, key, type));
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(put(part(created.body, "upload_target"), bytes).status, 200);
    const std::string id = member(created.body, {"upload_id"});
    auto done = qiv("POST", "/v1/uploads/" + id + "/complete",
                    {{"Idempotency-Key", idempotencyKey + "-complete"}}, "{}");
    EXPECT_EQ(done.status, 200) << done.body;
    return part(done.body, "object");
  }

  std::string origin_;
  std::string userToken_;
  std::unique_ptr<platform::HttpClient> http_;
  platform::Context ctx_;
  int stored_ = 0;
};

// The media API alone, a signed-in user, and kelto's own clients on the test's clock, so that every
// answer meets the checks kelto applies.
class MediaApi : public Sandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start({&api_}));
    session_.identity = {std::string(kAppId),        {},
                         std::string(kGlobalUserId), std::string(kIdentityId),
                         std::string(kPlatform),     "family"};
    session_.token = signIn(state_);
    ASSERT_FALSE(session_.token.empty());
  }

  void TearDown() override {
    // Idle keep-alive connections would hold the server's workers until they time out.
    voices_.reset();
    Sandbox::TearDown();
  }

  // A kelto client of the sandbox's media API for the signed-in user; its waits move the clock.
  template <class Client>
  std::unique_ptr<Client> keltoClient() {
    const std::string ca = (dir_.path() / "ca.pem").string();
    auto client = std::make_unique<Client>(
        config::Public{"https://127.0.0.1:" + std::to_string(api_.port()), "https://127.0.0.1:1",
                       std::string(kAppId), "sandbox"},
        session_, [ca](std::string_view name) { return name == "SSL_CERT_FILE" ? ca : std::string(); });
    client->clock.now = [this] { return now(); };
    client->clock.wait = [this](const platform::Context&, Time t) {
      const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now());
      pauses_.push_back(d);
      move(d);
      return true;
    };
    return client;
  }

  std::unique_ptr<httplib::SSLClient> raw() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", api_.port());
    c->set_ca_cert_path((dir_.path() / "ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  httplib::Headers signedHeaders() const {
    return {{"Accept", "application/json"},
            {"X-Kelto-Protocol", "1"},
            {"Authorization", "Bearer " + session_.token}};
  }

  // A control request; the answer's body.
  std::string steer(const std::string& path, const std::string& body) {
    auto r = raw()->Post(path, body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  }

  // One of the user's assets, made by the sandbox as if uploaded and registered.
  contracts::InputAsset sampleAsset(const std::string& key = "samples/voice.wav",
                                    const std::string& type = "audio/wav") {
    auto r = raw()->Post("/_sandbox/assets", R"({"key":")" + key + R"(","contentType":")" + type + "\"}",
                         "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r) return {};
    return {member(r->body, {"data", "id"}), member(r->body, {"data", "versionId"})};
  }

  // A voice trained at generation 1 from a fresh sample through kelto's voice client; its id.
  std::string trainedVoice(const std::string& demoText = "你好，欢迎使用") {
    if (!voices_) voices_ = keltoClient<voices::Client>();
    const std::string n = std::to_string(++keys_);
    auto made = voices_->Create(
        ctx_, "voice-create-key-" + n,
        {sampleAsset("samples/voice-" + n + ".wav"), "seed-icl-2.0", {demoText, {}, {}, {}, {}}});
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    auto quote = voices_->TrainingQuote(ctx_, made->voice.id, {"1000", 1});
    EXPECT_TRUE(quote) << quote.error().text();
    if (!quote) return "";
    auto task = voices_->Train(ctx_, made->voice.id, "train", "voice-train-key-" + n, *quote);
    EXPECT_TRUE(task) << task.error().text();
    // Generated, then stored: the preview is delivered three steps after the start.
    move(std::chrono::seconds(3 * kDefaultStepSeconds));
    return made->voice.id;
  }

  kelto::test::FakeSession session_;  // the sandbox user, with a live access token
  std::unique_ptr<voices::Client> voices_;
  std::vector<std::chrono::milliseconds> pauses_;
  platform::Context ctx_;
  int keys_ = 0;
};

// Bytes of a recognisable pattern, different for each seed.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 4099) & 0xff);
  return s;
}

}  // namespace kelto::sandbox::test

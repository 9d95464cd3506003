// The asset registry over real TLS: registering stored objects, reading, listing and deleting assets,
// download tickets that lead to the bytes on the file service, and task outputs as assets.
#include "asset_records.h"

#include "asset_routes.h"
#include "platform/clock.h"
#include "test_support.h"

namespace kelto::sandbox {
namespace {

using namespace std::chrono_literals;
using test::member;
using test::pattern;

// Acts as a signed-in user of the media API. A test stores an object on the file service,
// reference() turns the completion it gets back into a register request, and download() goes the
// other way, from an asset id to the bytes.
class AssetRegistry : public test::ThreeServices {
 protected:
  platform::Response api(std::string method, std::string_view path, std::string body = "",
                         platform::Headers extra = {}) {
    platform::Headers headers = {
        {"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}, {"Authorization", "Bearer " + userToken_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    // The extra headers come after the standard ones, so they can add a header such as
    // Idempotency-Key but do not replace one that is already there.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send(std::move(method), url(api_, path), std::move(headers), std::move(body));
  }

  // The register request for a completion's object.
  static std::string reference(const std::string& object) {
    // The completion spells the member version_id, the register request versionId. Nothing else of
    // the completion is passed on, since the route refuses a body with any other member.
    json::Value v = json::Value::object();
    v.add("key", json::Value::string(member(object, {"key"})))
        .add("namespace", json::Value::string(member(object, {"namespace"})))
        .add("versionId", json::Value::string(member(object, {"version_id"})));
    return json::write(v);
  }

  // The asset's bytes, fetched through a ticket as kelto does.
  std::string download(std::string_view id) {
    // Two requests to two services: the ticket needs the user's token, while the URL in it is
    // fetched with no Authorization header at all.
    auto ticket = api("POST", "/v1/assets/" + std::string(id) + "/download-ticket");
    EXPECT_EQ(ticket.status, 200) << ticket.body;
    auto bytes = send("GET", member(ticket.body, {"data", "url"}));
    EXPECT_EQ(bytes.status, 200);
    return bytes.body;
  }
};

TEST_F(AssetRegistry, StoredObjectsAreRegisteredReadListedAndDeleted) {
  const std::string bytes = pattern(70000, 1);
  const std::string object = storeObject("clips/a.mp4", bytes);
  auto registered = api("POST", "/v1/assets", reference(object));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string asset = part(registered.body, "data");
  const std::string id = member(asset, {"id"});
  // 36 characters: the prefix of 4 and 32 more.
  EXPECT_TRUE(id.starts_with("ast_") && id.size() == 36);
  EXPECT_EQ(member(asset, {"contentType"}), "video/mp4");
  EXPECT_EQ(member(asset, {"key"}), "clips/a.mp4");
  EXPECT_EQ(member(asset, {"namespace"}), "sandbox");
  EXPECT_EQ(member(asset, {"size"}), "70000");
  EXPECT_EQ(member(asset, {"state"}), "ready");
  EXPECT_EQ(member(asset, {"versionId"}), member(object, {"version_id"}));
  EXPECT_EQ(json::parse(asset)->members().size(), 9u);  // kelto reads the record strictly

  // Registering again, as a resumed upload does, answers the same asset.
  auto again = api("POST", "/v1/assets", reference(object));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(part(again.body, "data"), asset);
  EXPECT_EQ(part(api("GET", "/v1/assets/" + id).body, "data"), asset);

  // Pages follow the ids, in registration order.
  const std::string second =
      member(api("POST", "/v1/assets", reference(storeObject("clips/b.mp4", bytes))).body, {"data", "id"});
  // Ids compare as text, and a later asset has the greater one. The cursor depends on this:
  // "after" takes an id and the page goes on with the ids above it.
  EXPECT_GT(second, id);
  auto page = api("GET", "/v1/assets?limit=1");
  // Two assets with limit=1 leave one for the next page, so nextCursor names the last id of this
  // page. On the second page nothing is left over and the cursor reads as empty.
  EXPECT_EQ(member(page.body, {"data", "nextCursor"}), id);
  auto rest = api("GET", "/v1/assets?after=" + id + "&limit=1");
  EXPECT_EQ(member(rest.body, {"data", "nextCursor"}), "");
  EXPECT_NE(rest.body.find(second), std::string::npos);
  // A limit above the maximum is refused, not lowered to it.
  EXPECT_EQ(api("GET", "/v1/assets?limit=101").status, 400);

  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string code;
  };
  // Storing under clips/a.mp4 again makes a new version the key's current one. The first case then
  // registers the old version, which still answers 200 because its asset exists already;
  // clips/c.mp4 below shows the same situation without an earlier registration.
  const std::string laterVersion = storeObject("clips/a.mp4", pattern(10, 2));
  // Writing "ver_0" over "ver_" puts one more character into the id, so it names no stored
  // version. The insert at position 1 lands just behind the opening brace, which keeps the JSON
  // well formed and leaves the additional member as the only reason to refuse it.
  const std::vector<Case> cases = {
      {"a version registered before its key moved on", reference(object), 200, ""},
      {"an unknown version",
       reference(laterVersion).replace(reference(laterVersion).find("ver_"), 4, "ver_0"), 404,
       "ASSET_NOT_FOUND"},
      {"another member", reference(object).insert(1, R"("size":1,)"), 400, "INPUT_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", "/v1/assets", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Cases without a code expect success, where the body has no error to look into.
    if (!c.code.empty()) {
      EXPECT_EQ(member(r.body, {"error", "code"}), c.code) << c.what;
    }
  }
  // A version that is no longer its key's current one is not registered as a new asset.
  const std::string older = storeObject("clips/c.mp4", bytes);
  storeObject("clips/c.mp4", pattern(11, 3));
  auto mismatch = api("POST", "/v1/assets", reference(older));
  // The version does exist, hence a conflict and not the 404 that an unknown version gets.
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(member(mismatch.body, {"error", "code"}), "ASSET_VERSION_MISMATCH");

  // Deletion answers the deleted asset, again when repeated; the asset is then gone from reads.
  auto deleted = api("DELETE", "/v1/assets/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(member(deleted.body, {"data", "state"}), "deleted");
  EXPECT_EQ(api("DELETE", "/v1/assets/" + id).body, deleted.body);
  EXPECT_EQ(member(api("GET", "/v1/assets/" + id).body, {"error", "code"}), "ASSET_NOT_FOUND");
  EXPECT_EQ(api("GET", "/v1/assets?after=" + id).body.find(id), std::string::npos);
  // Deletion is final for a stored version: registering it again neither revives the old asset nor
  // makes a new one.
  EXPECT_EQ(member(api("POST", "/v1/assets", reference(object)).body, {"error", "code"}), "ASSET_CONFLICT");
  EXPECT_EQ(member(api("GET", "/v1/assets/ast_nothing").body, {"error", "code"}), "ASSET_NOT_FOUND");

  // The media API takes the user's token only: a file-service grant is refused, and counted.
  auto withGrant = send(
      "GET", url(api_, "/v1/assets/" + second),
      {{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}, {"Authorization", "Bearer " + grant()}});
  EXPECT_EQ(withGrant.status, 401);
  // The count is exact, so a second grant sent to the media API anywhere earlier in this test
  // would break it.
  EXPECT_EQ(member(steer("GET", "/_sandbox/credentials"), {"api", "grants"}), "1");
}

TEST_F(AssetRegistry, TicketsLeadToTheBytesForAMinute) {
  const std::string bytes = pattern(200000, 4);
  const std::string id =
      member(api("POST", "/v1/assets", reference(storeObject("clips/t.wav", bytes, "audio/wav"))).body,
             {"data", "id"});
  auto ticket = api("POST", "/v1/assets/" + id + "/download-ticket");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  const std::string data = part(ticket.body, "data");
  EXPECT_EQ(member(data, {"method"}), "GET");
  EXPECT_EQ(member(data, {"size"}), "200000");
  EXPECT_EQ(member(data, {"checksumSha256"}), checksumOf(bytes));
  // The URL alone is enough for the download; the client has no headers to add.
  EXPECT_EQ(part(data, "headers"), "{}");
  EXPECT_TRUE(member(data, {"url"}).starts_with(origin_ + "/bytes/"));
  auto date = platform::parseHTTPDate(platform::findHeader(ticket.headers, "Date").value_or(""));
  ASSERT_TRUE(date);
  // The Date header has whole seconds and expiresAt milliseconds, so the clock is cut down to each
  // before comparing. Both checks rely on the clock not moving on between the request and this
  // point.
  EXPECT_EQ(*date, std::chrono::floor<std::chrono::seconds>(now()));
  EXPECT_EQ(platform::parseRFC3339(member(data, {"expiresAt"})),
            std::chrono::floor<std::chrono::milliseconds>(now()) + 60s);

  auto got = send("GET", member(data, {"url"}));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(platform::findHeader(got.headers, "Content-Type"), "audio/wav");
  // The URL carries the permission by itself, and a request that brings a credential as well is
  // refused, even with a valid grant.
  EXPECT_EQ(send("GET", member(data, {"url"}), {{"Authorization", "Bearer " + grant()}}).status, 400);

  // Faults reach the bytes: a body cut short, one byte too many, a download held halfway.
  steer("POST", "/_sandbox/faults", R"({"server":"qiv","route":"GET /bytes/*","drop":true})");
  EXPECT_NE(send("GET", member(data, {"url"})).body, bytes);
  // 200001 is one more than the object's 200000 bytes; the byte too many arrives as a space at the
  // end.
  steer("POST", "/_sandbox/faults", R"({"server":"qiv","route":"GET /bytes/*","bodyBytes":200001})");
  EXPECT_EQ(send("GET", member(data, {"url"})).body, bytes + " ");
  // No fault is left here: the one above was used up by a single request, so the same asset
  // downloads whole again.
  EXPECT_EQ(download(id), bytes);

  // One second past the ticket's 60. The sandbox's clock is moved, so the test does not wait.
  move(61s);
  EXPECT_EQ(send("GET", member(data, {"url"})).status, 403);
  // Without an origin for the file service there is no URL to build, so the ticket is refused
  // although the asset itself is fine.
  state_.setQivOrigin("");
  auto unavailable = api("POST", "/v1/assets/" + id + "/download-ticket");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(member(unavailable.body, {"error", "code"}), "QIV_UNAVAILABLE");
}

TEST_F(AssetRegistry, TaskOutputsAreAssetsToo) {
  // With steps of no length a task is finished as soon as it is created, and its outputs can be
  // read without moving the clock.
  steer("POST", "/_sandbox/tasks", R"({"stepSeconds":0})");
  // Runs the two calls a task takes: a quote for the body, then the task made from the quote's id.
  // Each call needs a key of its own, since a repeated Idempotency-Key stands for the same
  // request.
  const auto task = [&](std::string body, std::string key) {
    auto quote = api("POST", "/v1/quotes", std::move(body));
    EXPECT_EQ(quote.status, 200) << quote.body;
    auto created = api("POST", "/v1/tasks", R"({"quoteId":")" + member(quote.body, {"data", "id"}) + R"("})",
                       {{"Idempotency-Key", std::move(key)}});
    EXPECT_EQ(created.status, 201) << created.body;
    return member(created.body, {"data", "id"});
  };
  const std::string speech =
      task(R"({"assets":[],"budgetPoints":"10","modelId":"lumen-tts-1.5","options":{},"prompt":"hi"})",
           "outputs-key-000000001");
  auto outputs = api("GET", "/v1/tasks/" + speech + "/outputs");
  auto items = json::parse(part(part(outputs.body, "data"), "items"));
  // Must stop the test on failure, because the next line reads the first item.
  ASSERT_TRUE(items && items->items().size() == 1) << outputs.body;
  const std::string assetId = test::at(items->items()[0], {"assetId"});
  auto asset = api("GET", "/v1/assets/" + assetId);
  ASSERT_EQ(asset.status, 200) << asset.body;
  EXPECT_EQ(member(asset.body, {"data", "contentType"}), "audio/wav");
  EXPECT_TRUE(member(asset.body, {"data", "key"}).starts_with("outputs/" + speech + "/out_"));
  // The test never registered this asset; the media API added the output itself, with the bytes
  // outputContent() gives for the model.
  EXPECT_EQ(download(assetId), outputContent("lumen-tts-1.5").first);
  EXPECT_NE(api("GET", "/v1/assets").body.find(assetId), std::string::npos);

  // An asset that an unfinished task works with is not deleted.
  steer("POST", "/_sandbox/tasks", R"({"stepSeconds":60})");
  const std::string input = member(
      api("POST", "/v1/assets", reference(storeObject("clips/in.png", pattern(64, 5), "image/png"))).body,
      {"data", "id"});
  task(R"({"assets":[{"id":")" + input +
           R"(","versionId":"v1"}],"budgetPoints":"20",)"
           R"("modelId":"aurelle-image-3","options":{},"prompt":"a lighthouse"})",
       "outputs-key-000000002");
  auto inUse = api("DELETE", "/v1/assets/" + input);
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(member(inUse.body, {"error", "code"}), "ASSET_IN_USE");
  // Ten minutes are ten steps of 60 seconds, enough for the task to end and let go of its input.
  move(10min);
  EXPECT_EQ(api("DELETE", "/v1/assets/" + input).status, 200);
}

}  // namespace
}  // namespace kelto::sandbox

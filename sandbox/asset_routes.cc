/*
 * Serves the asset endpoints and makes the small files that stand for task outputs. Handlers check
 * the request and the sign-in first, then work on assets, uploads and tasks inside one withAssets
 * call. Task outputs become assets on demand: listing and the single-asset requests first sync the
 * outputs that are ready, so these can be found at once. Registration does without that step.
 */
#include "asset_routes.h"

#include <array>
#include <cstdint>

#include "contracts/hash.h"
#include "json/checks.h"
#include "json/document.h"
#include "request_checks.h"

namespace kelto::sandbox {
namespace {

// Where the outputs of tasks are stored as objects.
constexpr std::string_view kOutputNamespace = "sandbox";

// Lowest byte first, as WAV wants its numbers: 8000 is 0x1f40 and in four bytes becomes 40 1f 00
// 00.
void appendLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A quarter of a second of silence: 8 kHz, 16-bit mono.
std::string silentWav() {
  constexpr std::uint32_t kRate = 8000;
  // 8000 / 4 = 2000 samples of 2 bytes each, 4000 bytes in all.
  constexpr std::uint32_t kData = kRate / 4 * 2;
  std::string w = "RIFF";
  // Counts what follows this field: 36 more header bytes and 4000 of samples, 4036 in a file of
  // 4044. A change to the header fields must change the 36 too.
  appendLittle(w, 36 + kData, 4);
  w += "WAVEfmt ";
  // The length of the format fields from here up to "data": 2 + 2 + 4 + 4 + 2 + 2.
  appendLittle(w, 16, 4);
  appendLittle(w, 1, 2);  // PCM
  appendLittle(w, 1, 2);  // one channel
  appendLittle(w, kRate, 4);
  // Bytes per second, then bytes per sample frame, then bits per sample; all three must agree with
  // the rate and the 16-bit mono format.
  appendLittle(w, kRate * 2, 4);
  appendLittle(w, 2, 2);
  appendLittle(w, 16, 2);
  w += "data";
  appendLittle(w, kData, 4);
  w.append(kData, '\0');
  return w;
}

// Takes ints because a braced list of char would reject 0x89 as a narrowing where char is signed.
std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// {"key","namespace","versionId"}, each a non-empty string, and nothing else.
std::optional<std::array<std::string, 3>> reference(std::string_view body) {
  if (!json::uniqueObject(body)) return std::nullopt;
  auto doc = json::parse(body);
  auto m = doc ? json::membersByName(*doc) : std::nullopt;
  // Exactly three members here, and each of the three names found below, leave no room for an
  // unknown one.
  if (!m || m->size() != 3) return std::nullopt;
  std::array<std::string, 3> out;
  std::size_t i = 0;
  // This order fixes the slots: 0 is the key, 1 the namespace, 2 the version id. registerAsset
  // picks them by index.
  for (std::string_view name : {"key", "namespace", "versionId"}) {
    auto it = m->find(name);
    if (it == m->end() || !it->second->isString() || it->second->text().empty()) return std::nullopt;
    out[i++] = it->second->text();
  }
  return out;
}

Answer registerAsset(const httplib::Request& req, State& state) {
  // Sign-in comes before the body here, so a bad body without a valid sign-in gets the sign-in
  // error.
  auto user = signedIn(req, state);
  if (!user) return authExpired();
  if (auto refused = checkSubmission(req)) return *refused;
  auto ref = reference(req.body);
  if (!ref) return inputInvalid(R"(the body must be {"key","namespace","versionId"})");
  const Time now = state.now();
  return state.withAssets([&](Assets& assets, Uploads& uploads, Tasks&) {
    return assets.registerObject(*user, (*ref)[1], (*ref)[0], (*ref)[2], uploads, now);
  });
}

Answer listAssets(const httplib::Request& req, State& state) {
  auto list = listRequest(req, state, "ast_");
  if (!list) return list.error();
  const Time now = state.now();
  return state.withAssets([&](Assets& assets, Uploads& uploads, Tasks& tasks) {
    // Synced before the page is cut, so outputs ready by now can appear on it.
    syncOutputs(assets, uploads, tasks, now);
    return assets.list(list->user, list->page.after, list->page.limit);
  });
}

enum class Act { Get, Delete, Ticket };

// A read or action on one of the user's assets; an id of another form names no asset.
Handler onAsset(State& state, Act act) {
  // The act is copied because the handler outlives this call; the state is held by reference and
  // must outlive the handler.
  return [&state, act](const httplib::Request& req, const Captures& ids) {
    if (act == Act::Get) {
      if (auto refused = checkPlainRead(req)) return *refused;
    } else {
      // An action takes no body; an empty one may still be announced.
      if (!req.body.empty() || req.has_header("Transfer-Encoding"))
        return invalidRequest("this request takes no body");
      if (auto refused = checkNoQuery(req)) return *refused;
    }
    auto user = signedIn(req, state);
    if (!user) return authExpired();
    // Tested after sign-in, so a caller who is not signed in gets the sign-in error whatever the
    // id looks like.
    if (!contracts::prefixedId(ids[0], "ast_"))
      return errorAnswer(404, "ASSET_NOT_FOUND", "no such asset for this user");
    // One reading serves the sync, the use test and the ticket, so they agree on which tasks have
    // finished.
    const Time now = state.now();
    const std::string origin = act == Act::Ticket ? state.qivOrigin() : std::string();
    return state.withAssets([&](Assets& assets, Uploads& uploads, Tasks& tasks) {
      syncOutputs(assets, uploads, tasks, now);
      switch (act) {
        case Act::Get:
          return assets.get(*user, ids[0]);
        case Act::Delete:
          // The use test sits in the same withAssets call as the removal and after the sync, so an
          // output that has just become ready can be deleted too.
          return assets.remove(*user, ids[0], tasks.usesAsset(*user, ids[0], now));
        case Act::Ticket:
          // Leaves the switch for the return below, which gives the lambda a result on each path.
          break;
      }
      return assets.ticket(*user, ids[0], uploads, origin, now);
    });
  };
}

}  // namespace

// Returns the bytes and their media type, chosen by the model id's prefix; an id that matches
// neither prefix gets the silent WAV.
std::pair<std::string, std::string> outputContent(std::string_view modelId) {
  if (modelId.starts_with("aurelle-image")) {
    // A valid 1×1 grey PNG.
    return {bytesOf({0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                     0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                     0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
                     0xda, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0xda, 0x45, 0x08, 0x3b, 0x00,
                     0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82}),
            "image/png"};
  }
  if (modelId.starts_with("motive-video")) {
    return {bytesOf({0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                     0x00, 0x00, 0x02, 0x00, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'}),
            "video/mp4"};
  }
  return {silentWav(), "audio/wav"};
}

void syncOutputs(Assets& assets, Uploads& uploads, Tasks& tasks, Time now) {
  for (const ReadyOutput& o : tasks.readyOutputs(now)) {
    // Makes repeated syncs harmless: an output is stored once. A deleted asset still counts as
    // present, so its output does not come back.
    if (assets.has(o.assetId)) continue;
    auto [bytes, type] = outputContent(o.modelId);
    // The media subtype serves as the extension: "image/png" gives "png", and the key ends in the
    // output id and ".png".
    const std::string extension = type.substr(type.find('/') + 1);
    const ObjectVersion& object = uploads.storeGenerated(
        o.user, kAppId, kOutputNamespace, "outputs/" + o.taskId + "/" + o.outputId + "." + extension, type,
        std::move(bytes), now);
    assets.addGenerated(o.assetId, object);
  }
}

void addAssetRoutes(Service& api, State& state) {
  api.route("POST", "/v1/assets",
            [&state](const httplib::Request& req, const Captures&) { return registerAsset(req, state); });
  api.route("GET", "/v1/assets",
            [&state](const httplib::Request& req, const Captures&) { return listAssets(req, state); });
  api.route("GET", "/v1/assets/{}", onAsset(state, Act::Get));
  api.route("DELETE", "/v1/assets/{}", onAsset(state, Act::Delete));
  api.route("POST", "/v1/assets/{}/download-ticket", onAsset(state, Act::Ticket));
}

}  // namespace kelto::sandbox

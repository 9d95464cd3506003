#include "assets/asset.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace kelto::assets {

namespace {

// The members of one object bound to a record's declared names (strict: no other member).
class Members {
 public:
  static std::optional<Members> bind(const json::Value& v, std::span<const std::string_view> names) {
    auto bound = json::bind(v, names, json::Mode::Strict);
    if (!bound) return std::nullopt;
    return Members(names, std::move(*bound));
  }

  const json::Value* operator[](std::string_view name) const {
    const auto at = std::find(names_.begin(), names_.end(), name);
    return at == names_.end() ? nullptr : bound_[static_cast<std::size_t>(at - names_.begin())];
  }

  bool text(std::string_view name, std::string& out) const {
    auto s = json::readString((*this)[name]);
    if (!s) return false;
    out = std::move(*s);
    return true;
  }
  bool integer(std::string_view name, std::int64_t& out) const {
    auto n = json::readInt64((*this)[name]);
    if (!n) return false;
    out = *n;
    return true;
  }
  bool time(std::string_view name, contracts::Timestamp& out) const {
    auto t = contracts::readTimestamp((*this)[name]);
    if (!t) return false;
    out = std::move(*t);
    return true;
  }

 private:
  Members(std::span<const std::string_view> names, std::vector<const json::Value*> bound)
      : names_(names), bound_(std::move(bound)) {}
  std::span<const std::string_view> names_;
  std::vector<const json::Value*> bound_;
};

constexpr std::array<std::string_view, 9> kAssetMembers = {
    "contentType", "createdAt", "etag", "id", "key", "namespace", "size", "state", "versionId"};
constexpr std::array<std::string_view, 2> kListMembers = {"items", "nextCursor"};
constexpr std::array<std::string_view, 7> kTicketMembers = {
    "checksumSha256", "expiresAt", "headers", "method", "size", "url", "versionId"};

bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool assetId(std::string_view id) {
  return id.size() == 36 && id.starts_with("ast_") && std::all_of(id.begin() + 4, id.end(), lowerHex);
}

bool validAsset(const Asset& a) {
  return !a.contentType.empty() && !a.createdAt.zero() && !a.etag.empty() && assetId(a.id) &&
         !a.key.empty() && !a.namespace_.empty() && a.size > 0 &&
         a.size < std::numeric_limits<std::int64_t>::max() && a.state == "ready" && !a.versionId.empty();
}

std::optional<Asset> readAsset(const json::Value& v) {
  auto m = Members::bind(v, kAssetMembers);
  Asset a;
  if (!m || !m->text("contentType", a.contentType) || !m->time("createdAt", a.createdAt) ||
      !m->text("etag", a.etag) || !m->text("id", a.id) || !m->text("key", a.key) ||
      !m->text("namespace", a.namespace_) || !m->integer("size", a.size) || !m->text("state", a.state) ||
      !m->text("versionId", a.versionId)) {
    return std::nullopt;
  }
  return a;
}

std::optional<AssetList> readAssetList(const json::Value& v) {
  auto m = Members::bind(v, kListMembers);
  AssetList list;
  if (!m || !m->text("nextCursor", list.nextCursor)) return std::nullopt;
  const json::Value* items = (*m)["items"];
  if (items == nullptr || !items->isArray()) return std::nullopt;
  for (const json::Value& item : items->items()) {
    auto a = readAsset(item);
    if (!a) return std::nullopt;
    list.items.push_back(std::move(*a));
  }
  return list;
}

std::optional<DownloadTicket> readDownloadTicket(const json::Value& v) {
  auto m = Members::bind(v, kTicketMembers);
  DownloadTicket t;
  if (!m || !m->text("checksumSha256", t.checksumSha256) || !m->time("expiresAt", t.expiresAt) ||
      !m->text("method", t.method) || !m->integer("size", t.size) || !m->text("url", t.url) ||
      !m->text("versionId", t.versionId)) {
    return std::nullopt;
  }
  if (const json::Value* headers = (*m)["headers"]; headers != nullptr && !headers->isNull()) {
    if (!headers->isObject()) return std::nullopt;
    for (const json::Member& h : headers->members()) {
      if (!h.value.isString()) return std::nullopt;
      t.headers[h.name] = h.value.text();
    }
  }
  return t;
}

json::Value assetValue(const Asset& a) {
  json::Value v = json::Value::object();
  v.add("contentType", json::Value::string(a.contentType))
      .add("createdAt", json::Value::string(a.createdAt.zero() ? "0001-01-01T00:00:00Z"
                                                               : contracts::timestampText(a.createdAt)))
      .add("etag", json::Value::string(a.etag))
      .add("id", json::Value::string(a.id))
      .add("key", json::Value::string(a.key))
      .add("namespace", json::Value::string(a.namespace_))
      .add("size", json::Value::number(std::to_string(a.size)))
      .add("state", json::Value::string(a.state))
      .add("versionId", json::Value::string(a.versionId));
  return v;
}

json::Value assetListValue(const AssetList& list) {
  json::Value items = json::Value::array();
  for (const Asset& a : list.items) items.push(assetValue(a));
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", json::Value::string(list.nextCursor));
  return v;
}

json::Value assetReferenceValue(std::string_view key, std::string_view namespace_,
                                std::string_view versionId) {
  json::Value v = json::Value::object();
  v.add("key", json::Value::string(std::string(key)))
      .add("namespace", json::Value::string(std::string(namespace_)))
      .add("versionId", json::Value::string(std::string(versionId)));
  return v;
}

}  // namespace kelto::assets

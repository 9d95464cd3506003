/*
 * Turns kelto's quote records into the fields a paid call needs and keeps one file per quote in a
 * directory. Saving writes a temporary file, renames it to the id plus .json and then sweeps out
 * expired records. Finding reads the file back through the same parser, so a kept record passes
 * the same checks as a fresh one. The id pattern is checked on both ways, since the id becomes
 * part of a path.
 */
#include "mcp/quote_store.h"

#include <regex>

#include "json/document.h"
#include "mcp/tools.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace kelto::mcp {

namespace {

// The largest kept quote read back: a quote has at most 64 lines.
constexpr std::size_t kMaxQuoteBytes = 256 * 1024;

// A media-API id ("quo_" and 32 hex digits for a task quote); also what keeps a file name in the
// directory.
bool validId(std::string_view id) {
  // regex_match has to cover the whole text, so one slash, dot or upper-case letter anywhere
  // refuses the id.
  static const std::regex re("[a-z]{2,8}_[a-f0-9]{32}");
  return std::regex_match(id.begin(), id.end(), re);
}

// Both parts must be strings: as JSON numbers they would be refused. Numerator 17 over denominator
// 2 gives exactly 8.5, with no floating-point rounding.
std::optional<contracts::Rational> amountOf(const json::Value* v) {
  if (v == nullptr || !v->isObject()) return std::nullopt;
  const json::Value* n = member(*v, "numerator");
  const json::Value* d = member(*v, "denominator");
  if (n == nullptr || d == nullptr || !n->isString() || !d->isString()) return std::nullopt;
  return contracts::exactAmount({.denominator = d->text(), .numerator = n->text()});
}

}  // namespace

std::optional<KeptQuote> readQuote(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->isObject()) return std::nullopt;
  const json::Value* id = member(*doc, "id");
  const json::Value* expires = member(*doc, "expiresAt");
  const json::Value* model = member(*doc, "modelId");
  auto points = amountOf(member(*doc, "estimatedPoints"));
  // Id, expiry and price are required; a missing model only leaves modelId empty.
  if (id == nullptr || !id->isString() || !validId(id->text()) || expires == nullptr ||
      !expires->isString() || !points) {
    return std::nullopt;
  }
  auto when = platform::parseRFC3339(expires->text());
  if (!when) return std::nullopt;
  KeptQuote q{.id = id->text(),
              .json = std::string(text),
              .modelId = model != nullptr && model->isString() ? model->text() : "",
              .points = *points,
              .yuan = std::nullopt,
              .expiresAt = expires->text(),
              .expires = *when};
  if (const json::Value* lines = member(*doc, "lines"); lines != nullptr && lines->isArray()) {
    contracts::Rational sum = 0;
    // One line without a readable price leaves yuan unset instead of giving too low a sum, and so
    // does an empty list. Lines of 2/25 and 1/200 add up to 17/200.
    bool every = !lines->items().empty();
    for (const json::Value& line : lines->items()) {
      auto cny = amountOf(member(line, "saleCNY"));
      if (!cny) every = false;
      if (cny) sum += *cny;
    }
    if (every) q.yuan = sum;
  }
  return q;
}

Status QuoteStore::save(const KeptQuote& quote) {
  if (!validId(quote.id) || !platform::makePrivateDirs(dir_)) return std::unexpected(InternalError());
  // The temporary file is made in the same directory, so the rename replaces the final name in one
  // step and no half-written quote appears under it.
  auto temp = platform::File::createTemp(dir_, ".quote-", ".tmp");
  if (!temp) return std::unexpected(InternalError());
  // Synced before the rename, so that the final name does not come to stand for content that has
  // not reached the disk.
  const bool written = temp->file.write(quote.json) && temp->file.sync() && temp->file.close();
  if (!written || !platform::renameFile(temp->path, platform::joinPath(dir_, quote.id + ".json"))) {
    (void)platform::removeFile(temp->path);
    return std::unexpected(InternalError());
  }
  (void)platform::syncDir(dir_);
  removeExpired(quote.id);
  return {};
}

void QuoteStore::removeExpired(std::string_view kept) const {
  auto dir = platform::Directory::open(dir_);
  if (!dir) return;
  const platform::Time now = platform::now();
  for (const std::string& name : dir->fileNames()) {
    if (!name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    // Only what find would read as a quote; anything else is not this store's to judge.
    auto q = id == kept ? std::nullopt : find(id);
    // A quote expiring exactly now counts as expired, as it does when a paid call checks it.
    if (q && q->expires <= now) (void)dir->remove(name);
  }
}

std::optional<KeptQuote> QuoteStore::find(std::string_view id) const {
  if (!validId(id)) return std::nullopt;
  auto text = platform::readSmallFile(platform::joinPath(dir_, std::string(id) + ".json"), kMaxQuoteBytes);
  if (!text) return std::nullopt;
  auto q = readQuote(*text);
  // The record must carry the id its file is named after; a file copied to another id is not
  // found.
  if (!q || q->id != id) return std::nullopt;
  return q;
}

}  // namespace kelto::mcp

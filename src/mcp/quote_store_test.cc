/*
 * Checks that kept quotes survive a new store object, that saving sweeps out expired quotes but
 * leaves foreign files alone, and that unreadable records are refused. The tests work on real
 * files in a temporary directory and build their records with one helper, varying only the id and
 * the expiry.
 */
#include "mcp/quote_store.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kelto::mcp {
namespace {

const std::string kId = "quo_" + std::string(32, 'a');

// Two lines priced 2/25 and 1/200 yuan, and an estimate of 17/2 points. The default expiry lies
// far ahead, so the sweep leaves such a quote in place.
std::string quoteJson(std::string_view id, std::string_view expires = "2099-01-01T00:00:00Z") {
  return R"({"budgetPoints":"100","estimatedPoints":{"denominator":"2","numerator":"17"},"expiresAt":")" +
         std::string(expires) + R"(","id":")" + std::string(id) +
         R"(","lines":[{"points":{"denominator":"1","numerator":"8"},"saleCNY":{"denominator":"25","numerator":"2"}},)"
         R"({"points":{"denominator":"2","numerator":"1"},"saleCNY":{"denominator":"200","numerator":"1"}}],)"
         R"("modelId":"aurelle-image-3"})";
}

TEST(QuoteStore, KeepsTheQuotesItMadeAcrossInstances) {
  test::TempDir dir;
  const std::string where = platform::joinPath(dir.path(), "quotes");
  auto q = readQuote(quoteJson(kId));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->points, contracts::Rational(17, 2));
  // 2/25 is 16/200, and with 1/200 added the sum is 17/200.
  EXPECT_EQ(q->yuan, contracts::Rational(17, 200));
  EXPECT_EQ(q->modelId, "aurelle-image-3");
  ASSERT_TRUE(QuoteStore(where).save(*q));
  // A store opened anew (a restarted server) finds it.
  auto found = QuoteStore(where).find(kId);
  ASSERT_TRUE(found);
  // The record comes back byte for byte, not written anew from parsed fields.
  EXPECT_EQ(found->json, quoteJson(kId));
  auto st = platform::fileStatus(platform::joinPath(where, kId + ".json"), platform::FinalLink::NoFollow);
  ASSERT_TRUE(st);
  EXPECT_FALSE(QuoteStore(where).find("quo_" + std::string(32, 'b')));
  // A path, an empty id, upper-case digits and too few digits: the id pattern refuses them before
  // a file is opened.
  for (std::string_view bad : {"../quotes/x", "", "quo_AAAA", "quo_aaaa"})
    EXPECT_FALSE(QuoteStore(where).find(bad)) << bad;
}

TEST(QuoteStore, StoringOneRemovesTheExpiredOnesAndNothingElse) {
  test::TempDir dir;
  const std::string where = platform::joinPath(dir.path(), "quotes");
  QuoteStore store(where);
  const std::string old = "quo_" + std::string(32, 'b');
  ASSERT_TRUE(store.save(*readQuote(quoteJson(old, "2001-01-01T00:00:00Z"))));
  EXPECT_TRUE(store.find(old)) << "the quote just stored stays, expired or not";
  // Not a quote of this store: a name of another form, and a file that does not read as a quote.
  const std::string strange = platform::joinPath(where, "notes.json");
  const std::string broken = platform::joinPath(where, "quo_" + std::string(32, 'c') + ".json");
  // Both files hold an empty object, so notes.json fails on its name and the other on its content.
  for (const std::string& f : {strange, broken}) {
    auto t = platform::File::createTemp(where, "x", ".tmp");
    ASSERT_TRUE(t && t->file.write("{}") && t->file.close() && platform::renameFile(t->path, f));
  }
  // This second save runs the sweep with another id to spare, so the expired quote is no longer
  // protected.
  ASSERT_TRUE(store.save(*readQuote(quoteJson(kId))));
  EXPECT_TRUE(store.find(kId));
  EXPECT_FALSE(store.find(old));
  EXPECT_FALSE(platform::fileStatus(platform::joinPath(where, old + ".json"), platform::FinalLink::NoFollow));
  for (const std::string& f : {strange, broken})
    EXPECT_TRUE(platform::fileStatus(f, platform::FinalLink::NoFollow)) << f;
}

TEST(QuoteStore, OnlyReadableQuotesAreKept) {
  // In turn: an id of the wrong form, an expiry that is no timestamp, a record without a price,
  // and a document that is not an object.
  EXPECT_FALSE(readQuote(quoteJson("../../etc/passwd")));
  EXPECT_FALSE(readQuote(quoteJson(kId, "tomorrow")));
  EXPECT_FALSE(readQuote(R"({"id":")" + kId + R"(","expiresAt":"2099-01-01T00:00:00Z"})"));
  EXPECT_FALSE(readQuote("[]"));
}

}  // namespace
}  // namespace kelto::mcp

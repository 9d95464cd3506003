/*
 * Walks one service's entries through the whole life of a stored secret in the live store: absent,
 * set, read, replaced, then removed together. The steps build on each other, so their order
 * matters: later checks read what earlier ones wrote. The random service name keeps runs from
 * meeting each other's entries.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/keyring.h"

namespace kelto::platform {
namespace {

// Runs against the user's real Credential Manager, under a service name of its own.
TEST(CredentialManager, EntriesRoundTripAndDeleteByService) {
  const std::string service = "kelto-test-" + *randomHex(6);
  // The first name is a prefix of this one, so a deletion that matched by bare prefix would take
  // this service's entry too.
  const std::string other = service + "x";
  auto store = systemKeyring();
  EXPECT_EQ(store->Get(service, "a").error(), KeyringFailure::NotFound);
  EXPECT_EQ(store->Delete(service, "a").error(), KeyringFailure::NotFound);

  const std::string text = "{\"t\":\"\xE7\xA7\x98\xE5\xAF\x86\"}";  // UTF-8 bytes, kept as they are
  ASSERT_TRUE(store->Set(service, "a", text));
  // 2560 bytes is the largest secret accepted; one more byte is refused.
  ASSERT_TRUE(store->Set(service, "b", std::string(2560, 'b')));
  EXPECT_EQ(store->Set(service, "c", std::string(2561, 'c')).error(), KeyringFailure::Unavailable);
  EXPECT_EQ(store->Set(std::string(512, 's'), "c", "x").error(), KeyringFailure::Unavailable);
  ASSERT_TRUE(store->Set(other, "a", "other service"));
  EXPECT_EQ(*store->Get(service, "a"), text);
  ASSERT_TRUE(store->Set(service, "a", "replaced"));
  EXPECT_EQ(*store->Get(service, "a"), "replaced");

  ASSERT_TRUE(store->DeleteAll(service));
  EXPECT_EQ(store->Get(service, "a").error(), KeyringFailure::NotFound);
  EXPECT_EQ(store->Get(service, "b").error(), KeyringFailure::NotFound);
  EXPECT_EQ(*store->Get(other, "a"), "other service") << "a longer service name is another service";
  EXPECT_TRUE(store->DeleteAll(service)) << "nothing left to delete";
  EXPECT_EQ(store->DeleteAll("").error(), KeyringFailure::NotFound);
  ASSERT_TRUE(store->Delete(other, "a"));
}

}  // namespace
}  // namespace kelto::platform

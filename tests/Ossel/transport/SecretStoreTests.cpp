// The secret store against a real Secret Service (a private gnome-keyring-daemon started by
// run-with-keyring.sh), and its failure without a session bus.
#include "Ossel/transport/ReferenceDate.hpp"
#include "Ossel/transport/SecretStore.hpp"
#include "SecretServiceCalls.hpp"
#include "TransportTestSupport.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

namespace ossel {
namespace {

using namespace ossel::testing;

// Stores small values through SecretStore and reads, replaces and removes them, then asks the
// Secret Service directly over D-Bus where the items ended up. Pairing is the usual value; Other
// shares no field with it, so reading one as the other has to fail. Items outlive the test that
// wrote them, so the keyring tests keep to account names of their own. Those tests and the one
// without a bus are switched on by environment variables, while the error and date tests need
// neither.
struct Pairing {
  std::string relay;
  Bytes key;
  double createdAt = 0; // seconds since 2001-01-01
  // Gives a test a field it can set to infinity, a value JSON has no number for.
  double ratio = 0;
  bool operator==(const Pairing&) const = default;
};
// The unnamed parameter only selects the overload for this type; the tuple ties each JSON key to
// its member.
constexpr auto wireFields(WireTag<Pairing>) {
  return std::tuple{wireField("relay", &Pairing::relay), wireField("key", &Pairing::key),
                    wireField("createdAt", &Pairing::createdAt),
                    wireField("ratio", &Pairing::ratio)};
}

struct Other {
  std::string unrelated;
  bool operator==(const Other&) const = default;
};
constexpr auto wireFields(WireTag<Other>) {
  return std::tuple{wireField("unrelated", &Other::unrelated)};
}

void quiet(std::string_view) {}

// The date is a fixed moment, not the current time, so two calls with the same relay give equal
// values. The comparisons after a read rely on that.
Pairing sample(std::string relay) {
  auto created = ReferenceDate::secondsSince(std::chrono::system_clock::time_point(
      std::chrono::seconds(ReferenceDate::epochOffset + 86400)));
  return Pairing{std::move(relay), range(1, 32), created, 0.5};
}

class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the body from running, so without the private keyring no item is
    // touched.
    if (!std::getenv("PELLMOOR_TEST_KEYRING"))
      GTEST_SKIP() << "needs the private keyring of run-with-keyring.sh";
    setWireLogSink(quiet);
  }
  void TearDown() override { setWireLogSink(nullptr); }

  SecretStore store{"org.pellmoor.test"};
};

TEST_F(SecretStoreTest, WritesReplaceOneItemInTheDefaultCollection) {
  // An absent item is a success holding nothing, not an error. This needs a keyring in which
  // "identity" was not written before.
  EXPECT_EQ(store.read<Pairing>("identity").value(), std::nullopt);
  ASSERT_TRUE(store.write(sample("https://a.example"), "identity"));
  EXPECT_EQ(store.read<Pairing>("identity").value(), sample("https://a.example"));
  ASSERT_TRUE(store.write(sample("https://b.example"), "identity"));
  EXPECT_EQ(store.read<Pairing>("identity").value(), sample("https://b.example"));

  auto paths = itemPaths("org.pellmoor.test", "identity");
  // Two writes went to this account, so a single path shows that the second replaced the first
  // instead of adding an item beside it.
  ASSERT_EQ(paths.size(), 1u);
  const std::string collection = defaultCollectionPath();
  ASSERT_FALSE(collection.empty());
  EXPECT_NE(collection.find("/collection/"), std::string::npos);
  // The session collection is temporary storage, so a secret kept there would be lost when the
  // session ends.
  EXPECT_EQ(collection.find("/collection/session"), std::string::npos);
  // A search for the prefix at position 0 only. The added slash keeps a collection whose name
  // merely begins the same way from matching.
  EXPECT_EQ(paths[0].rfind(collection + "/", 0), 0u) << paths[0] << " not in " << collection;
}

TEST_F(SecretStoreTest, UnreadableItemsFailWithDecoding) {
  // Stores the bytes as they are, without the JSON encoding that write does, which is how
  // unreadable content gets in.
  ASSERT_TRUE(store.writeData(text("not json"), "raw"));
  EXPECT_EQ(store.read<Pairing>("raw").error(), SecretStoreError::decoding());
  ASSERT_TRUE(store.write(Other{"x"}, "shape"));
  EXPECT_EQ(store.read<Pairing>("shape").error(), SecretStoreError::decoding());
  // The failed read above left the item alone, so it still decodes as the type it was written as.
  EXPECT_EQ(store.read<Other>("shape").value(), Other{"x"});
}

TEST_F(SecretStoreTest, UnencodableValueWritesNothing) {
  ASSERT_TRUE(store.write(sample("https://kept.example"), "kept"));
  Pairing bad = sample("https://new.example");
  bad.ratio = std::numeric_limits<double>::infinity();
  // Encoding has to fail before the stored item is replaced, or the old pairing would be lost. A
  // value that cannot be encoded reports the same error as one that cannot be decoded.
  EXPECT_EQ(store.write(bad, "kept").error(), SecretStoreError::decoding());
  EXPECT_EQ(store.read<Pairing>("kept").value(), sample("https://kept.example"));
}

TEST_F(SecretStoreTest, DeletingIsIdempotent) {
  EXPECT_TRUE(store.remove("never-written"));
  ASSERT_TRUE(store.write(sample("https://a.example"), "gone"));
  EXPECT_TRUE(store.remove("gone"));
  // The second removal finds nothing and still succeeds, so callers need not check first whether
  // an item exists.
  EXPECT_TRUE(store.remove("gone"));
  EXPECT_EQ(store.read<Pairing>("gone").value(), std::nullopt);
}

TEST_F(SecretStoreTest, ServicesDoNotSeeEachOthersItems) {
  SecretStore other("org.pellmoor.other");
  ASSERT_TRUE(store.write(sample("https://mine.example"), "shared"));
  EXPECT_EQ(other.read<Pairing>("shared").value(), std::nullopt);
  ASSERT_TRUE(other.write(sample("https://theirs.example"), "shared"));
  EXPECT_EQ(store.read<Pairing>("shared").value(), sample("https://mine.example"));
  // Both services hold an item named "shared" here, so removal has to match on the service as well
  // as the account.
  EXPECT_TRUE(other.remove("shared"));
  EXPECT_EQ(store.read<Pairing>("shared").value(), sample("https://mine.example"));
}

// Locks the keyring for good, so it runs in a keyring of its own (see CMakeLists.txt).
class SecretStoreLockedTest : public SecretStoreTest {};

TEST_F(SecretStoreLockedTest, LockedCollectionIsNotMistakenForAMissingItem) {
  ASSERT_TRUE(store.write(sample("https://a.example"), "locked"));
  // The write above has to come first, as a locked collection refuses it.
  ASSERT_TRUE(lockCollection(defaultCollectionPath()));
  // Nobody can answer the unlock prompt here, so the item stays locked.
  const auto locked = SecretStoreError::unexpectedStatus(SecretStoreStatus::lockedOrDismissed);
  // Returning an empty success here would look as if nothing had ever been stored.
  EXPECT_EQ(store.read<Pairing>("locked").error(), locked);
  EXPECT_EQ(store.write(sample("https://b.example"), "locked").error(), locked);
  EXPECT_EQ(store.remove("locked").error(), locked);
  // The search also lists locked items. Exactly one means the refused write added nothing and the
  // refused removal deleted nothing.
  EXPECT_EQ(itemPaths("org.pellmoor.test", "locked").size(), 1u);
}

// Run with DBUS_SESSION_BUS_ADDRESS pointing nowhere (see CMakeLists.txt).
TEST(SecretStoreNoBusTest, EveryCallFailsWithNoService) {
  if (!std::getenv("PELLMOOR_TEST_NO_BUS")) GTEST_SKIP() << "runs only without a session bus";
  const SecretStoreError noService =
      SecretStoreError::unexpectedStatus(SecretStoreStatus::noService);
  SecretStore store("org.pellmoor.test");
  EXPECT_EQ(store.read<Pairing>("identity").error(), noService);
  EXPECT_EQ(store.write(sample("https://a.example"), "identity").error(), noService);
  EXPECT_EQ(store.remove("identity").error(), noService);
}

TEST(SecretStoreErrorTest, EqualityAndText) {
  const auto locked = SecretStoreError::unexpectedStatus(SecretStoreStatus::lockedOrDismissed);
  EXPECT_EQ(locked, SecretStoreError::unexpectedStatus(-2));
  EXPECT_NE(locked, SecretStoreError::unexpectedStatus(-3));
  EXPECT_NE(locked, SecretStoreError::decoding());
  EXPECT_EQ(locked.describe(), "unexpectedStatus(-2)");
  EXPECT_EQ(SecretStoreError::decoding().describe(), "decoding");
  EXPECT_EQ(SecretStoreStatus::name(SecretStoreStatus::noService), "noService");
  EXPECT_EQ(SecretStoreStatus::name(7), "");
  // What the user reads names the cause, never a number.
  EXPECT_EQ(locked.sentence(), "The keyring is locked.");
  EXPECT_EQ(SecretStoreError::unexpectedStatus(SecretStoreStatus::noService).sentence(),
            "No keyring service runs on this desktop.");
  // Includes codes without a name of their own, such as 7: they too must give a sentence that is
  // not empty and shows no digits.
  for (std::int32_t status : {-3, -4, 7, -25300}) {
    const std::string text = SecretStoreError::unexpectedStatus(status).sentence();
    EXPECT_EQ(text.find_first_of("0123456789"), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
  }
}

TEST(ReferenceDateTest, SecondsCountFrom2001) {
  using namespace std::chrono;
  // From 1970 to 2001 there are 31 years with 8 leap days, so 11323 days of 86400 seconds.
  const auto y2001 = system_clock::time_point(seconds(978307200));
  EXPECT_EQ(ReferenceDate::secondsSince(y2001), 0.0);
  EXPECT_EQ(ReferenceDate::secondsSince(y2001 + milliseconds(1500)), 1.5);
  EXPECT_EQ(ReferenceDate::fromSeconds(-86400.0), y2001 - hours(24));
  // Not a number, and a count far beyond what the clock can hold, give no date: converting such a
  // double to integer ticks is undefined in C++.
  EXPECT_FALSE(ReferenceDate::fromSeconds(std::nan("")));
  EXPECT_FALSE(ReferenceDate::fromSeconds(1e300));
}

} // namespace
} // namespace ossel

// The typed preferences: what each stored text reads as, writing, and who hears a change.
#include "Tavrin/agent/Preferences.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Each row: what the store holds for the font size; what every reader takes it for.
TEST(Preferences, EveryReaderTakesAStoredTextTheSameWay) {
  // Each row tests two independent settings side by side to save rows; no font size has a bearing
  // on the bypass value next to it.
  struct Case {
    std::optional<std::string> fontSize;
    double points;
    std::optional<std::string> bypass;
    bool allowBypass;
  };
  // A leading number is enough, so "13pt" reads as 13. Text without one, values that are not
  // finite and 1e400, too large for a double, read as 0. Bypassing is switched off by the exact
  // text "false" alone; "False", "0" and "false " leave it allowed.
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt, true},
      {"12.5", 12.5, "false", false},
      {"13pt", 13, "true", true},
      {" +14", 14, "no", true},
      {"junk", 0, "False", true},
      {"nan", 0, "", true},
      {"inf", 0, "0", true},
      {"", 0, "false ", true},
      {"1e400", 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fontSize.value_or("absent") + " / " + c.bypass.value_or("absent"));
    MemorySettings store;
    // An absent value is not stored at all, which keeps it apart from the row that stores empty
    // text.
    if (c.fontSize) store.setString("terminalFontSize", *c.fontSize);
    if (c.bypass) store.setString("allowBypassPermissions", *c.bypass);
    const Preferences read = Preferences::read(store);
    EXPECT_EQ(read.terminalFontSize, c.points);
    EXPECT_EQ(read.allowBypassPermissions, c.allowBypass);
  }
}

TEST(Preferences, WrittenValuesReadBackAndOnlyPreferenceChangesAreHeard) {
  MemorySettings store;
  std::vector<Preferences> heard;
  // The subscription lasts as long as this object, so it has to be kept in a variable.
  ScopedConnection listening =
      Preferences::subscribe(store, [&](const Preferences& changed) { heard.push_back(changed); });

  Preferences::write(store, &Preferences::terminalFontSize, 13.5);
  Preferences::write(store, &Preferences::allowBypassPermissions, false);
  // Not a preference, so of the four changes made to the store three are heard.
  store.setString("sidebarScope", "all");
  store.remove("terminalFontSize");

  EXPECT_EQ(store.string("allowBypassPermissions"), "false");
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].terminalFontSize, 13.5);
  EXPECT_TRUE(heard[0].allowBypassPermissions);
  EXPECT_EQ(heard[1].terminalFontSize, 13.5);
  EXPECT_FALSE(heard[1].allowBypassPermissions);
  // Removing the font size brings back its default of 0, while the bypass value written earlier
  // stays.
  EXPECT_EQ(heard[2], (Preferences{0, false}));

  // Assigning an empty connection ends the subscription, so the write that follows adds no fourth
  // entry.
  listening = {};
  Preferences::write(store, &Preferences::terminalFontSize, 9.0);
  EXPECT_EQ(heard.size(), 3u) << "a listener that let go hears nothing";
}

} // namespace
} // namespace tavrin

// DECRQSS and XTGETTCAP: exact replies, limits, framing, and the capability table checked in
// bulk against its rules.
#include "Vantrel/control/CapabilityTable.hpp"
#include "tests/Vantrel/control/ControlFixture.hpp"

#include <gtest/gtest.h>
#include <set>

namespace vantrel::testing {
namespace {

// Wraps a body in 7-bit DCS framing, which the tests use both to build requests and to state
// replies. The first tests send setting and capability queries through a terminal and compare
// exact replies. The last two read the capability table directly: one checks every entry against
// general rules, the other picks single entries whose values are easy to get wrong.
std::string dcs(const std::string& body) {
  return "\x1bP" + body + "\x1b\\";
}

TEST(StatusStringTests, StatusStrings) {
  // A reply starts with 1$r when the setting is known and with 0$r when it is not. The margins
  // case has to switch on mode 69 first, since CSI s means something else without it. Asking for
  // level 61 still reports 65;1.
  runReplyCases({
      {"scroll region", "", dcs("$qr"), dcs("1$r1;5r")},
      {"scroll region set", "\x1b[2;4r", dcs("$qr"), dcs("1$r2;4r")},
      {"rendition", "", dcs("$qm"), dcs("1$r0m")},
      {"rendition with colours", "\x1b[1;31m", dcs("$qm"),
       dcs("1$r" +
           [] {
             // The expected text is built from the same attribute, so this case checks that the
             // reply agrees with sgrParameters and leaves the exact spelling to that method.
             Attribute a;
             a.style.insert(CharacterStyle::bold);
             a.fg = Attribute::Color::ansi256(1);
             return a.sgrParameters();
           }() +
           "m")},
      {"protection", "\x1b[1\"q", dcs("$q\"q"), dcs("1$r1\"q")},
      {"conformance level", "\x1b[61\"p", dcs("$q\"p"), dcs("1$r65;1\"p")},
      {"margins", "\x1b[?69h\x1b[2;7s", dcs("$qs"), dcs("1$r2;7s")},
      {"cursor style", "\x1b[4 q", dcs("$q q"), dcs("1$r4 q")},
      {"attribute change extent", "\x1b[2*x", dcs("$q*x"), dcs("1$r2*x")},
      {"lines per page", "", dcs("$qt"), dcs("1$r5t")},
      {"lines per screen", "", dcs("$q*|"), dcs("1$r5*|")},
      {"status line type", "", dcs("$q$~"), dcs("1$r0$~")},
      {"active status display", "", dcs("$q$}"), dcs("1$r0$}")},
      {"unknown request", "", dcs("$qx"), dcs("0$r")},
      {"too long a request", "", dcs("$qabc"), dcs("0$r")},
      {"non-ASCII request", "", dcs("$q\xc3\xa9"), dcs("0$r")},
      {"8-bit framing", "\x1b G", dcs("$qr"),
       "\x90"
       "1$r1;5r\x9c"},
  });
}

TEST(StatusStringTests, CapabilityQueries) {
  const std::string termName = control::hexEncode("xterm-256color");
  // Names and values travel as hex: 524742 is "RGB" and 38 is "8". Each known name gets a reply of
  // its own, with the name in upper-case hex, so 436f comes back as 436F. A Boolean has no "="
  // part. Names that are unknown or malformed get no reply rather than a failure.
  runReplyCases({
      {"RGB", "", dcs("+q524742"), dcs("1+r524742=38")},
      {"two names, two replies", "", dcs("+q524742;436f"),
       dcs("1+r524742=38") + dcs("1+r436F=323536")},
      {"Boolean", "", dcs("+q616d"), dcs("1+r616D")},
      {"terminal name", "", dcs("+q544e"), dcs("1+r544E=" + termName)},
      {"odd length", "", dcs("+q54"), ""},
      {"not hexadecimal", "", dcs("+q5G"), ""},
      {"unknown name", "", dcs("+q7a7a"), ""},
      {"empty pieces are skipped", "", dcs("+q;524742;"), dcs("1+r524742=38")},
      {"always 7-bit", "\x1b G", dcs("+q524742"), dcs("1+r524742=38")},
  });
}

TEST(StatusStringTests, CapabilityQueriesArriveInPieces) {
  ControlFixture fx;
  const std::string query = dcs("+q524742");
  // Feeding one byte at a time also splits the closing ESC \, so the parser must keep its state
  // and the partial body between calls.
  for (char c : query) fx.feed(std::string(1, c));
  EXPECT_EQ(fx.control->replies, dcs("1+r524742=38"));
}

TEST(StatusStringTests, CapabilityTableFollowsItsRules) {
  const auto table = control::terminfoCapabilities();
  // Pins the size, so adding or removing an entry means changing this number too.
  ASSERT_EQ(table.size(), 271u);
  std::set<std::string_view> names;
  std::set<std::string_view> booleans;
  for (const control::TerminfoCapability& capability : table) {
    SCOPED_TRACE(std::string(capability.name));
    // The insertion reports false for a name that was already seen.
    EXPECT_TRUE(names.insert(capability.name).second);
    if (capability.isBoolean) {
      booleans.insert(capability.name);
      EXPECT_TRUE(capability.value.empty());
    } else {
      EXPECT_FALSE(capability.value.empty());
    }
    // Parameterised values are in source notation; the others hold real control bytes.
    const bool parameterised = capability.value.find('%') != std::string_view::npos;
    // The notations must not mix. Here "\\E" is two characters, a backslash and an E, as in Pst,
    // while kf1 holds a real escape byte.
    if (parameterised)
      EXPECT_EQ(capability.value.find('\x1b'), std::string_view::npos);
    else
      EXPECT_EQ(capability.value.find("\\E"), std::string_view::npos);
    const std::string key = control::hexEncode(capability.name);
    // Builds the reply from the table entry, so each name is also looked up through its hex form.
    const std::string expected =
        "\x1bP1+r" + key +
        (capability.isBoolean ? "" : "=" + control::hexEncode(capability.value)) + "\x1b\\";
    EXPECT_EQ(control::capabilityReply(key), expected);
  }
  // Lists every Boolean, so an entry whose flag is wrong shows up here even if its value is empty.
  EXPECT_EQ(booleans,
            (std::set<std::string_view>{"AX", "Su", "Tc", "XT", "am", "bce", "ccc", "fullkbd", "hs",
                                        "km", "mc5i", "mir", "msgr", "npc", "xenl"}));
  // The order is by byte value, which puts upper-case names before lower-case ones.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(StatusStringTests, KeyFamiliesOfTheCapabilityTable) {
  auto value = [](std::string_view name) {
    for (const control::TerminfoCapability& capability : control::terminfoCapabilities())
      if (capability.name == name) return std::string(capability.value);
    // A marker that differs from every expected value, so an absent name cannot pass for an empty
    // one.
    return std::string("<missing>");
  };
  // Function keys go in groups of twelve, with modifiers 2, 5, 6, 3 and 4 after the plain group.
  // For kf60, the group starting at kf49 has modifier 3 and 60 is its twelfth key, so F12's code
  // 24 gives 24;3. Names such as kUP without a digit use modifier 2, and otherwise the digit is
  // the modifier.
  const std::pair<const char*, const char*> keys[] = {
      {"kf1", "\x1bOP"},
      {"kf4", "\x1bOS"},
      {"kf5", "\x1b[15~"},
      {"kf12", "\x1b[24~"},
      {"kf13", "\x1b[1;2P"},
      {"kf24", "\x1b[24;2~"},
      {"kf25", "\x1b[1;5P"},
      {"kf37", "\x1b[1;6P"},
      {"kf49", "\x1b[1;3P"},
      {"kf60", "\x1b[24;3~"},
      {"kf61", "\x1b[1;4P"},
      {"kf63", "\x1b[1;4R"},
      {"kUP", "\x1b[1;2A"},
      {"kUP7", "\x1b[1;7A"},
      {"kEND5", "\x1b[1;5F"},
      {"kIC", "\x1b[2;2~"},
      {"kDC3", "\x1b[3;3~"},
      {"kNXT6", "\x1b[6;6~"},
      {"kPRV", "\x1b[5;2~"},
      {"kbs", "\x7f"},
      {"acsc", "++,,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~"},
      {"cnorm", "\x1b[?12l\x1b[?25h"},
      {"rs1", "\x1b]\x1b\\\x1b"
              "c"},
      {"Pst", "\\E]7501;%p1%s\\E\\\\"},
  };
  for (const auto& [name, expected] : keys) {
    SCOPED_TRACE(name);
    EXPECT_EQ(value(name), expected);
  }
}

} // namespace
} // namespace vantrel::testing

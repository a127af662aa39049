#include "base/peer_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerText, SecretsAreReplacedBeforeTheCutSoNoneSurvivesAtTheEdge) {
  // The secret straddles the cap: cutting first would leave its first half in the text.
  std::string text = std::string(10, 'x') + "hunter2hunter2" + "tail";
  std::string out = base::PeerText(text, {"hunter2", ""}, 12);
  EXPECT_EQ(out.find("hunt"), std::string::npos) << out;
  EXPECT_EQ(out, "xxxxxxxxxx[r... (34 bytes in all)");
  // A secret whose replacement contains it is not replaced for ever.
  EXPECT_EQ(base::PeerText("a[redacted]b", {"redacted"}), "a[[redacted]]b");
}

TEST(PeerText, ShortTextIsKeptAndLongTextIsCutOnACharacterBoundary) {
  EXPECT_EQ(base::CapForLog("short"), "short");
  EXPECT_EQ(base::CapForLog(std::string(4096, 'a')), std::string(4096, 'a'));
  std::string big(20'000'000, 'b');
  std::string out = base::CapForLog(big);
  EXPECT_LT(out.size(), 4200u);
  EXPECT_NE(out.find("(20000000 bytes in all)"), std::string::npos);
  // "é" is two bytes; a cap of 2 falls inside the second one and backs off to its start.
  EXPECT_EQ(base::CapForLog("aéb", 2), "a... (4 bytes in all)");
}

}  // namespace

/*
 * Table-driven tests for evaluate_policy and allow_verdict. Each case evaluates an app version
 * against a PolicyDoc. It checks the action, message and reason, and checks that min_supported,
 * app_version and source come back unchanged. Taken together, the cases fix the order of
 * decisions. The blocked list is scanned first, and the first entry whose version is "*" or equals
 * the app text exactly decides. Only after that is min_supported read as up to three numeric
 * pieces and compared. A minimum that cannot be read always yields "allow".
 */
#include "policy/policy_eval.h"

#include <gtest/gtest.h>

namespace vz::policy {
namespace {

// The expected text inserts both version strings exactly as given. A minimum written "V0.3.0"
// therefore appears with its prefix even though the comparison ignores it.
std::string upgrade_message(const std::string& app, const std::string& min) {
  return "当前版本 v" + app + " 过旧（政策最低支持 v" + min + "），请升级后继续使用。";
}

// The braces fill issued_at, min_supported and blocked in that order. The result has only a
// minimum and no blocked entries.
PolicyDoc min_doc(std::string min) {
  return PolicyDoc{"", std::move(min), {}};
}

TEST(EvaluatePolicy, Verdicts) {
  // The "*" entry has an empty reason and message, so the verdict falls back to reason "blocked"
  // and the default stopped text. Its minimum of 0.1.0 is never consulted.
  const PolicyDoc star_only{"", "0.1.0", {{"*", "", ""}}};
  const PolicyDoc security{"", "", {{"0.2.19", "security", "请立即升级"}}};
  // An entry matches only on exact text, so neither a "V" prefix nor a trailing blank matches
  // "0.2.19".
  const PolicyDoc security_v{"", "", {{"V0.2.19", "security", "请立即升级"}}};
  const PolicyDoc blank_after{"", "", {{"0.2.19 ", "", ""}}};
  // An empty version is skipped rather than treated as a wildcard, so the second "*" entry decides
  // with its own texts.
  const PolicyDoc empty_first{"", "", {{"", "skip", "skip"}, {"*", "all", "全部停用"}}};
  // The app is both blocked and below 0.3.0, and the blocked result wins. The entry has a message
  // but no reason, so the reason falls back to "blocked".
  const PolicyDoc blocked_and_old{"", "0.3.0", {{"0.2.19", "", "停用"}}};
  const PolicyDoc first_match{
      "", "", {{"0.2.18", "a", "A"}, {"0.2.19", "b", "B"}, {"*", "c", "C"}}};

  struct Case {
    const char* name;
    std::string app;
    PolicyDoc doc;
    std::string action, message, reason;
  };
  // Message used when a matching entry has no message of its own.
  const std::string stopped = "当前版本已停用。";
  // The cases come in four groups: blocked-list matching, numeric comparison with the minimum,
  // minima that cannot be read (all allow), and suffix handling. The "largest u64" pair shows
  // pieces are held as unsigned 64-bit values. One more than that maximum cannot be read, so it
  // allows. In the suffix cases, an app "0.3.0-rc.1" or "0.3.0+5" counts as below a plain "0.3.0".
  // When both sides carry suffixes with equal numbers, the result is allow.
  const Case cases[] = {
      {"star blocks whatever min_supported says", "9.9.9", star_only, "blocked", stopped,
       "blocked"},
      {"exact entry with its own texts", "0.2.19", security, "blocked", "请立即升级", "security"},
      {"entry with a prefix does not match", "0.2.19", security_v, "allow", "", ""},
      {"entry with a blank does not match", "0.2.19", blank_after, "allow", "", ""},
      {"empty version is skipped", "0.2.19", empty_first, "blocked", "全部停用", "all"},
      {"blocked wins over too old", "0.2.19", blocked_and_old, "blocked", "停用", "blocked"},
      {"first matching entry decides", "0.2.19", first_match, "blocked", "B", "b"},

      {"below the minimum", "0.2.19", min_doc("0.3.0"), "upgrade_required",
       upgrade_message("0.2.19", "0.3.0"), "min_supported"},
      {"equal", "0.2.19", min_doc("0.2.19"), "allow", "", ""},
      {"missing patch counts 0", "0.2.19", min_doc("0.2"), "allow", "", ""},
      {"minimum with a suffix", "0.2.19", min_doc("0.2.19-beta"), "allow", "", ""},
      {"minimum between blanks", "0.2.19", min_doc(" 0.2.19\u3000"), "allow", "", ""},
      {"minimum with a capital V", "0.2.19", min_doc("V0.1"), "allow", "", ""},
      {"major alone", "0.2.19", min_doc("1"), "upgrade_required", upgrade_message("0.2.19", "1"),
       "min_supported"},
      {"v prefix read, text inserted unchanged", "0.2.19", min_doc("V0.3.0"), "upgrade_required",
       upgrade_message("0.2.19", "V0.3.0"), "min_supported"},
      {"repeated prefix", "0.2.19", min_doc("vV0.3"), "upgrade_required",
       upgrade_message("0.2.19", "vV0.3"), "min_supported"},
      {"leading zeros", "0.2.19", min_doc("00.002.020"), "upgrade_required",
       upgrade_message("0.2.19", "00.002.020"), "min_supported"},
      {"numbers compared, not texts", "0.10.0", min_doc("0.9.9"), "allow", "", ""},
      {"largest u64", "18446744073709551614", min_doc("18446744073709551615"), "upgrade_required",
       upgrade_message("18446744073709551614", "18446744073709551615"), "min_supported"},
      {"higher major, lower minor", "1.0.0", min_doc("0.9.0"), "allow", "", ""},

      {"empty minimum", "0.2.19", min_doc(""), "allow", "", ""},
      {"word as minimum", "0.2.19", min_doc("latest"), "allow", "", ""},
      {"four pieces", "0.2.19", min_doc("1.2.3.4"), "allow", "", ""},
      {"trailing point", "0.2.19", min_doc("1.2.3."), "allow", "", ""},
      {"empty piece", "0.2.19", min_doc("1..2"), "allow", "", ""},
      {"leading point", "0.2.19", min_doc(".1"), "allow", "", ""},
      {"above u64", "0.2.19", min_doc("18446744073709551616"), "allow", "", ""},
      {"blank inside", "0.2.19", min_doc("1. 2"), "allow", "", ""},
      {"asterisk", "0.2.19", min_doc("*"), "allow", "", ""},
      {"only a suffix", "0.2.19", min_doc("-1"), "allow", "", ""},
      {"unreadable app version", "dev", min_doc("9.0.0"), "allow", "", ""},

      {"pre-release of the minimum", "0.3.0-rc.1", min_doc("0.3.0"), "upgrade_required",
       upgrade_message("0.3.0-rc.1", "0.3.0"), "min_supported"},
      {"build of the minimum", "0.3.0+5", min_doc("0.3.0"), "upgrade_required",
       upgrade_message("0.3.0+5", "0.3.0"), "min_supported"},
      {"suffixes are not compared", "0.3.0-rc.1", min_doc("0.3.0-rc.2"), "allow", "", ""},
      {"plus and minus alike", "0.3.0+5", min_doc("0.3.0-rc.2"), "allow", "", ""},
      {"suffix on a higher version", "0.3.1-rc.1", min_doc("0.3.0"), "allow", "", ""},
      {"empty document", "0.2.19", PolicyDoc{}, "allow", "", ""},
  };
  // Every case also checks that the echoed fields equal the inputs, whatever the action.
  for (const auto& c : cases) {
    // The source label is opaque to evaluation and is only copied into the verdict.
    const PolicyVerdict v = evaluate_policy(c.app, c.doc, "network");
    EXPECT_EQ(v.action, c.action) << c.name;
    EXPECT_EQ(v.message, c.message) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.min_supported, c.doc.min_supported) << c.name;
    EXPECT_EQ(v.app_version, c.app) << c.name;
    EXPECT_EQ(v.source, "network") << c.name;
  }
}

// allow_verdict ignores the blocked list, even a "*" entry, yet still carries the document's
// minimum and the given source. With an empty document, min_supported is the empty string.
TEST(AllowVerdict, CarriesMinimumAndSource) {
  const PolicyVerdict v =
      allow_verdict("0.2.19", PolicyDoc{"x", "0.1", {{"*", "r", "m"}}}, "cache");
  // The JSON member order is fixed as action, message, reason, min_supported, app_version, source.
  EXPECT_EQ(verdict_to_json(v),
            R"({"action":"allow","message":"","reason":"","min_supported":"0.1",)"
            R"("app_version":"0.2.19","source":"cache"})");
  EXPECT_EQ(verdict_to_json(allow_verdict("0.2.19", PolicyDoc{}, "none")),
            R"({"action":"allow","message":"","reason":"","min_supported":"",)"
            R"("app_version":"0.2.19","source":"none"})");
}

}  // namespace
}  // namespace vz::policy

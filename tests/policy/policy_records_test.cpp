/*
 * Tests for reading and writing policy records. One test drives read_policy_doc through a table of
 * accepted and rejected texts; another does the same for read_policy_cache. Others check that
 * serialize_policy_cache escapes exactly and round-trips through read_policy_cache, including a
 * real minisign signature that must still verify afterwards. The remaining tests check
 * verdict_to_json member order and the UTC text produced by utc_text_at and utc_now_text. The
 * describe helpers flatten a record into one bracketed string, so a mismatch prints every field at
 * once.
 */
#include "policy/policy_records.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "policy/signature.h"

namespace vz::policy {
namespace {

// Brackets make empty fields visible. Entries are listed in order as version|reason|message, so an
// entry's position and field placement are both compared.
std::string describe(const PolicyDoc& d) {
  std::string s = "issued_at=[" + d.issued_at + "] min_supported=[" + d.min_supported + "]";
  for (const auto& e : d.blocked) {
    s += " {" + e.version + "|" + e.reason + "|" + e.message + "}";
  }
  return s;
}

// Fields appear in the order cached_at, payload, sig.
std::string describe(const PolicyCache& c) {
  return "[" + c.cached_at + "][" + c.payload + "][" + c.sig + "]";
}

// Builds an unknown member "x" holding depth nested empty arrays, followed by min_supported "1".
// With a depth of 20000, the parser must skip the whole nesting and still read the member after
// it.
std::string nested(int depth) {
  return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
         ",\"min_supported\":\"1\"}";
}

// Accepted documents are either an object or a positional array (issued_at, min_supported,
// blocked). Each blocked entry is an object or an array of at most three strings, with missing
// fields left empty. Unknown members are skipped whatever they hold, but must still be well-formed
// strict JSON. Known members must have the right type, must not repeat, and the text must hold
// exactly one value with only JSON white space around it.
TEST(ReadPolicyDoc, AcceptanceRules) {
  // Failing cases carry an empty doc only to fill the struct; their doc is never compared.
  const PolicyDoc empty;
  // Entry fields are version, reason, message. The second entry has only a version.
  const PolicyDoc full{"2026-03-01", "0.3.0", {{"0.2.1", "security", "请升级"}, {"0.2.2", "", ""}}};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    PolicyDoc doc;
  };
  // All cases before the empty-text case must be accepted; it and everything after must be
  // rejected.
  const Case cases[] = {
      {"empty object", "{}", true, empty},
      {"empty array", "[]", true, empty},
      {"empty blocked list", R"({"blocked":[]})", true, empty},
      {"white space around", " \t\r\n{}\n\r\t ", true, empty},
      {"object form",
       R"({"issued_at":"2026-03-01","min_supported":"0.3.0","blocked":[)"
       R"({"version":"0.2.1","reason":"security","message":"请升级"},{"version":"0.2.2"}]})",
       true, full},
      {"array form, entries in both forms",
       R"(["2026-03-01","0.3.0",[["0.2.1","security","请升级"],{"version":"0.2.2"}]])", true, full},
      {"members in another order",
       R"({"blocked":[{"message":"请升级","reason":"security","version":"0.2.1"},["0.2.2"]],)"
       R"("min_supported":"0.3.0","issued_at":"2026-03-01"})",
       true, full},
      {"short array form", R"(["2026-03-01"])", true, PolicyDoc{"2026-03-01", "", {}}},
      {"entry with only its version", R"({"blocked":[{"version":"0.1"}]})", true,
       PolicyDoc{"", "", {{"0.1", "", ""}}}},
      {"empty entry array", R"({"blocked":[[]]})", true, PolicyDoc{"", "", {{"", "", ""}}}},
      {"unknown members skipped, nested values too",
       R"({"min_supported":"0.3.0","extra":{"a":[1,{"b":[null,true,-1.5e3,"s"]}]},"n":-1,)"
       R"("t":false,"z":null,"blocked":[{"version":"1","note":{"x":[{}]}}]})",
       true, PolicyDoc{"", "0.3.0", {{"1", "", ""}}}},
      {"unknown member twice", R"({"x":1,"x":{}})", true, empty},
      {"member names compared after unescaping", R"({"min\u005fsupported":"1.0"})", true,
       PolicyDoc{"", "1.0", {}}},
      {"member names are case-sensitive", R"({"Min_supported":1,"BLOCKED":null})", true, empty},
      {"string escapes", R"({"issued_at":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})", true,
       PolicyDoc{"a\"b\\c/d\n\u00e9\U0001F600", "", {}}},
      {"deep nesting in an unknown member", nested(20000), true, PolicyDoc{"", "1", {}}},
      {"numbers beyond double range in unknown members",
       R"({"x":1e400,"min_supported":"1","y":[-1e400,{"z":1E+400}],"w":-0.5e99999})", true,
       PolicyDoc{"", "1", {}}},
      {"integer of 400 digits in an unknown member", "{\"x\":1" + std::string(400, '0') + "}", true,
       empty},
      {"number beyond double range inside a blocked entry",
       R"({"blocked":[{"version":"*","n":1e400},{"reason":"r","m":[-1e400]}]})", true,
       PolicyDoc{"", "", {{"*", "", ""}, {"", "r", ""}}}},
      {"number below double range in an unknown member", R"({"x":1e-400})", true, empty},
      {"such a number inside a text stays text", R"({"issued_at":"a\"1e400","x":1e400})", true,
       PolicyDoc{"a\"1e400", "", {}}},

      {"empty text", "", false, empty},
      {"only white space", " \n", false, empty},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, empty},
      {"byte-order mark alone", "\xEF\xBB\xBF", false, empty},
      {"trailing text", "{} x", false, empty},
      {"second value", "{}{}", false, empty},
      {"trailing comma after the value", "{},", false, empty},
      {"no-break space before", "\u00a0{}", false, empty},
      {"vertical tab after", "{}\v", false, empty},
      {"NUL after", std::string("{}\0", 3), false, empty},
      {"raw NUL in a string", std::string("{\"issued_at\":\"\0\"}", 17), false, empty},
      {"top-level string", R"("text")", false, empty},
      {"top-level number", "1", false, empty},
      {"top-level null", "null", false, empty},
      {"top-level boolean", "true", false, empty},
      {"number for min_supported", R"({"min_supported":1})", false, empty},
      {"number beyond double range for min_supported", R"({"min_supported":1e400})", false, empty},
      {"number beyond double range as an entry element", R"({"blocked":[["*",-1e400]]})", false,
       empty},
      {"number beyond double range as an entry", R"({"blocked":[1e400]})", false, empty},
      {"number beyond double range at the top", "1e400", false, empty},
      {"ill-formed number beyond double range", R"({"x":01e400})", false, empty},
      {"number beyond double range with trailing letters", R"({"x":1e400x})", false, empty},
      {"null for min_supported", R"({"min_supported":null})", false, empty},
      {"array for issued_at", R"([[]])", false, empty},
      {"null for blocked", R"({"blocked":null})", false, empty},
      {"object for blocked", R"({"blocked":{}})", false, empty},
      {"text as entry", R"({"blocked":["0.1"]})", false, empty},
      {"null as entry", R"({"blocked":[null]})", false, empty},
      {"number inside an entry", R"({"blocked":[["0.1",2]]})", false, empty},
      {"issued_at twice", R"({"issued_at":"a","issued_at":"b"})", false, empty},
      {"version twice", R"({"blocked":[{"version":"1","version":"2"}]})", false, empty},
      {"fourth top-level element", R"(["a","b",[],"c"])", false, empty},
      {"fourth entry element", R"({"blocked":[["a","b","c","d"]]})", false, empty},
      {"trailing comma in an object", R"({"issued_at":"a",})", false, empty},
      {"trailing comma in an array", R"(["a",])", false, empty},
      {"comment", "/* c */{}", false, empty},
      {"single quotes", "{'issued_at':'a'}", false, empty},
      {"raw tab in a string", "{\"issued_at\":\"a\tb\"}", false, empty},
      {"raw line feed in a string", "{\"issued_at\":\"a\nb\"}", false, empty},
      {"ill-formed UTF-8 in a value", "{\"issued_at\":\"\xff\"}", false, empty},
      {"ill-formed UTF-8 in an unknown member", "{\"x\":\"\xc3\x28\"}", false, empty},
      {"ill-formed UTF-8 in a name", "{\"\xed\xa0\x80\":1}", false, empty},
      {"lone high surrogate", R"({"issued_at":"\ud800"})", false, empty},
      {"lone low surrogate", R"({"issued_at":"\udc00x"})", false, empty},
      {"bad escape", R"({"issued_at":"\x41"})", false, empty},
      {"leading zero", R"({"x":01})", false, empty},
      {"bare fraction", R"({"x":.5})", false, empty},
      {"plus sign", R"({"x":+1})", false, empty},
      {"NaN", R"({"x":NaN})", false, empty},
      {"cut literal", R"({"x":tru})", false, empty},
      {"unclosed object", R"({"issued_at":"a")", false, empty},
  };
  for (const auto& c : cases) {
    const auto got = read_policy_doc(c.text);
    // A rejection must always come with a non-empty error text.
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    // The documents are compared only when both sides agree on success, so a wrong verdict is
    // reported once.
    if (got.ok() && c.ok) {
      EXPECT_EQ(describe(*got), describe(c.doc)) << c.name;
    }
    if (!got.ok()) {
      EXPECT_FALSE(got.error().empty()) << c.name;
    }
  }
}

// Unlike a policy document, a cache record needs all three strings: either every named member, or
// an array of exactly three. Unknown members are skipped as in read_policy_doc.
TEST(ReadPolicyCache, AllThreeMembersRequired) {
  const PolicyCache tps{"t", "p", "s"};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object form", R"({"cached_at":"t","payload":"p","sig":"s"})", true},
      {"another order, unknown member", R"({"sig":"s","x":[1,{}],"payload":"p","cached_at":"t"})",
       true},
      {"array of three texts", R"(["t","p","s"])", true},
      {"without cached_at", R"({"payload":"p","sig":"s"})", false},
      {"without payload", R"({"cached_at":"t","sig":"s"})", false},
      {"without sig", R"({"cached_at":"t","payload":"p"})", false},
      {"empty object", "{}", false},
      {"array of two", R"(["t","p"])", false},
      {"empty array", "[]", false},
      {"array of four", R"(["t","p","s","x"])", false},
      {"sig twice", R"({"cached_at":"t","payload":"p","sig":"s","sig":"s"})", false},
      {"null cached_at", R"({"cached_at":null,"payload":"p","sig":"s"})", false},
      {"number in the array", R"(["t","p",1])", false},
      {"number beyond double range in an unknown member",
       R"({"cached_at":"t","x":-1e400,"payload":"p","sig":"s"})", true},
      {"number beyond double range for sig", R"(["t","p",1e400])", false},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"(["t","p","s"])",
       false},
      {"top-level string", R"("t")", false},
  };
  for (const auto& c : cases) {
    const auto got = read_policy_cache(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (got.ok() && c.ok) {
      EXPECT_EQ(describe(*got), describe(tps)) << c.name;
    }
  }
}

TEST(SerializePolicyCache, EscapesExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"/", "/"},
      {"\b", R"(\b)"},
      {"\f", R"(\f)"},
      {"\n", R"(\n)"},
      {"\r", R"(\r)"},
      {"\t", R"(\t)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x0b", R"(\u000b)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {"中文", "中文"},
      {"\u2028", "\u2028"},
      {"\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    // The test string goes into cached_at, with the other two members left empty, to fix the whole
    // output shape.
    EXPECT_EQ(serialize_policy_cache({c.in, "", ""}),
              R"({"cached_at":")" + c.out + R"(","payload":"","sig":""})")
        << c.out;
  }
}

// The payload mixes quotes, escaped quotes, tabs, CR LF and control bytes. Reading the serialized
// text back must restore every field byte for byte.
TEST(SerializePolicyCache, RoundTripsByteForByte) {
  const PolicyCache cache{"2026-03-01T08:05:09Z",
                          "{\n  \"message\": \"请升级 \\\"0.3\\\"\t/\"\r\n}\x01\x1f\x7f\b\f",
                          "untrusted comment: x\nRWQ+/=\n"};
  const std::string text = serialize_policy_cache(cache);
  EXPECT_EQ(text, R"({"cached_at":"2026-03-01T08:05:09Z",)"
                  R"("payload":"{\n  \"message\": \"请升级 \\\"0.3\\\"\t/\"\r\n}\u0001\u001f)"
                  "\x7f"
                  R"(\b\f","sig":"untrusted comment: x\nRWQ+/=\n"})");
  const auto back = read_policy_cache(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->cached_at, cache.cached_at);
  EXPECT_EQ(back->payload, cache.payload);
  EXPECT_EQ(back->sig, cache.sig);
}

// Opens the fixture in binary mode so line ends reach the signature code unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VZ_MINISIGN_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SerializePolicyCache, StoredSignatureStillVerifies) {
  const std::string pub = fixture("a.pub");
  // verify_signature takes the Base64 of the whole public key file. sodium_base64_ENCODED_LEN
  // counts a terminating NUL, which pop_back removes.
  std::string key(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(key.data(), key.size(), reinterpret_cast<const unsigned char*>(pub.data()),
                    pub.size(), sodium_base64_VARIANT_ORIGINAL);
  key.pop_back();

  // Verifying before and after the round trip shows the stored payload and signature text are kept
  // exactly; one changed byte would fail verification.
  const PolicyCache cache{utc_now_text(), fixture("policy.json"), fixture("policy.json.minisig")};
  ASSERT_TRUE(verify_signature(cache.payload, cache.sig, key));
  const auto back = read_policy_cache(serialize_policy_cache(cache));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(verify_signature(back->payload, back->sig, key));
  const auto doc = read_policy_doc(back->payload);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(describe(*doc),
            "issued_at=[2026-03-01T08:00:00Z] min_supported=[0.2.0] "
            "{0.1.9|security|该版本存在安全问题，请立即升级。\t\"紧急\"}");
}

TEST(VerdictToJson, AllMembersInOrderEvenWhenEmpty) {
  // A default verdict still emits all six members, with empty strings.
  EXPECT_EQ(verdict_to_json({}),
            R"({"action":"","message":"","reason":"","min_supported":"","app_version":"",)"
            R"("source":""})");
  // The brace fields are action, message, reason, min_supported, app_version, source, matching the
  // JSON order.
  EXPECT_EQ(verdict_to_json({"upgrade_required", "当前版本 v0.2.19 过旧", "min_supported", "0.3.0",
                             "0.2.19", "network"}),
            R"({"action":"upgrade_required","message":"当前版本 v0.2.19 过旧",)"
            R"("reason":"min_supported","min_supported":"0.3.0","app_version":"0.2.19",)"
            R"("source":"network"})");
}

// Negative inputs, down to INT64_MIN, clamp to the epoch. The century leap rules are applied, and
// years past 9999 print with more digits, up to the year reached at INT64_MAX.
TEST(UtcText, ProlepticGregorianUtc) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {INT64_MIN, "1970-01-01T00:00:00Z"},
      {1772352309, "2026-03-01T08:05:09Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {INT64_MAX, "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utc_text_at(c.seconds), c.text) << c.seconds;

  // Floors to whole seconds so the values compare with utc_text_at.
  const auto now = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  // Reading the clock before and after lets the check pass even if a second boundary falls between
  // the reads.
  const auto before = now();
  const std::string text = utc_now_text();
  const auto after = now();
  // Each "d" stands for an ASCII digit; every other character must match exactly.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i]) << text;
  }
  EXPECT_TRUE(text == utc_text_at(before) || text == utc_text_at(after)) << text;
}

}  // namespace
}  // namespace vz::policy

#include "policy/policy_records.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "util/json_text.h"

namespace vz::policy {
namespace {

// ---- Reading -------------------------------------------------------------------------------

enum class Record { Doc, Entry, Cache };

enum class FieldKind { Text, EntryList };

struct Field {
  std::string_view name;
  FieldKind kind;
};

// Member order matters: it is the element order of the array form.
constexpr std::array<Field, 3> kDocFields{{{"issued_at", FieldKind::Text},
                                           {"min_supported", FieldKind::Text},
                                           {"blocked", FieldKind::EntryList}}};
constexpr std::array<Field, 3> kEntryFields{
    {{"version", FieldKind::Text}, {"reason", FieldKind::Text}, {"message", FieldKind::Text}}};
constexpr std::array<Field, 3> kCacheFields{
    {{"cached_at", FieldKind::Text}, {"payload", FieldKind::Text}, {"sig", FieldKind::Text}}};

std::span<const Field> fields_of(Record r) {
  switch (r) {
    case Record::Doc:
      return kDocFields;
    case Record::Entry:
      return kEntryFields;
    case Record::Cache:
      break;
  }
  return kCacheFields;
}

std::string record_name(Record r) {
  switch (r) {
    case Record::Doc:
      return "struct PolicyDoc";
    case Record::Entry:
      return "struct BlockedEntry";
    case Record::Cache:
      break;
  }
  return "struct PolicyCache";
}

// Reads one record from the SAX events of nlohmann's strict parser, which already rejects what is
// not RFC 8259 JSON (comments, trailing commas, raw controls, ill-formed UTF-8, lone surrogates)
// and anything after the top-level value. This handler adds the record rules: the top-level and
// entry types, member types, duplicates, array lengths and required members. Unknown members are
// skipped by depth counting, so nested values of any depth cost no recursion here either.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(Record root) : root_(root) {}

  PolicyDoc& doc() { return doc_; }
  PolicyCache& cache() { return cache_; }
  const std::string& error() const { return error_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& val) override {
    if (skip_depth_ > 0) return true;
    const auto slot = next_slot();
    if (!slot) return false;
    if (slot->kind == Slot::Skip) return true;
    if (slot->kind != Slot::Text) return type_error("string", *slot);
    *slot->target = std::move(val);
    return true;
  }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const auto slot = next_slot();
    if (!slot) return false;
    if (slot->kind == Slot::Skip) return skip_depth_ = 1, true;
    if (slot->kind != Slot::Record) return type_error("map", *slot);
    begin_record(slot->record, Frame::Object);
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const auto slot = next_slot();
    if (!slot) return false;
    switch (slot->kind) {
      case Slot::Skip:
        skip_depth_ = 1;
        return true;
      case Slot::Record:
        begin_record(slot->record, Frame::Array);
        return true;
      case Slot::EntryList:
        stack_.push_back(Frame{Frame::List, Record::Entry});
        return true;
      case Slot::Text:
        break;
    }
    return type_error("sequence", *slot);
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    Frame& top = stack_.back();  // keys only come inside an object the handler opened
    const auto fields = fields_of(top.record);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (top.seen & (1u << i)) return fail("duplicate field `" + name + "`");
      top.seen |= 1u << i;
      top.pending = static_cast<int>(i);
      return true;
    }
    top.pending = kSkip;
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Frame top = stack_.back();
    stack_.pop_back();
    if (top.record == Record::Cache) {
      for (std::size_t i = 0; i < kCacheFields.size(); ++i) {
        if (!(top.seen & (1u << i))) {
          return fail("missing field `" + std::string(kCacheFields[i].name) + "`");
        }
      }
    }
    return true;
  }

  bool end_array() override {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Frame top = stack_.back();
    stack_.pop_back();
    if (top.kind == Frame::Array && top.record == Record::Cache && top.next < kCacheFields.size()) {
      return fail("invalid length " + std::to_string(top.next) +
                  ", expected struct PolicyCache with 3 elements");
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

 private:
  static constexpr int kSkip = -2;

  struct Frame {
    enum Kind { Object, Array, List } kind;
    Record record;
    int pending = -1;      // Object: index of the member whose value comes next, or kSkip
    std::size_t next = 0;  // Array: index of the next element
    unsigned seen = 0;     // Object: one bit per member already read
  };

  // What the next value must be.
  struct Slot {
    enum Kind { Record, Text, EntryList, Skip } kind;
    policy::Record record = policy::Record::Doc;  // for Record
    std::string* target = nullptr;                // for Text
    std::string expected;
  };

  std::string* text_target(policy::Record r, std::size_t i) {
    switch (r) {
      case policy::Record::Doc:
        return i == 0 ? &doc_.issued_at : &doc_.min_supported;
      case policy::Record::Entry: {
        BlockedEntry& e = doc_.blocked.back();
        return i == 0 ? &e.version : i == 1 ? &e.reason : &e.message;
      }
      case policy::Record::Cache:
        break;
    }
    return i == 0 ? &cache_.cached_at : i == 1 ? &cache_.payload : &cache_.sig;
  }

  Slot field_slot(policy::Record r, std::size_t i) {
    if (fields_of(r)[i].kind == FieldKind::EntryList) {
      return Slot{Slot::EntryList, r, nullptr, "a sequence"};
    }
    return Slot{Slot::Text, r, text_target(r, i), "a string"};
  }

  std::optional<Slot> next_slot() {
    if (stack_.empty()) return Slot{Slot::Record, root_, nullptr, record_name(root_)};
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Object:
        if (top.pending == kSkip) return Slot{Slot::Skip, policy::Record::Doc, nullptr, ""};
        return field_slot(top.record, static_cast<std::size_t>(top.pending));
      case Frame::Array:
        if (top.next >= fields_of(top.record).size()) {
          fail("trailing characters: more than " + std::to_string(top.next) + " elements in " +
               record_name(top.record));
          return std::nullopt;
        }
        return field_slot(top.record, top.next++);
      case Frame::List:
        break;
    }
    return Slot{Slot::Record, policy::Record::Entry, nullptr, record_name(policy::Record::Entry)};
  }

  void begin_record(policy::Record r, Frame::Kind kind) {
    if (r == policy::Record::Entry) doc_.blocked.emplace_back();
    stack_.push_back(Frame{kind, r});
  }

  bool scalar(const char* what) {
    if (skip_depth_ > 0) return true;
    const auto slot = next_slot();
    if (!slot) return false;
    if (slot->kind == Slot::Skip) return true;
    return type_error(what, *slot);
  }

  bool type_error(const char* found, const Slot& slot) {
    return fail(std::string("invalid type: ") + found + ", expected " + slot.expected);
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  const policy::Record root_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  PolicyDoc doc_;
  PolicyCache cache_;
  std::string error_;
};

bool read_record(std::string_view text, RecordReader& reader, std::string* error) {
  // nlohmann steps over a UTF-8 byte-order mark at the start; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    *error = "invalid value: byte-order mark at the start";
    return false;
  }
  // nlohmann also takes a NUL byte between tokens as the end of the input. RFC 8259 allows a raw
  // NUL nowhere (inside strings it must be escaped), so any NUL byte ends the read here.
  if (text.find('\0') != std::string_view::npos) {
    *error = "invalid value: NUL byte";
    return false;
  }
  try {
    // A number past a double's range is JSON, and a member of another name is skipped whatever its
    // value.
    const auto tamed = util::with_overflowing_numbers_as_zero(text);
    if (tamed) text = *tamed;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) *error = reader.error().empty() ? "invalid JSON" : reader.error();
    return ok;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

// ---- Time stamp ----------------------------------------------------------------------------

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras (H. Hinnant's
// days-to-civil); exact over the whole range of non-negative 64-bit second counts.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;  // [0, 11], from March
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

util::Result<PolicyDoc> read_policy_doc(std::string_view json_text) {
  RecordReader reader(Record::Doc);
  std::string error;
  if (!read_record(json_text, reader, &error)) return util::err(std::move(error));
  return std::move(reader.doc());
}

util::Result<PolicyCache> read_policy_cache(std::string_view json_text) {
  RecordReader reader(Record::Cache);
  std::string error;
  if (!read_record(json_text, reader, &error)) return util::err(std::move(error));
  return std::move(reader.cache());
}

std::string serialize_policy_cache(const PolicyCache& cache) {
  return util::json_text_object(
      {{"cached_at", cache.cached_at}, {"payload", cache.payload}, {"sig", cache.sig}});
}

std::string verdict_to_json(PolicyVerdict verdict) {
  return util::json_text_object({{"action", verdict.action},
                                 {"message", verdict.message},
                                 {"reason", verdict.reason},
                                 {"min_supported", verdict.min_supported},
                                 {"app_version", verdict.app_version},
                                 {"source", verdict.source}});
}

std::string utc_text_at(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::string utc_now_text() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return utc_text_at(now.time_since_epoch().count());
}

}  // namespace vz::policy

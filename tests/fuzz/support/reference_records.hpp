#pragma once

// The record rules written out apart from the readers under test: members
// in text order, unknown members skipped, the first problem reported (a
// repeated field at its key, a value of the wrong kind at the value, the
// first missing required field in field order at the closing brace), the
// element form with its length rules, and values tagged by "type". Checking
// a parsed text against a rule gives the error a reader must report, or the
// record's values in a canonical JSON form (fields in rule order, a missing
// optional field as its default) to compare with what the reader built.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quillbay::fuzz {

struct Rule;
using RulePtr = std::shared_ptr<const Rule>;

struct FieldRule {
  std::string name;
  RulePtr rule;
  bool required = true;
  bool nullable = false;            // null reads as missing
  json::Ordered missing = nullptr;  // canonical value when missing
};

struct Rule {
  enum class Kind { string, boolean, u64, u16, one_of, sequence, record, tagged } kind = Kind::string;
  std::string expecting;           // one_of, record, tagged: the type's description
  std::vector<std::string> texts;  // one_of: the texts; tagged: the variants
  std::vector<FieldRule> fields;   // record
  RulePtr element;                 // sequence
  std::vector<RulePtr> variants;   // tagged: each variant's record, or null when nothing is read
  bool unknown_variants = false;   // tagged: another tag reads as {"unknown": true}
};

RulePtr string_rule();
RulePtr boolean_rule();
RulePtr u64_rule();
RulePtr u16_rule();
RulePtr one_of(std::string expecting, std::vector<std::string> texts);
RulePtr sequence_of(RulePtr element);
RulePtr record(std::string expecting, std::vector<FieldRule> fields);
RulePtr tagged(std::string expecting, std::vector<std::string> names, std::vector<RulePtr> variants,
               bool unknown_variants);

FieldRule required(std::string name, RulePtr rule);
FieldRule optional(std::string name, RulePtr rule, json::Ordered missing = nullptr);  // null reads as missing
FieldRule optional_not_null(std::string name, RulePtr rule, json::Ordered missing);

// The error a reader must report for `value` (without its position), or
// the canonical form of what it must read.
struct Checked {
  std::optional<json::Error> error;
  json::Ordered value;
};
Checked check(const json::Value& value, const Rule& rule);

// The whole text read against a rule: a syntax error is the JSON reader's.
Checked check_text(std::string_view text, const Rule& rule);

// Compares a reader's result (its record in canonical form, or its error
// text) with the reference: the same acceptance, the same values, and the
// same error text, with a position inside the text when the reader writes
// one.
void expect_same(std::string_view text, const Checked& reference, const std::optional<json::Ordered>& read,
                 const std::optional<std::string>& error, bool with_position);

// A record written and read back is the same record; only text that is not
// UTF-8 cannot be written. `write(out, record)` appends or fails,
// `read(text)` gives a Result.
template <class T, class Write, class Read>
void expect_round_trip(std::string_view input, const T& record, Write write, Read read) {
  std::string written;
  if (auto done = write(written, record); !done) {
    FUZZ_CHECK(!is_utf8(input), done.error());
    return;
  }
  const auto again = read(written);
  FUZZ_CHECK(again && *again == record, printable(written));
}

}  // namespace quillbay::fuzz

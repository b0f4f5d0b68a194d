#include "fuzz/support/reference_records.hpp"

#include <limits>

#include "fuzz/support/fuzz.hpp"

namespace quillbay::fuzz {
namespace {

using json::Error;
using json::Ordered;
using json::Value;

RulePtr make(Rule rule) { return std::make_shared<const Rule>(std::move(rule)); }

Rule of_kind(Rule::Kind kind, std::string expecting = {}) {
  Rule rule;
  rule.kind = kind;
  rule.expecting = std::move(expecting);
  return rule;
}

Checked refused(Error error) { return Checked{std::move(error), nullptr}; }
Checked accepted(Ordered value) { return Checked{std::nullopt, std::move(value)}; }

Error invalid_type(const Value& v, std::string_view expected) {
  return Error{"invalid type: " + v.unexpected() + ", expected " + std::string(expected), v.position()};
}
Error invalid_value(const Value& v, std::string_view expected) {
  return Error{"invalid value: " + v.unexpected() + ", expected " + std::string(expected), v.position()};
}

std::string element_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

std::string one_of_text(std::string_view found, const std::vector<std::string>& texts) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  out += texts.size() == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += (i > 0 ? ", `" : "`") + texts[i] + "`";
  }
  return out;
}

Checked check_record(const Value& v, const Rule& rule) {
  const auto& fields = rule.fields;
  std::vector<std::optional<Ordered>> found(fields.size());
  if (const auto* members = v.object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : *members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != member.key) ++i;
      if (i == fields.size()) continue;
      if (seen[i]) return refused(Error{"duplicate field `" + member.key + "`", member.key_position});
      seen[i] = true;
      if (fields[i].nullable && member.value.is_null()) continue;
      auto field = check(member.value, *fields[i].rule);
      if (field.error) return field;
      found[i] = std::move(field.value);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return refused(Error{"missing field `" + fields[i].name + "`", v.end_position()});
      }
    }
  } else if (const auto* items = v.array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items->size()) {
        return refused(Error{"invalid length " + std::to_string(items->size()) + ", expected " + rule.expecting +
                                 " with " + element_count(fields.size()),
                             v.end_position()});
      }
      const Value& item = (*items)[i];
      if (fields[i].nullable && item.is_null()) continue;
      auto field = check(item, *fields[i].rule);
      if (field.error) return field;
      found[i] = std::move(field.value);
    }
    if (items->size() > fields.size()) {
      return refused(Error{"invalid length " + std::to_string(items->size()) + ", expected " +
                               element_count(fields.size()) + " in sequence",
                           v.end_position()});
    }
  } else {
    return refused(invalid_type(v, rule.expecting));
  }
  Ordered out = Ordered::object();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out[fields[i].name] = found[i] ? std::move(*found[i]) : fields[i].missing;
  }
  return accepted(std::move(out));
}

Checked check_tagged(const Value& v, const Rule& rule) {
  Value rest = v;
  const Value* tag = nullptr;
  if (auto* members = rest.object()) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < members->size(); ++i) {
      const auto& member = (*members)[i];
      if (member.key != "type") continue;
      if (at) return refused(Error{"duplicate field `type`", member.key_position});
      if (!member.value.string()) return refused(invalid_type(member.value, "variant identifier"));
      at = i;
    }
    if (!at) return refused(Error{"missing field `type`", v.end_position()});
    tag = &(*v.object())[*at].value;
    members->erase(members->begin() + static_cast<std::ptrdiff_t>(*at));
  } else if (auto* items = rest.array()) {
    if (items->empty()) return refused(Error{"missing field `type`", v.end_position()});
    if (!items->front().string()) return refused(invalid_type(items->front(), "variant identifier"));
    tag = &v.array()->front();
    items->erase(items->begin());
  } else {
    return refused(invalid_type(v, rule.expecting));
  }
  const std::string& name = *tag->string();
  std::size_t i = 0;
  while (i < rule.texts.size() && rule.texts[i] != name) ++i;
  Ordered out = Ordered::object();
  out["type"] = name;
  if (i == rule.texts.size()) {
    if (rule.unknown_variants) return accepted(Ordered{{"unknown", true}});
    return refused(Error{one_of_text(name, rule.texts), tag->position()});
  }
  if (!rule.variants[i]) return accepted(std::move(out));
  auto fields = check_record(rest, *rule.variants[i]);
  if (fields.error) return fields;
  for (auto& [key, value] : fields.value.items()) out[key] = value;
  return accepted(std::move(out));
}

}  // namespace

RulePtr string_rule() { return make(of_kind(Rule::Kind::string)); }
RulePtr boolean_rule() { return make(of_kind(Rule::Kind::boolean)); }
RulePtr u64_rule() { return make(of_kind(Rule::Kind::u64)); }
RulePtr u16_rule() { return make(of_kind(Rule::Kind::u16)); }
RulePtr one_of(std::string expecting, std::vector<std::string> texts) {
  Rule r = of_kind(Rule::Kind::one_of, std::move(expecting));
  r.texts = std::move(texts);
  return make(std::move(r));
}
RulePtr sequence_of(RulePtr element) {
  Rule r = of_kind(Rule::Kind::sequence, "a sequence");
  r.element = std::move(element);
  return make(std::move(r));
}
RulePtr record(std::string expecting, std::vector<FieldRule> fields) {
  Rule r = of_kind(Rule::Kind::record, std::move(expecting));
  r.fields = std::move(fields);
  return make(std::move(r));
}
RulePtr tagged(std::string expecting, std::vector<std::string> names, std::vector<RulePtr> variants,
               bool unknown_variants) {
  Rule r = of_kind(Rule::Kind::tagged, std::move(expecting));
  r.texts = std::move(names);
  r.variants = std::move(variants);
  r.unknown_variants = unknown_variants;
  return make(std::move(r));
}

FieldRule required(std::string name, RulePtr rule) {
  return FieldRule{std::move(name), std::move(rule), true, false, nullptr};
}
FieldRule optional(std::string name, RulePtr rule, json::Ordered missing) {
  return FieldRule{std::move(name), std::move(rule), false, true, std::move(missing)};
}
FieldRule optional_not_null(std::string name, RulePtr rule, json::Ordered missing) {
  return FieldRule{std::move(name), std::move(rule), false, false, std::move(missing)};
}

Checked check(const Value& v, const Rule& rule) {
  switch (rule.kind) {
    case Rule::Kind::string:
      if (!v.string()) return refused(invalid_type(v, "a string"));
      return accepted(*v.string());
    case Rule::Kind::boolean:
      if (!v.boolean()) return refused(invalid_type(v, "a boolean"));
      return accepted(*v.boolean());
    case Rule::Kind::u64:
      if (v.unsigned_integer()) return accepted(*v.unsigned_integer());
      if (v.integer()) return refused(invalid_value(v, "u64"));
      return refused(invalid_type(v, "u64"));
    case Rule::Kind::u16:
      if (const auto* u = v.unsigned_integer()) {
        if (*u <= std::numeric_limits<std::uint16_t>::max()) return accepted(*u);
        return refused(invalid_value(v, "u16"));
      }
      if (v.integer()) return refused(invalid_value(v, "u16"));
      return refused(invalid_type(v, "u16"));
    case Rule::Kind::one_of: {
      if (!v.string()) return refused(invalid_type(v, rule.expecting));
      for (const auto& text : rule.texts) {
        if (text == *v.string()) return accepted(text);
      }
      return refused(Error{one_of_text(*v.string(), rule.texts), v.position()});
    }
    case Rule::Kind::sequence: {
      const auto* items = v.array();
      if (!items) return refused(invalid_type(v, "a sequence"));
      Ordered out = Ordered::array();
      for (const auto& item : *items) {
        auto element = check(item, *rule.element);
        if (element.error) return element;
        out.push_back(std::move(element.value));
      }
      return accepted(std::move(out));
    }
    case Rule::Kind::record:
      return check_record(v, rule);
    case Rule::Kind::tagged:
      return check_tagged(v, rule);
  }
  return refused(Error{"no rule", v.position()});
}

Checked check_text(std::string_view text, const Rule& rule) {
  auto value = json::parse(text);
  if (!value) return refused(value.error());
  return check(*value, rule);
}

void expect_same(std::string_view text, const Checked& reference, const std::optional<json::Ordered>& read,
                 const std::optional<std::string>& error, bool with_position) {
  if (reference.error) {
    const std::string expected = with_position ? reference.error->text_with_position() : reference.error->text();
    FUZZ_CHECK(!read && error, "accepted, but expected " << expected << ": " << printable(text));
    FUZZ_CHECK(*error == expected, "refused with " << *error << ", expected " << expected << ": " << printable(text));
    if (with_position) {
      message_before_position(text, *error);
    }
    return;
  }
  FUZZ_CHECK(read && !error, "refused with " << error.value_or("?") << ": " << printable(text));
  FUZZ_CHECK(*read == reference.value,
             "read " << read->dump() << ", expected " << reference.value.dump() << ": " << printable(text));
}

}  // namespace quillbay::fuzz

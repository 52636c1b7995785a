/*
 * Reads one JSON text into a tree of values, and builds and searches such trees. parse feeds the
 * library's reader events into Builder, which keeps open containers on stack_ and passes finished
 * values to put until the outermost becomes root_. A callback that returns false stops the
 * reading, and result then yields the tree or the recorded reason. Both parse and object leave
 * members sorted and without repeats, which the binary search in member depends on.
 */
#include "velid-webdata/catalog/json_doc.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace velid_webdata_catalog::json_doc {

namespace {

bool by_name(const Member& a, const Member& b) { return a.name < b.name; }

// Builds the tree from the reader's events; containers under construction
// stay on a stack and move into their parent once closed.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Json::null()); }
  bool boolean(bool b) override { return put(Json::of_bool(b)); }
  bool number_integer(number_integer_t n) override { return put(Json::number(std::to_string(n))); }
  bool number_unsigned(number_unsigned_t n) override { return put(Json::number(std::to_string(n))); }
  // An integer too large for 64 bits also arrives here as a float, and taking the text instead of
  // the double keeps its digits.
  bool number_float(number_float_t /*n*/, const string_t& text) override { return put(Json::number(text)); }
  bool string(string_t& s) override { return put(Json::string(std::move(s))); }
  bool binary(binary_t& /*b*/) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*n*/) override { return open(Json::Kind::Object); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  // The object leaves the stack before put runs, so that the top is then its parent. Sorting
  // brings equal names together, so comparing neighbours finds repeats: b, a, b becomes a, b, b
  // and fails at i = 2.
  bool end_object() override {
    Json o = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    std::stable_sort(o.members.begin(), o.members.end(), by_name);
    for (std::size_t i = 1; i < o.members.size(); ++i) {
      if (o.members[i].name == o.members[i - 1].name) {
        return fail("the member `" + o.members[i].name + "` is given twice");
      }
    }
    return put(std::move(o));
  }
  bool start_array(std::size_t /*n*/) override { return open(Json::Kind::Array); }
  bool end_array() override {
    Json a = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(a));
  }
  bool parse_error(std::size_t position, const std::string& /*last*/, const nlohmann::json::exception& /*e*/) override {
    if (error_.empty()) error_ = "malformed JSON at byte " + std::to_string(position);
    return false;
  }

  std::expected<Json, std::string> result() && {
    // Text after a complete value, as in `1 2`, raises an error when root_ is already set, so
    // error_ decides first.
    if (!error_.empty() || !root_) return std::unexpected(error_.empty() ? "malformed JSON" : error_);
    return std::move(*root_);
  }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  bool open(Json::Kind kind) {
    // With 511 containers open one more fits; with 512 open the next is refused.
    if (stack_.size() >= kMaxNesting) {
      return fail("the JSON nests more than " + std::to_string(kMaxNesting) + " levels");
    }
    Json j;
    j.kind = kind;
    stack_.push_back(std::move(j));
    if (kind == Json::Kind::Object) keys_.emplace_back();
    return true;
  }
  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& top = stack_.back();
    if (top.kind == Json::Kind::Array) {
      top.elements.push_back(std::move(v));
    } else {
      // keys_ grows only with objects, and a closed one has removed its entry, so the back belongs
      // to this object.
      top.members.push_back({keys_.back(), std::move(v)});
    }
    return true;
  }

  std::vector<Json> stack_;
  std::vector<std::string> keys_;  // the pending member name of each open object
  std::optional<Json> root_;
  std::string error_;
};

}  // namespace

Json::Json() = default;
Json::Json(const Json&) = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(const Json&) = default;
Json& Json::operator=(Json&&) noexcept = default;
Json::~Json() = default;

Json Json::of_bool(bool b) {
  Json j;
  j.kind = Kind::Bool;
  j.boolean = b;
  return j;
}

Json Json::number(std::string text) {
  Json j;
  j.kind = Kind::Number;
  j.text = std::move(text);
  return j;
}

Json Json::string(std::string text) {
  Json j;
  j.kind = Kind::String;
  j.text = std::move(text);
  return j;
}

Json Json::array(std::vector<Json> elements) {
  Json j;
  j.kind = Kind::Array;
  j.elements = std::move(elements);
  return j;
}

Json Json::object(std::vector<Member> members) {
  // Stable order among equal names lets the later one win: a=1, b=2, a=3 sorts to a=1, a=3, b=2
  // and leaves a=3, b=2.
  std::stable_sort(members.begin(), members.end(), by_name);
  // Of equal names the last given is kept.
  std::vector<Member> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!kept.empty() && kept.back().name == m.name) {
      kept.back().value = std::move(m.value);
    } else {
      kept.push_back(std::move(m));
    }
  }
  Json o;
  o.kind = Kind::Object;
  o.members = std::move(kept);
  return o;
}

const Json* Json::member(std::string_view name) const {
  const auto at = std::lower_bound(members.begin(), members.end(), name,
                                   [](const Member& m, std::string_view n) { return m.name < n; });
  return at != members.end() && at->name == name ? &at->value : nullptr;
}

std::expected<Json, std::string> parse(std::string_view text) {
  Builder builder;
  // The flags demand that the text ends after the value and refuse comments. The returned bool can
  // be ignored because the builder records why it stopped.
  nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  return std::move(builder).result();
}

}  // namespace velid_webdata_catalog::json_doc

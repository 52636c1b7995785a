// The buffered value tree of one JSON value.
//
// A `Document` owns every node of one decode: nodes live in one flat array in
// input order (a container is followed by its members; an object's members
// are key, value, key, value, ...), and each node knows where its subtree
// ends. The first nodes sit inline, so a small control message is buffered
// without touching the heap. Strings without escapes are views into the
// borrowed input; strings with escapes are decoded into one arena owned by
// the document. `BufferedValue` is a cheap handle to one node; it is valid
// while its document and the input are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "strict-json/error.h"

namespace strict_json {

enum class ValueKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

namespace detail {

struct Node {
  ValueKind kind;
  bool in_arena;    // String: text lives in the document's arena, not the input
  std::size_t aux;  // String: byte length; Array/Object: index one past the subtree
  union {
    std::uint64_t u;     // Bool, Unsigned, Signed and Float: the value's bits
    std::size_t offset;  // String: where the text starts (input or arena)
    std::size_t count;   // Array: elements; Object: members
  };
};

}  // namespace detail

class BufferedValue;
class ElementIter;
class MemberIter;

template <class It>
struct Range {
  It b, e;
  It begin() const { return b; }
  It end() const { return e; }
};

class Document {
 public:
  explicit Document(std::string_view input) : input_(input) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root is the first node pushed.
  BufferedValue root() const;
  BufferedValue at(std::size_t index) const;
  std::size_t size() const { return size_; }
  std::string_view input() const { return input_; }

  // Building, used by the reader. Nodes are written field by field in
  // place: building one elsewhere and copying it in stalls on the copy.
  std::size_t push_scalar(ValueKind kind, std::uint64_t bits) {
    detail::Node& n = append();
    n.kind = kind;
    n.u = bits;
    return size_ - 1;
  }
  std::size_t push_string(bool in_arena, std::size_t offset, std::size_t length) {
    detail::Node& n = append();
    n.kind = ValueKind::String;
    n.in_arena = in_arena;
    n.aux = length;
    n.offset = offset;
    return size_ - 1;
  }
  // An array or object; `close` fills in its extent once its members are in.
  std::size_t push_container(ValueKind kind) {
    detail::Node& n = append();
    n.kind = kind;
    return size_ - 1;
  }
  void close(std::size_t index, std::size_t count) {
    data_[index].aux = size_;
    data_[index].count = count;
  }
  detail::Node& node(std::size_t index) { return data_[index]; }
  const detail::Node& node(std::size_t index) const { return data_[index]; }
  // Where decoded escapes go. Untouched (and so unallocated) unless a string
  // holds an escape; nodes refer to it by offset, so it may grow freely.
  std::string& arena() { return arena_; }
  std::string_view text(const detail::Node& n) const {
    return n.in_arena ? std::string_view(arena_).substr(n.offset, n.aux) : input_.substr(n.offset, n.aux);
  }
  detail::Node& append() {
    if (size_ == capacity_) grow();
    return data_[size_++];
  }
  void clear() {
    size_ = 0;
    arena_.clear();
  }

 private:
  static constexpr std::size_t inline_nodes = 32;
  void grow();

  std::string_view input_;
  detail::Node inline_[inline_nodes];
  std::unique_ptr<detail::Node[]> heap_;
  detail::Node* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = inline_nodes;
  std::string arena_;
};

class BufferedValue {
 public:
  BufferedValue(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}

  ValueKind kind() const { return n().kind; }
  bool is_null() const { return n().kind == ValueKind::Null; }
  bool as_bool() const { return n().u != 0; }
  std::uint64_t as_unsigned() const { return n().u; }
  std::int64_t as_signed() const { return static_cast<std::int64_t>(n().u); }
  double as_float() const { return std::bit_cast<double>(n().u); }
  std::string_view as_string() const { return doc_->text(n()); }
  // Elements of an array, members of an object.
  std::size_t size() const { return n().count; }

  // Elements of an array, members of an object, in input order.
  Range<ElementIter> elements() const;
  Range<MemberIter> members() const;

  // Index one past this value's subtree.
  std::size_t end_index() const {
    const auto& node = n();
    return (node.kind == ValueKind::Array || node.kind == ValueKind::Object) ? node.aux : index_ + 1;
  }
  std::size_t index() const { return index_; }
  const Document* document() const { return doc_; }

 private:
  const detail::Node& n() const { return doc_->node(index_); }
  const Document* doc_;
  std::size_t index_;
};

class ElementIter {
 public:
  ElementIter(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}
  BufferedValue operator*() const { return BufferedValue(doc_, index_); }
  ElementIter& operator++() {
    index_ = BufferedValue(doc_, index_).end_index();
    return *this;
  }
  bool operator!=(const ElementIter& o) const { return index_ != o.index_; }

 private:
  const Document* doc_;
  std::size_t index_;
};

struct Member {
  std::string_view key;
  BufferedValue value;
};

class MemberIter {
 public:
  MemberIter(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}
  Member operator*() const { return Member{doc_->text(doc_->node(index_)), BufferedValue(doc_, index_ + 1)}; }
  MemberIter& operator++() {
    index_ = BufferedValue(doc_, index_ + 1).end_index();
    return *this;
  }
  bool operator!=(const MemberIter& o) const { return index_ != o.index_; }

 private:
  const Document* doc_;
  std::size_t index_;
};

inline Range<ElementIter> BufferedValue::elements() const {
  return {ElementIter(doc_, index_ + 1), ElementIter(doc_, end_index())};
}
inline Range<MemberIter> BufferedValue::members() const {
  return {MemberIter(doc_, index_ + 1), MemberIter(doc_, end_index())};
}

inline BufferedValue Document::root() const { return BufferedValue(this, 0); }
inline BufferedValue Document::at(std::size_t index) const { return BufferedValue(this, index); }

}  // namespace strict_json

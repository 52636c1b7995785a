// The serialiser instance (registry of named types), its read and write
// contexts, type information, compatible-mode field matching and skipping.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/serial/error.h"
#include "platform/serial/types.h"
#include "platform/serial/wire.h"

namespace platform::serial {

// Bounds on what one read may claim from its input.
struct Limits {
  uint64_t max_graph_memory_bytes = 134'217'728;
  uint64_t max_unbacked_container_items = 65'536;
  uint32_t max_fields_per_type = 1024;
  uint32_t max_type_defs_per_message = 4096;
  uint32_t max_generics = 4;
  uint32_t max_depth = 32;  // nesting of structs and dynamically typed values
  // Nesting of a declared field type: generic arguments inside generic
  // arguments, counted below the field's own type.
  uint32_t max_type_nesting = 32;
  uint32_t max_name_bytes = 1024;
};

struct Resolved;

// A value read only to be passed on: its bytes as received, cut wherever a
// struct definition stands, because definition indices belong to one message
// and a new message must carry the definitions again.
struct HeldDef {
  uint32_t kind = 0;               // 28 or 30
  std::vector<uint8_t> def_bytes;  // the definition as the sender wrote it
  friend bool operator==(const HeldDef&, const HeldDef&) = default;
};
struct HeldPiece {
  std::vector<uint8_t> bytes;          // written as they are
  std::shared_ptr<const HeldDef> def;  // then this struct type information, if any
  friend bool operator==(const HeldPiece& a, const HeldPiece& b) {
    return a.bytes == b.bytes && (a.def == b.def || (a.def && b.def && *a.def == *b.def));
  }
};
struct Held {
  std::vector<HeldPiece> pieces;
  uint32_t refs = 0;  // reference slots the value takes, kept in step when it is written again
  friend bool operator==(const Held&, const Held&) = default;
};

// Peers' definitions of one local type already resolved against it, so that a
// peer's message does not cost the definition's reading and matching again.
// Shared by every reader of the registry; a few definitions at most.
class PeerDefs {
 public:
  struct Entry {
    std::vector<uint8_t> bytes;             // the definition as the peer sends it
    std::shared_ptr<const Resolved> base;   // as read
    std::shared_ptr<const Resolved> local;  // resolved against the local type
  };
  static constexpr std::size_t kMaxEntries = 8;
  PeerDefs() { entries_.reserve(kMaxEntries); }
  // The entry whose bytes `ahead` starts with. Entries are never changed or
  // moved once added, so the pointer stays good while the registry lives.
  const Entry* find(std::span<const uint8_t> ahead) const;
  void add(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

struct Registration {
  std::type_index type;
  std::string cpp_name;
  std::string ns;
  std::string name;
  uint32_t kind = 0;                     // 30 for structs, 35 for the named union
  TypeDef def;                           // the local field list in wire order (structs only)
  std::vector<uint8_t> def_bytes;        // the definition as a message carries it, built once
  std::shared_ptr<const Resolved> self;  // the definition resolved against itself
  std::shared_ptr<PeerDefs> peers = std::make_shared<PeerDefs>();
};

// One instance: registered types, filled once and then only read.
class Registry {
 public:
  explicit Registry(Limits limits = {}) : limits_(limits) {}
  // Registrations point into the registry: it moves but never copies.
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;

  // Registers by "namespace.Type" (split at the last full stop).
  Result<void> add(std::type_index type, std::string cpp_name, std::string_view full_name, uint32_t kind,
                   std::vector<FieldInfo> fields);
  const Registration* find(std::type_index type) const;
  const Registration* find(std::string_view ns, std::string_view name) const;
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::map<std::type_index, Registration> by_type_;
  std::map<std::string, std::type_index, std::less<>> by_name_;
};

class WriteContext {
 public:
  // `reserve`: bytes to set aside at the start, so a typical message needs one allocation.
  explicit WriteContext(const Registry& r, std::size_t reserve = 256) : registry_(r) { out_.bytes().reserve(reserve); }
  ByteWriter& out() { return out_; }
  const Registry& registry() const { return registry_; }
  // Kind byte and, first time in the message, the shared definition; later its index.
  Result<void> struct_type_info(std::type_index type, std::string_view cpp_name);
  // The same for a registration already looked up.
  void struct_type_info(const Registration& reg);
  uint32_t next_ref() { return refs_++; }
  // Reference number of a shared value already written in this message.
  std::optional<uint32_t> written_ref(const void* value) const {
    for (const auto& [p, id] : written_) {
      if (p == value) return id;
    }
    return std::nullopt;
  }
  void remember_ref(const void* value, uint32_t id) { written_.emplace_back(value, id); }
  // Writes a held value again: its bytes, its struct definitions (sent once per
  // message, like a registration's), and its reference slots.
  void held(const Held& h);

 private:
  void held_type_info(const HeldDef& def);
  void add_sent(const Registration* reg);
  const Registry& registry_;
  ByteWriter out_;
  // Definitions sent in this message, by index; most messages carry one or two.
  std::array<const Registration*, 4> sent_first_{};
  std::vector<const Registration*> sent_rest_;
  std::size_t sent_count_ = 0;
  std::vector<std::pair<const void*, uint32_t>> written_;
  std::vector<std::pair<const HeldDef*, uint32_t>> held_sent_;  // held definitions by their index
  uint32_t refs_ = 0;
};

// A received struct definition resolved against the local type it is read as.
struct Resolved {
  const Registration* local = nullptr;  // null while only skipping
  const Registration* named = nullptr;  // the local type that carries the remote name, if any
  TypeDef remote;
  std::vector<int32_t> codes;  // per remote field: -1, 2p or 2p+1
  bool identical = false;
};

class ReadContext {
 public:
  ReadContext(const Registry& r, std::span<const uint8_t> data);
  ByteReader& in() { return in_; }
  const Registry& registry() const { return registry_; }
  bool validate_utf8() const { return true; }

  // Reads struct type information; when `expected` is given, resolves the
  // remote definition against it (field codes), refusing another local type.
  // The result is owned by this context or the registry and lives as long as both.
  Result<const Resolved*> struct_type_info(const Registration* expected);
  // The same, once the kind has been read.
  Result<const Resolved*> struct_type_info_after_kind(uint32_t kind, const Registration* expected);
  // Charges a list of `count` elements of about `elem_bytes` each to the memory budget.
  Result<void> charge_memory(uint64_t count, uint64_t elem_bytes);
  // Charges list elements not backed by remaining bytes to that budget.
  Result<void> charge_unbacked(uint64_t items);
  // Skips one value of the given declared field type (null flag first when nullable).
  Result<void> skip_field(const FieldType& t);
  // Skips a value of dynamic type: flag, then kind and data.
  Result<void> skip_dynamic();
  // Skips the data of one value of the given kind (no flag, no type information).
  Result<void> skip_kind(uint32_t kind) { return skip_value(kind, nullptr); }
  // Skips a value of dynamic type whose kind was just read: its struct type
  // information and fields, or its data.
  Result<void> skip_after_kind(uint32_t kind);

  // Reads the data of a value of dynamic type whose kind, starting at
  // `kind_pos`, was just read, keeping kind and data to be written again.
  Result<Held> hold_after_kind(std::size_t kind_pos, uint32_t kind);

  // Memory charged so far to the budget.
  uint64_t memory_charged() const { return registry_.limits().max_graph_memory_bytes - memory_left_; }

  // Reference slots, kept in step with the writer's numbering.
  void reserve_ref() {
    refs_.push_back(nullptr);
    if (holding_ != nullptr) ++holding_->refs;
  }
  std::vector<std::shared_ptr<const void>>& refs() { return refs_; }

  // One level deeper, refused past the limit.
  Result<void> enter() {
    if (depth_ >= registry_.limits().max_depth) [[unlikely]]
      return too_deep();
    ++depth_;
    return {};
  }
  void leave() { --depth_; }

 private:
  Result<TypeDef> read_def();
  Result<FieldType> read_field_type(uint32_t depth);
  Result<void> skip_value(uint32_t kind, const FieldType* declared);
  Result<void> skip_struct_fields(const Resolved& r);
  Result<void> skip_struct(const FieldType* declared);
  // Element type of a container, as its header byte and the declaration give it.
  struct Elem {
    uint8_t header = 0;
    uint32_t kind = 0;
    const Resolved* def = nullptr;
    const FieldType* declared = nullptr;
    bool may_be_empty() const;
  };
  Result<Elem> read_elem(const FieldType* declared, std::size_t generic);
  Result<void> skip_elem(const Elem& e);
  Result<void> check_count(uint64_t count, bool may_be_empty);
  // While holding: the bytes since the last cut become a piece ending in `def`.
  void cut_held(std::size_t at, std::size_t resume, std::shared_ptr<const HeldDef> def);
  std::unexpected<Error> too_deep() const;

  const Registry& registry_;
  ByteReader in_;
  // Per definition received in this message: as sent, then per local type it was resolved against.
  struct Received {
    const Resolved* base = nullptr;          // the registry's own when the local definition was sent
    std::shared_ptr<const Resolved> parsed;  // else the one read from this message
    uint32_t kind = 0;                       // the kind it came with
    std::size_t def_pos = 0, def_len = 0;    // where its bytes stand in the input
    std::shared_ptr<const HeldDef> held;     // made when a held value first needs it
    std::vector<std::pair<const Registration*, std::shared_ptr<const Resolved>>> by_expected;
  };
  // Most messages carry one definition: it is kept in place, the others in a list.
  Received& received(std::size_t index) { return index == 0 ? first_received_ : more_received_[index - 1]; }
  void add_received(const Resolved* base, std::shared_ptr<const Resolved> parsed, uint32_t kind, std::size_t def_pos,
                    std::size_t def_len);
  Received first_received_;
  std::vector<Received> more_received_;
  std::size_t received_count_ = 0;
  std::vector<std::shared_ptr<const void>> refs_;
  Held* holding_ = nullptr;  // the value being held, while one is
  std::size_t held_from_ = 0;
  uint64_t memory_left_;
  uint64_t unbacked_left_;
  uint32_t depth_ = 0;
};

// Matches remote fields to local ones: the codes of compatible reading.
Result<std::vector<int32_t>> match_fields(const TypeDef& remote, const TypeDef& local);

// Writes a local type's definition, as a message carries it.
void write_def(ByteWriter& w, const TypeDef& def);

// Errors of the compatible reader.
std::unexpected<Error> bad_code(int32_t code, std::string_view field);
std::unexpected<Error> wrap_field(std::string_view field, const Error& e);

}  // namespace platform::serial

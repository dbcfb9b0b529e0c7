// The manifest decoder fed by a JSON reader's events: it fills a manifest
// field by field as the document goes by, in document order, repeated keys
// included, so a bad value under a key repeated later still fails the file.
// Two readers drive it: the fast scanner for plain files (scan.cpp) and
// Boost.JSON's parser for everything (parse.cpp).
#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/desktopplugins/registry.hpp"

namespace desktopplugins {

// Where a value lands.
enum class Into : std::uint8_t {
    Skip,         // an unknown key's value
    Text,         // std::string
    Boolean,      // bool
    Integer,      // std::int64_t
    Texts,        // std::vector<std::string>
    Any,          // JSONValue
    Record,       // a record, by its field table
    Reference,    // std::optional of a record, by its field table
    TextMap,      // std::map<std::string, std::string>
    AnyMap,       // std::map<std::string, JSONValue>
    ProviderMap,  // std::map<std::string, ConfigProvider>
    AnyArray,     // json::array, inside an Any value
    AnyObject,    // json::object, inside an Any value
};

struct Table;

// One key of a record's field table: its JSON key, what it holds, and where
// in the record it lands.
struct Field {
    std::string_view key;
    Into into;
    void* (*member)(void* record);  // its member in the record
    // Record, Reference: the fields of the record it holds.
    const Table* table = nullptr;
    // Reference: engages the optional, giving its record; resets it.
    void* (*engage)(void* optional) = nullptr;
    void (*reset)(void* optional) = nullptr;
};

// A record's field table and an index of its keys: a key's length, first
// and last byte, hashed by a multiplier chosen for the table so that no two
// of its keys share a place, pick the one field it can be.
struct Table {
    static constexpr std::size_t kLongest = 31;  // the keys the index hashes

    const Field* fields;
    std::size_t size;
    std::uint32_t multiplier = 0;
    std::array<std::uint8_t, 64> index{};  // a field's position plus one, 0 for none

    static constexpr std::size_t place(std::string_view key, std::uint32_t multiplier) {
        const std::uint32_t h = static_cast<unsigned char>(key.front()) |
                                static_cast<unsigned char>(key.back()) << 8 |
                                static_cast<std::uint32_t>(key.size()) << 16;
        return (h * multiplier) >> 26;
    }
    // The field of exactly `key`, if any.
    const Field* find(std::string_view key) const {
        if (key.size() - 1 >= kLongest) return nullptr;  // also the empty key
        const std::uint8_t i = index[place(key, multiplier)];
        if (i == 0) return nullptr;
        const Field& f = fields[i - 1];
        if (f.key.size() != key.size() || !sameBytes(f.key.data(), key.data(), key.size()))
            return nullptr;
        return &f;
    }
    // Short keys compared here rather than by a call: by overlapping words
    // that never reach past either end.
    static bool sameBytes(const char* a, const char* b, std::size_t n) {
        auto load = [](const char* p, auto w) {
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8)
                if (load(a + i, std::uint64_t{}) != load(b + i, std::uint64_t{})) return false;
            return load(a + n - 8, std::uint64_t{}) == load(b + n - 8, std::uint64_t{});
        }
        if (n >= 4)
            return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
                   load(a + n - 4, std::uint32_t{}) == load(b + n - 4, std::uint32_t{});
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
};

// The table of `fields` with its index: the first multiplier, of a fixed
// sequence, under which the keys take distinct places. Fails to compile when
// a key is too long to hash or none is found.
template <std::size_t N>
consteval Table MakeTable(const Field (&fields)[N]) {
    static_assert(N < 64);
    for (std::uint32_t odd = 1; odd < 200000; odd += 2) {
        Table t{fields, N, 0x9E3779B1u * odd};
        bool distinct = true;
        for (std::size_t i = 0; i < N && distinct; ++i) {
            if (fields[i].key.empty() || fields[i].key.size() > Table::kLongest)
                throw "a key the index cannot hash";
            auto& slot = t.index[Table::place(fields[i].key, t.multiplier)];
            distinct = slot == 0;
            slot = static_cast<std::uint8_t>(i + 1);
        }
        if (distinct) return t;
    }
    throw "no multiplier places the keys apart";
}

// The records that are no member of a table (fields.cpp): the manifest
// itself and a provider of the providers map.
extern const Field kDocument;
extern const Field kProviderEntry;

// A JSON value's type as the events tell it, for the error texts.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// The fields a decoding reached, so that a record reused for the next file
// is zeroed field by field rather than whole. Fields inside an optional
// record or a map are not listed: zeroing the optional or the map takes
// them with it.
class FieldLog {
  public:
    void add(const Field* f, void* at) {
        if (size_ < kRoom) entries_[size_] = {f, at};
        ++size_;  // past the room, the record is zeroed whole
    }
    // `m`, the record decoded, back to zero, and the list emptied. A text or
    // list keeps its room for the next file up to kKeptRoom bytes; one that
    // grew past it is given back.
    void zero(Manifest& m);
    static constexpr std::size_t kKeptRoom = 1 << 10;
    void forget() { size_ = 0; }

  private:
    static constexpr std::size_t kRoom = 64;
    struct Entry {
        const Field* field;
        void* at;
    };
    std::array<Entry, kRoom> entries_;
    std::size_t size_ = 0;
};

class ManifestDecoder {
  public:
    // `m` is expected zero: the events are applied onto it. The fields
    // written are listed in `log`, if given.
    explicit ManifestDecoder(Manifest& m, FieldLog* log = nullptr);

    // Texts come whole, as valid UTF-8; numbers with their literal text.
    // The common events are inline: a record's key, a record for a key, and
    // a text or integer for one. Everything else takes the long way.
    void objectBegin() {
        if (next_.into == Into::Record) {
            push(next_);
            next_.into = Into::Skip;
        } else {
            open(Kind::Object);
        }
    }
    void arrayBegin() { open(Kind::Array); }
    void end() {
        if (!error_) {
            stack_.pop_back();
            --top_;
        }
    }
    [[gnu::always_inline]] void key(std::string_view k) {
        const Slot& top = *top_;
        if (top.into != Into::Record) return entry(k);
        const Field* f = top.field->table->find(k);
        if (!f && !(f = foldedField(k, *top.field->table))) {
            next_ = Slot{};
            return;
        }
        void* at = f->member(top.at);
        const bool record = f->into == Into::Record;
        // A field's slot is named by its field alone: its map key is left.
        next_.into = f->into;
        next_.log = top.log && record;
        next_.at = at;
        next_.field = f;
        // A record's own fields are listed as they come.
        if (top.log && !record) log_->add(f, at);
    }
    void string(std::string_view s) {
        if (next_.into == Into::Text) {
            next_.into = Into::Skip;
            setText(*static_cast<std::string*>(next_.at), s);
        } else {
            otherString(s);
        }
    }
    void int64(std::int64_t v, std::string_view literal) {
        if (next_.into == Into::Integer) {
            next_.into = Into::Skip;
            *static_cast<std::int64_t*>(next_.at) = v;
        } else {
            otherInt64(v, literal);
        }
    }
    void uint64(std::uint64_t v, std::string_view literal);
    void dbl(double v, std::string_view literal);
    void boolean(bool v);
    void null();

    // The first error found; the events after it changed nothing.
    const std::optional<Error>& error() const { return error_; }

  private:
    // `t` = `s`, which never overlaps it: written over without the checks of
    // assign.
    static void setText(std::string& t, std::string_view s) {
        t.resize_and_overwrite(s.size(), [s](char* p, std::size_t) {
            copyBytes(p, s.data(), s.size());
            return s.size();
        });
    }
    // Most texts are short: copied here by overlapping words that never
    // reach past either end, rather than by a call.
    static void copyBytes(char* to, const char* from, std::size_t n) {
        auto move = [&](std::size_t at, auto w) {
            std::memcpy(&w, from + at, sizeof w);
            std::memcpy(to + at, &w, sizeof w);
        };
        if (n > 16) {
            std::memcpy(to, from, n);
        } else if (n >= 8) {
            move(0, std::uint64_t{});
            move(n - 8, std::uint64_t{});
        } else if (n >= 4) {
            move(0, std::uint32_t{});
            move(n - 4, std::uint32_t{});
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        }
    }

    // A value's place: what the last key chose (next_), an array's element,
    // or an open record, map or array on the stack. Its name in error texts
    // is its field's key, else its map key, else none.
    struct Slot {
        Into into = Into::Skip;
        bool log = false;  // a record's: its fields go into the log
        void* at = nullptr;
        const Field* field = nullptr;      // a record field's; Record, Reference: gives the table
        const std::string* key = nullptr;  // a map entry's key
    };

    void push(const Slot& s) {
        stack_.push_back(s);
        top_ = &stack_.back();
    }
    // The same key without regard to case.
    static const Field* foldedField(std::string_view key, const Table& table);
    void otherString(std::string_view s);
    void otherInt64(std::int64_t v, std::string_view literal);
    // The slot of the value that comes: an array's next element, else the
    // one the last key chose, which it uses up.
    Slot take();
    void entry(std::string_view k);
    void open(Kind kind);
    void number(const Slot& s, double v, std::string_view literal, const char* notInteger);
    // A text, boolean or number (`kind`) at `s`: `write` takes the member of
    // a slot of kind `own`, `any` an any value; else skipped or a type error.
    template <class Write, class Any>
    void scalar(Kind kind, const Slot& s, Into own, Write write, Any any);
    void fail(std::string message);
    void typeError(Kind kind, const Slot& s, const char* want);
    std::string where(const Slot& s) const;

    // Holds a value's place from its key to the value, then Skip: the
    // inline events need no look at the stack. After an error it stays Skip
    // and the stack's top is a Skip slot, so nothing is written any more.
    Slot next_;
    FieldLog* log_;
    // The open records, maps and arrays, above a bottom where the document
    // goes as if into a record; top_ is the last.
    boost::container::small_vector<Slot, 16> stack_;
    Slot* top_;
    std::optional<Error> error_;
};

}  // namespace desktopplugins

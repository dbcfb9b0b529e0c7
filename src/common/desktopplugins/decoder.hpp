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

// One key of a record's field table: its JSON key, what it holds, and where
// in the record it lands.
struct Field {
    std::string_view key;
    Into into;
    void* (*member)(void* record);
    // The field table of the record it holds, if any. Not a span: libc++
    // checks a span's element type for completeness, which Field is not yet.
    const Field* fields = nullptr;
    std::size_t fieldCount = 0;
    // Reference: engages the optional, giving its record; resets it.
    void* (*engage)(void* optional) = nullptr;
    void (*reset)(void* optional) = nullptr;
};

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
    // `m`, the record decoded, back to zero, and the list emptied.
    void zero(Manifest& m);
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
    // A record of a record, the common object, is entered inline.
    void objectBegin() {
        if (!error_ && next_.into == Into::Record &&
            (stack_.empty() || stack_.back().into == Into::Record))
            stack_.push_back(next_);
        else
            open(Kind::Object);
    }
    void arrayBegin() { open(Kind::Array); }
    void end() {
        if (!error_) stack_.pop_back();
    }
    // The common events are inline: a record's key, and a text or integer
    // for one of its fields. Everything else takes the long way.
    [[gnu::always_inline]] void key(std::string_view k) {
        if (error_) return;
        Slot& top = stack_.back();
        if (top.into != Into::Record) return entry(k);
        const Field* f = findField(k, {top.field->fields, top.field->fieldCount}, top.after);
        if (!f) {
            next_ = Slot{};
            return;
        }
        next_ = Slot{f->into, f->member(top.at), f, f->key, 0, top.log && f->into == Into::Record};
        // A record's own fields are listed as they come.
        if (top.log && f->into != Into::Record) log_->add(f, next_.at);
    }
    void string(std::string_view s) {
        if (inRecord(Into::Text))
            setText(*static_cast<std::string*>(next_.at), s);
        else
            otherString(s);
    }
    void int64(std::int64_t v, std::string_view literal) {
        if (inRecord(Into::Integer))
            *static_cast<std::int64_t*>(next_.at) = v;
        else
            otherInt64(v, literal);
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

    struct Slot {
        Into into = Into::Skip;
        void* at = nullptr;
        const Field* field = nullptr;  // Record, Reference: the field table's owner
        std::string_view name;         // its part of the path in error texts, if data()
        std::size_t after = 0;         // a record's: where the last key matched, plus one
        bool log = false;              // a record's: its fields go into the log
    };

    // The field of `key`: the same key, else the same without regard to
    // case. Keys mostly come in the table's order, so the search starts
    // after the last one found; keys within a table differ, so the start
    // changes nothing.
    static const Field* findField(std::string_view key, std::span<const Field> fields,
                                  std::size_t& after) {
        const auto found = [&](std::size_t i) {
            const std::string_view f = fields[i].key;
            if (f.size() != key.size() || !sameBytes(f.data(), key.data(), f.size())) return false;
            after = i + 1;
            return true;
        };
        for (std::size_t i = after; i < fields.size(); ++i)
            if (found(i)) return &fields[i];
        for (std::size_t i = 0; i < after; ++i)
            if (found(i)) return &fields[i];
        return foldedField(key, fields);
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
    static const Field* foldedField(std::string_view key, std::span<const Field> fields);
    // Whether the next value is for a field of kind `into` of a record.
    bool inRecord(Into into) const {
        return !error_ && next_.into == into && !stack_.empty() &&
               stack_.back().into == Into::Record;
    }
    void otherString(std::string_view s);
    void otherInt64(std::int64_t v, std::string_view literal);
    // The slot of the value that comes next, in next_.
    const Slot& take();
    void entry(std::string_view k);
    void open(Kind kind);
    void number(const Slot& s, double v, std::string_view literal, const char* notInteger);
    void fail(std::string message);
    void typeError(Kind kind, const Slot& s, const char* want);
    std::string where(const Slot& s) const;

    Slot next_;
    FieldLog* log_;
    boost::container::small_vector<Slot, 16> stack_;
    std::optional<Error> error_;
};

}  // namespace desktopplugins

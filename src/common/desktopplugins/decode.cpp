// Decoding of manifest files. The JSON is first read into a small tree that
// keeps every object member in document order, repeated keys included, so a
// bad value under a key that is repeated later still fails the file; the
// members are then applied to the records in order, the way a field-by-field
// reader fills a fresh record.

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "common/desktopplugins/registry.hpp"
#include "common/json/writer.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"

namespace desktopplugins {
namespace {

namespace json = boost::json;

// Deep enough for any real manifest, bounded so a hostile file cannot
// exhaust the stack of a request thread while its values are copied.
constexpr std::size_t kMaxDepth = 1000;
// Marks an absent link. Zero cannot serve, because index 0 is the root node.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

enum class Kind : std::uint8_t { Null, Bool, Int64, UInt64, Double, String, Array, Object };

// A piece of text: of the input itself when it needed no change, otherwise
// of the tree's arena (offsets with kInArena set).
struct Span {
    std::uint32_t off = 0, len = 0;
};
// The top bit picks the source, which leaves 31 bits for the offset: 5 is byte 5 of the input,
// 0x80000005 byte 5 of the arena.
constexpr std::uint32_t kInArena = 1u << 31;

// One JSON value. Children form a linked list by index: first and last sit in the parent, next in
// each child. Indexes are used because the node vector moves its elements when it grows.
struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    union {  // by kind
        std::int64_t i64 = 0;
        std::uint64_t u64;
        double dbl;
    };
    Span str;  // string value, or a number's literal text
    Span key;  // member name when the parent is an object
    std::uint32_t first = kNone, last = kNone, next = kNone;
};

// Whether `s` is plain ASCII, checked eight bytes at a time.
bool isASCII(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        // A byte outside ASCII has its top bit set, so one test covers eight bytes: 0xC3 & 0x80 is
        // nonzero, 0x41 & 0x80 is zero. A text of 13 bytes takes one such step, then five single
        // ones. memcpy is used because the text need not be aligned.
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080u) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        if (!r.valid) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

// Appends `s` with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
void appendValidUTF8(std::string& out, std::string_view s) {
    // Copies the leading ASCII in one go, so DecodeRune runs only from the first other byte on.
    // The bytes 'a' 0xFF 'b' become five bytes, since U+FFFD takes three in UTF-8; that is why a
    // repaired text cannot stay in the input.
    std::size_t clean = 0;
    while (clean < s.size() && static_cast<unsigned char>(s[clean]) < 0x80) ++clean;
    out.append(s.substr(0, clean));
    s.remove_prefix(clean);
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        if (r.valid)
            out.append(s.substr(0, r.size));
        else
            text::AppendRune(out, 0xFFFD);
        s.remove_prefix(r.size);
    }
}

// The tree's storage. Texts point into the input, or into one arena when
// they had escapes or invalid bytes, so a node costs no allocation of its
// own; one storage per thread is reused by every file.
struct Tree {
    std::string_view input;
    std::vector<Node> nodes;
    std::string arena;
    std::vector<std::uint32_t> open;  // the arrays and objects not yet closed
    std::string part;                 // pieces of a text split by an escape
    bool checkUTF8 = true;            // texts may hold invalid bytes to replace

    // Must run before each parse: it drops the previous nodes and texts but keeps their memory. An
    // input of 2^31 bytes or more is not kept for reference, because its offsets would reach the
    // kInArena bit; store then copies its texts to the arena.
    void reset(std::string_view in, bool check) {
        checkUTF8 = check;
        input = in.size() < kInArena ? in : std::string_view();
        nodes.clear();
        arena.clear();
        open.clear();
        part.clear();
        nodes.reserve(in.size() / 24 + 4);
    }
    // The view points into the input or the arena, so an arena view holds only until the arena
    // next grows. The decoder asks for views after parsing has ended.
    std::string_view view(Span s) const {
        if (s.off & kInArena) return std::string_view(arena).substr(s.off & ~kInArena, s.len);
        return input.substr(s.off, s.len);
    }
    // What one large file grew is given back rather than kept for good.
    void trim() {
        // Each buffer is judged alone, by bytes of capacity; above 65536 bytes, swapping with an
        // empty temporary frees the memory, which clear() would not do.
        constexpr std::size_t kKept = 64 << 10;
        if (arena.capacity() > kKept) std::string().swap(arena);
        if (nodes.capacity() * sizeof(Node) > kKept) std::vector<Node>().swap(nodes);
        if (open.capacity() * sizeof(std::uint32_t) > kKept)
            std::vector<std::uint32_t>().swap(open);
        if (part.capacity() > kKept) std::string().swap(part);
    }
};

// Builds the tree from the parser's events.
class TreeBuilder {
  public:
    // basic_parser asks its handler for these limits; -1 becomes the largest size_t, so sizes are
    // not capped here. Nesting is limited by max_depth in decodeTree.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    explicit TreeBuilder(Tree& tree) : t_(tree) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return open(Kind::Object); }
    bool on_object_end(std::size_t, json::error_code&) { return close(); }
    bool on_array_begin(json::error_code&) { return open(Kind::Array); }
    bool on_array_end(std::size_t, json::error_code&) { return close(); }
    // The parser may hand over a text in pieces. They pile up in part until the closing event,
    // on_key here, brings the last piece and store joins them.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        t_.part.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        key_ = store(s, true);
        haveKey_ = true;
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        t_.part.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        Span text = store(s, true);
        add(Kind::String).str = text;
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        t_.part.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, json::string_view s, json::error_code&) {
        number(Kind::Int64, s).i64 = v;
        return true;
    }
    bool on_uint64(std::uint64_t v, json::string_view s, json::error_code&) {
        number(Kind::UInt64, s).u64 = v;
        return true;
    }
    bool on_double(double v, json::string_view s, json::error_code&) {
        number(Kind::Double, s).dbl = v;
        return true;
    }
    bool on_bool(bool v, json::error_code&) {
        add(Kind::Bool).boolean = v;
        return true;
    }
    bool on_null(json::error_code&) {
        add(Kind::Null);
        return true;
    }
    // Required by the parser's interface; decodeTree leaves comments at their default, which is
    // off.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    // The pieces gathered so far and `last`: where they stand in the input
    // when that is the whole text as it is, else a copy in the arena.
    Span store(json::string_view last, bool text) {
        const bool utf8 = text && t_.checkUTF8;
        std::string_view whole(last.data(), last.size());
        // A text can stay in place only when it came in one piece that lies within the input. One
        // that the parser hands over from a buffer of its own fails the range test and is copied,
        // since that buffer will not last.
        if (t_.part.empty() && !t_.input.empty() && whole.data() >= t_.input.data() &&
            whole.data() + whole.size() <= t_.input.data() + t_.input.size() &&
            (!utf8 || validUTF8(whole)))
            return {static_cast<std::uint32_t>(whole.data() - t_.input.data()),
                    static_cast<std::uint32_t>(whole.size())};
        auto off = static_cast<std::uint32_t>(t_.arena.size());
        // Joined before the UTF-8 repair, so a character whose bytes fall in two pieces is judged
        // whole.
        if (!t_.part.empty()) {
            t_.part.append(last.data(), last.size());
            whole = t_.part;
        }
        if (utf8)
            appendValidUTF8(t_.arena, whole);
        else
            t_.arena.append(whole);
        // Must be emptied here, or the next text would begin with these pieces, and no sooner,
        // since whole may still view them.
        t_.part.clear();
        return {off | kInArena, static_cast<std::uint32_t>(t_.arena.size() - off)};
    }
    // Appends a node and links it as the last child of the innermost open container, which keeps
    // document order at constant cost. For [1,2], the array is node 0 with first 1 and last 2, and
    // node 1 has next 2. The returned reference holds only until the next add().
    Node& add(Kind kind) {
        auto index = static_cast<std::uint32_t>(t_.nodes.size());
        Node& n = t_.nodes.emplace_back();
        n.kind = kind;
        if (haveKey_) {
            n.key = key_;
            // Clearing the flag keeps an object's key off the elements of an array stored under
            // it.
            haveKey_ = false;
        }
        if (!t_.open.empty()) {
            // Looked up after emplace_back, which may have moved the nodes.
            Node& parent = t_.nodes[t_.open.back()];
            if (parent.last == kNone)
                parent.first = index;
            else
                t_.nodes[parent.last].next = index;
            parent.last = index;
        }
        return n;
    }
    bool open(Kind kind) {
        // Added before it is pushed, so it becomes a child of the enclosing container and not of
        // itself.
        add(kind);
        t_.open.push_back(static_cast<std::uint32_t>(t_.nodes.size() - 1));
        return true;
    }
    bool close() {
        t_.open.pop_back();
        return true;
    }
    Node& number(Kind kind, json::string_view s) {
        Span literal = store(s, false);
        Node& n = add(kind);
        n.str = literal;
        return n;
    }

    Tree& t_;
    Span key_;
    bool haveKey_ = false;
};

int escapedUnit(std::string_view s, std::size_t i) {
    // s[i] is the backslash of "\uXXXX"; -1 when it is not such an escape.
    if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = text::HexValue(s[k]);
        if (digit < 0) return -1;
        v = v << 4 | digit;
    }
    return v;
}

// A UTF-16 surrogate escape without its partner stands for U+FFFD in a
// manifest string; the JSON parser refuses it, so such escapes are rewritten
// (same length) before parsing. Backslashes outside strings are a syntax
// error either way.
std::string replaceLoneSurrogates(std::string_view in, bool& changed) {
    std::string out;
    changed = false;
    for (std::size_t i = in.find('\\'); i != std::string_view::npos && i < in.size();) {
        int unit = escapedUnit(in, i);
        if (unit < 0) {
            i = in.find('\\', i + 2);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escapedUnit(in, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i = in.find('\\', i + 12);
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (!changed) out.assign(in);
            changed = true;
            out.replace(i + 2, 4, "FFFD");
        }
        i = in.find('\\', i + 6);
    }
    return out;
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Int64:
        case Kind::UInt64:
        case Kind::Double:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

class Decoder;
// One row of a table: a JSON key and the function that decodes its value into a record of type T.
// It is a plain function pointer, so the lambdas in the tables must not capture.
template <class T>
struct Field {
    std::string_view key;
    Result<void> (*decode)(Decoder&, std::uint32_t node, T& out);
};

// Applies the tree to the records. Each method takes a node and the field it
// fills; a wrong JSON type fails with the path of the field.
class Decoder {
  public:
    explicit Decoder(const Tree& tree) : tree_(tree) {}

    const Node& node(std::uint32_t n) const { return tree_.nodes[n]; }
    std::string_view view(Span s) const { return tree_.view(s); }

    // Null leaves text, numbers, booleans and records as they are (zero in a
    // fresh manifest); lists, maps and references it resets.
    Result<void> text(std::uint32_t n, std::string& out) {
        const Node& v = node(n);
        if (v.kind == Kind::Null) return {};
        if (v.kind != Kind::String) return typeError(v, "text");
        out.assign(view(v.str));
        return {};
    }

    Result<void> boolean(std::uint32_t n, bool& out) {
        const Node& v = node(n);
        if (v.kind == Kind::Null) return {};
        if (v.kind != Kind::Bool) return typeError(v, "boolean");
        out = v.boolean;
        return {};
    }

    Result<void> integer(std::uint32_t n, std::int64_t& out) {
        const Node& v = node(n);
        switch (v.kind) {
            case Kind::Null:
                return {};
            case Kind::Int64:
                out = v.i64;
                return {};
            // The parser reports a number as unsigned only when it is above the int64 range, such
            // as 9223372036854775808.
            case Kind::UInt64:
                return numberError(v, "is out of range for an integer");
            case Kind::Double:
                // The literal tells why the parser chose a double: 5.0 and 1e3 contain one of
                // these characters and are refused as no integer, though their values are whole; a
                // long run of digits contains none and is out of range.
                if (view(v.str).find_first_of(".eE") != std::string_view::npos)
                    return numberError(v, "is not an integer");
                return numberError(v, "is out of range for an integer");
            default:
                return typeError(v, "integer");
        }
    }

    Result<void> texts(std::uint32_t n, std::vector<std::string>& out) {
        const Node& v = node(n);
        if (v.kind == Kind::Null) {
            out.clear();
            return {};
        }
        if (v.kind != Kind::Array) return typeError(v, "list of text");
        out.clear();
        // A null item becomes empty text: ["a", null] gives "a" and "". A bad item is reported
        // under the list's path, without an index, and leaves the items before it in out.
        for (std::uint32_t c = v.first; c != kNone; c = node(c).next) {
            std::string item;
            if (auto r = text(c, item); !r) return r;
            out.push_back(std::move(item));
        }
        return {};
    }

    Result<void> any(std::uint32_t n, JSONValue& out) {
        auto v = anyValue(n);
        if (!v) return Fail(v.error());
        out = std::move(*v);
        return {};
    }

    template <class T>
    Result<void> reference(std::uint32_t n, std::optional<T>& out,
                           std::span<const Field<T>> fields) {
        const Node& v = node(n);
        if (v.kind == Kind::Null) {
            out.reset();
            return {};
        }
        if (v.kind != Kind::Object) return typeError(v, "object");
        // An existing object is filled further, not replaced, so for "target" given twice, a host
        // from the first and a path from the second both remain.
        if (!out) out.emplace();
        return record(n, *out, fields);
    }

    template <class T>
    Result<void> record(std::uint32_t n, T& out, std::span<const Field<T>> fields) {
        const Node& v = node(n);
        if (v.kind == Kind::Null) return {};
        if (v.kind != Kind::Object) return typeError(v, "object");
        // Members are applied in document order and unknown keys are skipped, so a later repeat
        // overwrites text and numbers but adds to nested records. Fields the object does not name
        // keep their values. On failure the members already applied stay in out.
        for (std::uint32_t c = v.first; c != kNone; c = node(c).next) {
            const Field<T>* f = match(view(node(c).key), fields);
            if (!f) continue;
            path_.push_back(f->key);
            auto r = f->decode(*this, c, out);
            // The path is not popped here, because the message already holds it and the error ends
            // decoding.
            if (!r) return r;
            path_.pop_back();
        }
        return {};
    }

    // A map's entries start from zero; a repeated map key replaces the entry.
    template <class T, class DecodeValue>
    Result<void> map(std::uint32_t n, std::map<std::string, T>& out, const char* want,
                     DecodeValue decodeValue) {
        const Node& v = node(n);
        if (v.kind == Kind::Null) {
            out.clear();
            return {};
        }
        if (v.kind != Kind::Object) return typeError(v, want);
        // The map is not cleared first, so under a repeated member name both objects contribute:
        // {"a":1} and then {"b":2} leave a and b. Entry names are matched exactly, unlike field
        // names.
        for (std::uint32_t c = v.first; c != kNone; c = node(c).next) {
            T value{};
            path_.push_back(view(node(c).key));
            auto r = decodeValue(*this, c, value);
            if (!r) return r;
            path_.pop_back();
            out.insert_or_assign(std::string(view(node(c).key)), std::move(value));
        }
        return {};
    }

  private:
    template <class T>
    static const Field<T>* match(std::string_view key, std::span<const Field<T>> fields) {
        // Two passes, so an exact key wins over one that differs in case wherever they stand in
        // the table; "HOSTMODE" finds hostMode in the second.
        for (const auto& f : fields)
            if (f.key == key) return &f;
        for (const auto& f : fields)
            if (text::EqualKeyFold(key, f.key)) return &f;
        return nullptr;
    }

    // Joins the path with dots: a bad timeout of provider x reads config.providers.x.timeoutMs,
    // quoted. At the top level, where the path is empty, it says manifest.
    std::string where() const {
        std::string p;
        for (auto part : path_) {
            if (!p.empty()) p += '.';
            p += part;
        }
        return p.empty() ? "manifest" : text::Quote(p);
    }

    std::unexpected<Error> typeError(const Node& v, const char* want) const {
        return Fail("cannot decode " + std::string(kindName(v.kind)) + " into " + where() + " (" +
                    want + ")");
    }
    std::unexpected<Error> numberError(const Node& v, const char* why) const {
        return Fail("cannot decode number " + std::string(view(v.str)) + " into " + where() + ": " +
                    why);
    }

    // Every number becomes a double; a literal beyond the double range fails.
    Result<double> number(const Node& v) const {
        // Integers can lose precision above 2^53: 9007199254740993 becomes 9007199254740992.
        switch (v.kind) {
            case Kind::Int64:
                return static_cast<double>(v.i64);
            case Kind::UInt64:
                return static_cast<double>(v.u64);
            default:
                break;
        }
        // The literal is read again, and that result is preferred to the parser's value. Without
        // one, the parser's value shows the cause: infinite or above 1 in magnitude means
        // overflow, otherwise the number was too small and the nearest value stands.
        if (auto d = ::json::ReadDouble(view(v.str))) return *d;
        if (std::isinf(v.dbl) || std::abs(v.dbl) > 1) return numberError(v, "is out of range");
        return v.dbl;  // an underflow: the parser's nearest value (0 or subnormal)
    }

    // Copies a subtree into a JSON value of its own, so the result outlives the tree. It calls
    // itself for nested values; the parser's depth limit bounds that recursion.
    Result<JSONValue> anyValue(std::uint32_t n) const {
        const Node& v = node(n);
        switch (v.kind) {
            case Kind::Null:
                return JSONValue(nullptr);
            case Kind::Bool:
                return JSONValue(v.boolean);
            case Kind::Int64:
            case Kind::UInt64:
            case Kind::Double: {
                auto d = number(v);
                if (!d) return Fail(d.error());
                return JSONValue(*d);
            }
            case Kind::String: {
                std::string_view text = view(v.str);
                return JSONValue(json::string_view(text.data(), text.size()));
            }
            case Kind::Array: {
                json::array a;
                for (std::uint32_t c = v.first; c != kNone; c = node(c).next) {
                    auto item = anyValue(c);
                    if (!item) return item;
                    a.push_back(std::move(*item));
                }
                return JSONValue(std::move(a));
            }
            case Kind::Object: {
                json::object o;
                for (std::uint32_t c = v.first; c != kNone; c = node(c).next) {
                    auto item = anyValue(c);
                    if (!item) return item;
                    std::string_view key = view(node(c).key);
                    // The last of repeated keys wins, but an earlier one has been converted by
                    // then, so its out-of-range number still fails the file.
                    o.insert_or_assign(json::string_view(key.data(), key.size()), std::move(*item));
                }
                return JSONValue(std::move(o));
            }
        }
        return JSONValue(nullptr);
    }

    const Tree& tree_;
    boost::container::small_vector<std::string_view, 8> path_;
};

// The field tables: JSON key and how it fills the record.
#define TEXT(key, member)                                                             \
    {                                                                                 \
        key, [](Decoder& d, std::uint32_t n, auto& r) { return d.text(n, r.member); } \
    }
#define INTEGER(key, member)                                                             \
    {                                                                                    \
        key, [](Decoder& d, std::uint32_t n, auto& r) { return d.integer(n, r.member); } \
    }
#define BOOLEAN(key, member)                                                             \
    {                                                                                    \
        key, [](Decoder& d, std::uint32_t n, auto& r) { return d.boolean(n, r.member); } \
    }
#define TEXTS(key, member)                                                             \
    {                                                                                  \
        key, [](Decoder& d, std::uint32_t n, auto& r) { return d.texts(n, r.member); } \
    }
// subspan(0) turns the fixed-size span of the array into one of dynamic size; record() could not
// deduce T from the fixed-size type. A table named here must be defined above the table that uses
// it.
#define RECORD(key, member, table)                                     \
    {                                                                  \
        key, [](Decoder& d, std::uint32_t n, auto& r) {                \
            return d.record(n, r.member, std::span(table).subspan(0)); \
        }                                                              \
    }

const Field<ConfigValue> kConfigValue[] = {
    {"default", [](Decoder& d, std::uint32_t n, ConfigValue& r) { return d.any(n, r.Default); }},
    {"keys",
     [](Decoder& d, std::uint32_t n, ConfigValue& r) {
         return d.map(n, r.Keys, "map of text",
                      [](Decoder& d, std::uint32_t c, std::string& s) { return d.text(c, s); });
     }},
};

const Field<WebTarget> kWebTarget[] = {
    TEXT("scheme", Scheme), TEXT("hostMode", HostMode),
    TEXT("host", Host),     RECORD("port", Port, kConfigValue),
    TEXT("path", Path),
};

const Field<WebAccess> kWebAccess[] = {
    TEXT("scope", Scope),
    TEXT("blockedTitle", BlockedTitle),
    TEXT("blockedMessage", BlockedMessage),
};

// The target is decoded by reference and access as a record, so null clears the first but leaves
// the second as it was. An empty target object still counts as present.
const Field<DesktopManifest> kDesktop[] = {
    TEXT("mode", Mode),
    TEXT("entry", Entry),
    TEXT("component", Component),
    {"props",
     [](Decoder& d, std::uint32_t n, DesktopManifest& r) {
         return d.map(n, r.Props, "map",
                      [](Decoder& d, std::uint32_t c, JSONValue& v) { return d.any(c, v); });
     }},
    TEXTS("styles", Styles),
    TEXT("isolation", Isolation),
    {"target",
     [](Decoder& d, std::uint32_t n, DesktopManifest& r) {
         return d.reference(n, r.Target, std::span(kWebTarget).subspan(0));
     }},
    RECORD("access", Access, kWebAccess),
};

const Field<StandaloneExternalOpen> kExternalOpen[] = {
    BOOLEAN("enabled", Enabled),
    TEXT("label", Label),
    TEXT("scheme", Scheme),
    TEXT("hostMode", HostMode),
    INTEGER("defaultPort", DefaultPort),
    TEXT("path", Path),
};

const Field<Standalone> kStandalone[] = {
    TEXT("entry", Entry),
    TEXT("basePath", BasePath),
    TEXT("url", URL),
    RECORD("externalOpen", ExternalOpen, kExternalOpen),
};

// timeoutMs takes any signed 64-bit value here; scriptTimeLimit replaces zero or less by one
// second.
const Field<ConfigProvider> kProvider[] = {
    TEXT("type", Type),
    TEXT("command", Command),
    INTEGER("timeoutMs", TimeoutMs),
};

// Provider entries are built from zero, so repeating an id drops the fields given before: the
// second entry does not inherit the first one's command.
const Field<ConfigManifest> kConfig[] = {
    TEXTS("providerOrder", ProviderOrder),
    {"providers",
     [](Decoder& d, std::uint32_t n, ConfigManifest& r) {
         return d.map(n, r.Providers, "map of providers",
                      [](Decoder& d, std::uint32_t c, ConfigProvider& p) {
                          return d.record(c, p, std::span(kProvider).subspan(0));
                      });
     }},
};

const Field<AuthManifest> kAuth[] = {TEXT("mode", Mode)};

const Field<BackendValues> kBackendValues[] = {
    RECORD("socketPath", SocketPath, kConfigValue),
    RECORD("listenMode", ListenMode, kConfigValue),
    RECORD("externalPortEnabled", ExternalPortEnabled, kConfigValue),
    RECORD("port", Port, kConfigValue),
};

const Field<BackendFallback> kFallback[] = {
    TEXT("transport", Transport),
    TEXT("scheme", Scheme),
    TEXT("host", Host),
    TEXT("portFromUci", PortFromUCI),
    INTEGER("defaultPort", DefaultPort),
};

// fallback alone is a reference, which keeps a missing one apart from one with empty fields.
// Integers are checked here for type and 64-bit fit only.
const Field<Backend> kBackend[] = {
    TEXT("type", Type),
    TEXT("transport", Transport),
    TEXT("scheme", Scheme),
    TEXT("host", Host),
    TEXT("portFromUci", PortFromUCI),
    INTEGER("defaultPort", DefaultPort),
    TEXT("socketFromUci", SocketFromUCI),
    TEXT("defaultSocket", DefaultSocket),
    TEXT("transportModeFromUci", TransportModeFromUCI),
    TEXT("tcpEnabledFromUci", TCPEnabledFromUCI),
    RECORD("values", Values, kBackendValues),
    TEXT("upstreamBasePath", UpstreamBasePath),
    TEXT("apiPath", APIPath),
    TEXT("pathMode", PathMode),
    TEXT("proxyMode", ProxyMode),
    INTEGER("maxRequestBodyBytes", MaxRequestBodyBytes),
    {"fallback",
     [](Decoder& d, std::uint32_t n, Backend& r) {
         return d.reference(n, r.Fallback, std::span(kFallback).subspan(0));
     }},
};

const Field<Window> kWindow[] = {
    INTEGER("width", Width),
    INTEGER("height", Height),
    BOOLEAN("singleton", Singleton),
};

const Field<Manifest> kManifest[] = {
    INTEGER("schemaVersion", SchemaVersion),
    TEXT("id", ID),
    TEXT("name", Name),
    TEXT("icon", Icon),
    TEXT("staticRoot", StaticRoot),
    RECORD("desktop", Desktop, kDesktop),
    RECORD("standalone", Standalone, kStandalone),
    RECORD("config", Config, kConfig),
    RECORD("auth", Auth, kAuth),
    RECORD("backend", Backend, kBackend),
    RECORD("window", Window, kWindow),
    TEXTS("capabilities", Capabilities),
    TEXTS("categories", Categories),
};

#undef TEXT
#undef INTEGER
#undef BOOLEAN
#undef TEXTS
#undef RECORD

Result<void> decodeTree(std::string_view bytes, Tree& tree, Manifest& m) {
    // Texts of a plain ASCII file need no UTF-8 checks. Otherwise the parser
    // checks them on its way; only a file that fails is parsed again with
    // invalid bytes let through, to be replaced or to tell what else is wrong.
    json::error_code ec;
    std::size_t used = 0;
    const bool ascii = isASCII(bytes);
    for (bool strict : {true, false}) {
        // Reset in each pass, because a failed first pass leaves half a tree. Texts are checked by
        // store only in the second pass, where the parser no longer does it.
        tree.reset(bytes, !strict);
        json::parse_options opt;
        opt.max_depth = kMaxDepth;
        opt.allow_invalid_utf8 = ascii || !strict;
        json::basic_parser<TreeBuilder> parser(opt, tree);
        ec = {};
        // false says no more input follows, so a document cut short is an error and not a pause.
        used = parser.write_some(false, bytes.data(), bytes.size(), ec);
        // The parser stops after one complete value: "{}x" uses two of three bytes and fails here.
        if (!ec && used < bytes.size()) ec = json::error::extra_data;
        if (!ec) break;
    }
    if (ec) return Fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message());

    const std::vector<Node>& nodes = tree.nodes;
    if (nodes.empty() || nodes[0].kind == Kind::Null) return {};
    if (nodes[0].kind != Kind::Object)
        return Fail("cannot decode " + std::string(kindName(nodes[0].kind)) +
                    " into manifest (object)");
    Decoder d(tree);
    // Node 0 is the root, being the first one added. Errors below it can leave m partly filled.
    return d.record(0, m, std::span(kManifest).subspan(0));
}

}  // namespace

// Fills m on top of what it holds: fields the file does not name keep their values, and a failure
// may leave some already changed. Text is copied into m, so nothing in it points at bytes or the
// tree.
Result<void> decodeManifestInto(std::string_view bytes, Manifest& m) {
    bool rewritten = false;
    std::string fixed = replaceLoneSurrogates(bytes, rewritten);
    // fixed must live until decoding ends, because bytes now views it.
    if (rewritten) bytes = fixed;

    thread_local Tree tree;
    auto r = decodeTree(bytes, tree, m);
    tree.trim();
    return r;
}

// Starts from a fresh record and returns it only on success, so callers do not see a half-filled
// manifest.
Result<Manifest> DecodeManifest(std::string_view bytes) {
    Manifest m;
    if (auto r = decodeManifestInto(bytes, m); !r) return Fail(r.error());
    return m;
}

}  // namespace desktopplugins

// The decoder that applies a reader's events to the field tables
// (fields.cpp). A plain file goes through the fast scanner; any other, and
// every file the scanner does not take whole, is read again from a zero
// manifest by the full reader, which gives every syntax error text.
//
// What each kind of field does with each event is decided in the switches
// at the end, side by side; each names every kind, so that the compiler
// points at every one of them when a kind is added.

#include <cmath>

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"
#include "common/json/writer.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"

namespace desktopplugins {
namespace {

namespace json = boost::json;

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Number:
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

template <class T>
T& as(void* p) {
    return *static_cast<T*>(p);
}

}  // namespace

ManifestDecoder::ManifestDecoder(Manifest& m, FieldLog* log)
    : next_{Into::Record, log != nullptr, &m, &kDocument}, log_(log) {
    push({Into::Record});
}

const Field* ManifestDecoder::foldedField(std::string_view key, const Table& table) {
    for (const auto& f : std::span(table.fields, table.size))
        if (text::EqualKeyFold(key, f.key)) return &f;
    return nullptr;
}

void ManifestDecoder::otherInt64(std::int64_t v, std::string_view literal) {
    if (error_) return;
    const Slot s = take();
    if (s.into == Into::Integer) {
        as<std::int64_t>(s.at) = v;
        return;
    }
    number(s, static_cast<double>(v), literal, nullptr);
}

void ManifestDecoder::uint64(std::uint64_t v, std::string_view literal) {
    if (error_) return;
    number(take(), static_cast<double>(v), literal, "is out of range for an integer");
}

void ManifestDecoder::dbl(double v, std::string_view literal) {
    if (error_) return;
    const Slot s = take();
    const char* notInteger = literal.find_first_of(".eE") != std::string_view::npos
                                 ? "is not an integer"
                                 : "is out of range for an integer";
    if (s.into == Into::Any) {
        // A literal beyond the double range fails; an underflow keeps the
        // parser's nearest value (0 or subnormal).
        if (auto d = ::json::ReadDouble(literal))
            v = *d;
        else if (std::isinf(v) || std::abs(v) > 1)
            return fail("cannot decode number " + std::string(literal) + " into " + where(s) +
                        ": is out of range");
    }
    number(s, v, literal, notInteger);
}

void ManifestDecoder::fail(std::string message) {
    error_ = Error(std::move(message));
    next_ = {};
    push({});
}

void ManifestDecoder::typeError(Kind kind, const Slot& s, const char* want) {
    fail("cannot decode " + std::string(kindName(kind)) + " into " + where(s) + " (" + want + ")");
}

// The dotted path of a slot: the fields and map keys on the way to it.
std::string ManifestDecoder::where(const Slot& s) const {
    std::string p;
    auto add = [&](std::string_view part) {
        if (!p.empty()) p += '.';
        p += part;
    };
    auto name = [&](const Slot& at) {
        if (at.field && !at.field->key.empty())
            add(at.field->key);
        else if (at.key)  // a map entry, a provider's record included
            add(*at.key);
    };
    for (const auto& frame : stack_) name(frame);
    name(s);
    return p.empty() ? "manifest" : text::Quote(p);
}

Result<void> decodeManifestInto(std::string_view bytes, Manifest& m, FieldLog* log) {
    if (auto r = scanManifest(bytes, m, log)) return *r;
    m = Manifest{};
    if (log) log->forget();
    return parseManifest(bytes, m, log);
}

// Starts from a fresh record and returns it only on success, so callers do not see a half-filled
// manifest.
Result<Manifest> DecodeManifest(std::string_view bytes) {
    Manifest m;
    if (auto r = decodeManifestInto(bytes, m); !r) return Fail(r.error());
    return m;
}

// ---- each kind of field, event by event

namespace {

// What a type error says the field wanted. Skip and the values inside an
// any value take every type; a record and a reference want an object.
const char* wanted(Into into) {
    switch (into) {
        case Into::Text:
            return "text";
        case Into::Boolean:
            return "boolean";
        case Into::Integer:
            return "integer";
        case Into::Texts:
            return "list of text";
        case Into::TextMap:
            return "map of text";
        case Into::AnyMap:
            return "map";
        case Into::ProviderMap:
            return "map of providers";
        case Into::Skip:
        case Into::Any:
        case Into::Record:
        case Into::Reference:
        case Into::AnyArray:
        case Into::AnyObject:
            break;
    }
    return "object";
}

// `v` emptied, keeping its room for the next file unless that is more than
// `cap` bytes: a large file's texts are not kept.
template <class T>
void emptyWithin(T& v, std::size_t cap) {
    if (v.capacity() * sizeof(typename T::value_type) > cap)
        T().swap(v);
    else
        v.clear();
}

}  // namespace

void FieldLog::zero(Manifest& m) {
    if (size_ > kRoom) {
        m = Manifest{};
        size_ = 0;
        return;
    }
    // Most fields are texts, and integers next: tested for first, before
    // the jump of a switch.
    const std::size_t n = size_;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [f, at] = entries_[i];
        if (f->into == Into::Text) {
            emptyWithin(as<std::string>(at), kKeptRoom);
            continue;
        }
        if (f->into == Into::Integer) {
            as<std::int64_t>(at) = 0;
            continue;
        }
        switch (f->into) {
            case Into::Boolean:
                as<bool>(at) = false;
                break;
            case Into::Texts:
                emptyWithin(as<std::vector<std::string>>(at), kKeptRoom);
                break;
            case Into::Any:
                as<JSONValue>(at) = nullptr;
                break;
            case Into::Reference:
                f->reset(at);
                break;
            case Into::TextMap:
                as<std::map<std::string, std::string>>(at).clear();
                break;
            case Into::AnyMap:
                as<std::map<std::string, JSONValue>>(at).clear();
                break;
            case Into::ProviderMap:
                as<std::map<std::string, ConfigProvider>>(at).clear();
                break;
            // Texts and integers above; a record's own fields are listed
            // instead of the record; the others are never a field's kind.
            case Into::Text:
            case Into::Integer:
            case Into::Record:
            case Into::Skip:
            case Into::AnyArray:
            case Into::AnyObject:
                break;
        }
    }
    size_ = 0;
}

ManifestDecoder::Slot ManifestDecoder::take() {
    switch (top_->into) {
        case Into::Texts:
            return {Into::Text, false, &as<std::vector<std::string>>(top_->at).emplace_back()};
        case Into::AnyArray:
            return {Into::Any, false, &as<json::array>(top_->at).emplace_back(nullptr)};
        case Into::Skip:
            return {};
        // Not an array: the slot the last key chose.
        case Into::Text:
        case Into::Boolean:
        case Into::Integer:
        case Into::Any:
        case Into::Record:
        case Into::Reference:
        case Into::TextMap:
        case Into::AnyMap:
        case Into::ProviderMap:
        case Into::AnyObject:
            break;
    }
    Slot s = next_;
    next_.into = Into::Skip;
    return s;
}

// A key of anything but a record.
void ManifestDecoder::entry(std::string_view k) {
    const Slot& top = *top_;
    switch (top.into) {
        // A map entry starts from zero; a repeated key replaces it.
        case Into::TextMap: {
            auto it = as<std::map<std::string, std::string>>(top.at).insert_or_assign(
                std::string(k), std::string());
            next_ = {Into::Text, false, &it.first->second, nullptr, &it.first->first};
            return;
        }
        case Into::AnyMap: {
            auto it = as<std::map<std::string, JSONValue>>(top.at).insert_or_assign(std::string(k),
                                                                                    JSONValue());
            next_ = {Into::Any, false, &it.first->second, nullptr, &it.first->first};
            return;
        }
        case Into::ProviderMap: {
            auto it = as<std::map<std::string, ConfigProvider>>(top.at).insert_or_assign(
                std::string(k), ConfigProvider());
            next_ = {Into::Record, false, &it.first->second, &kProviderEntry, &it.first->first};
            return;
        }
        case Into::AnyObject: {
            auto it = as<json::object>(top.at).insert_or_assign(
                json::string_view(k.data(), k.size()), nullptr);
            next_ = {Into::Any, false, &it.first->value()};
            return;
        }
        // Keys under anything else are skipped with their values.
        case Into::Skip:
        case Into::Text:
        case Into::Boolean:
        case Into::Integer:
        case Into::Texts:
        case Into::Any:
        case Into::Record:
        case Into::Reference:
        case Into::AnyArray:
            next_ = {};
            return;
    }
}

void ManifestDecoder::open(Kind kind) {
    if (error_) return;
    Slot s = take();
    switch (s.into) {
        case Into::Skip:
            break;
        case Into::Reference:
            if (kind != Kind::Object) return typeError(kind, s, "object");
            s.at = s.field->engage(s.at);
            s.into = Into::Record;
            break;
        case Into::Record:
        case Into::TextMap:
        case Into::AnyMap:
        case Into::ProviderMap:
            if (kind != Kind::Object) return typeError(kind, s, wanted(s.into));
            break;
        case Into::Texts:
            if (kind != Kind::Array) return typeError(kind, s, wanted(s.into));
            as<std::vector<std::string>>(s.at).clear();
            break;
        case Into::Any:
            if (kind == Kind::Array) {
                s.at = &as<JSONValue>(s.at).emplace_array();
                s.into = Into::AnyArray;
            } else {
                s.at = &as<JSONValue>(s.at).emplace_object();
                s.into = Into::AnyObject;
            }
            break;
        case Into::Text:
        case Into::Boolean:
        case Into::Integer:
        case Into::AnyArray:
        case Into::AnyObject:
            return typeError(kind, s, wanted(s.into));
    }
    push(s);
}

template <class Write, class Any>
void ManifestDecoder::scalar(Kind kind, const Slot& s, Into own, Write write, Any any) {
    switch (s.into) {
        case Into::Skip:
            return;
        case Into::Any:
            return any(as<JSONValue>(s.at));
        case Into::Text:
        case Into::Boolean:
        case Into::Integer:
            if (s.into == own) return write(s.at);
            return typeError(kind, s, wanted(s.into));
        case Into::Texts:
        case Into::Record:
        case Into::Reference:
        case Into::TextMap:
        case Into::AnyMap:
        case Into::ProviderMap:
        case Into::AnyArray:
        case Into::AnyObject:
            return typeError(kind, s, wanted(s.into));
    }
}

void ManifestDecoder::otherString(std::string_view v) {
    if (error_) return;
    scalar(
        Kind::String, take(), Into::Text, [&](void* at) { setText(as<std::string>(at), v); },
        [&](JSONValue& j) { j = json::string_view(v.data(), v.size()); });
}

void ManifestDecoder::boolean(bool v) {
    if (error_) return;
    scalar(
        Kind::Bool, take(), Into::Boolean, [&](void* at) { as<bool>(at) = v; },
        [&](JSONValue& j) { j = v; });
}

// Null leaves text, numbers, booleans and records as they are (zero in a
// fresh manifest); lists, maps and references it resets.
void ManifestDecoder::null() {
    if (error_) return;
    const Slot s = take();
    switch (s.into) {
        case Into::Reference:
            s.field->reset(s.at);
            return;
        case Into::Texts:
            as<std::vector<std::string>>(s.at).clear();
            return;
        case Into::TextMap:
            as<std::map<std::string, std::string>>(s.at).clear();
            return;
        case Into::AnyMap:
            as<std::map<std::string, JSONValue>>(s.at).clear();
            return;
        case Into::ProviderMap:
            as<std::map<std::string, ConfigProvider>>(s.at).clear();
            return;
        case Into::Any:
            as<JSONValue>(s.at) = nullptr;
            return;
        case Into::Skip:
        case Into::Text:
        case Into::Boolean:
        case Into::Integer:
        case Into::Record:
        case Into::AnyArray:
        case Into::AnyObject:
            return;
    }
}

// A number for a field that is no integer, or an integer that does not fit.
void ManifestDecoder::number(const Slot& s, double v, std::string_view literal,
                             const char* notInteger) {
    scalar(
        Kind::Number, s, Into::Integer,
        [&](void*) {
            fail("cannot decode number " + std::string(literal) + " into " + where(s) + ": " +
                 notInteger);
        },
        [&](JSONValue& j) { j = v; });  // every number of an any value is a double
}

}  // namespace desktopplugins

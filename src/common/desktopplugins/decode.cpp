// The field tables of the manifest records and the decoder that applies a
// reader's events to them. A plain file goes through the fast scanner; any
// other, and every file the scanner does not take whole, is read again from
// a zero manifest by the full reader, which gives every syntax error text.

#include <cmath>
#include <type_traits>

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"
#include "common/json/writer.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"

namespace desktopplugins {
namespace {

namespace json = boost::json;

// The member type each kind of field expects.
template <Into K>
struct Holds;
template <>
struct Holds<Into::Text> {
    using type = std::string;
};
template <>
struct Holds<Into::Boolean> {
    using type = bool;
};
template <>
struct Holds<Into::Integer> {
    using type = std::int64_t;
};
template <>
struct Holds<Into::Texts> {
    using type = std::vector<std::string>;
};
template <>
struct Holds<Into::Any> {
    using type = JSONValue;
};
template <>
struct Holds<Into::TextMap> {
    using type = std::map<std::string, std::string>;
};
template <>
struct Holds<Into::AnyMap> {
    using type = std::map<std::string, JSONValue>;
};
template <>
struct Holds<Into::ProviderMap> {
    using type = std::map<std::string, ConfigProvider>;
};

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using record = C;
    using type = T;
};

template <auto M>
void* at(void* record) {
    return &(static_cast<typename MemberOf<decltype(M)>::record*>(record)->*M);
}

template <Into K, auto M>
constexpr Field field(std::string_view key) {
    static_assert(std::is_same_v<typename MemberOf<decltype(M)>::type, typename Holds<K>::type>);
    return {key, K, at<M>};
}

template <auto M>
constexpr Field recordField(std::string_view key, const Table& table) {
    return {key, Into::Record, at<M>, &table};
}

template <auto M>
constexpr Field reference(std::string_view key, const Table& table) {
    using Optional = typename MemberOf<decltype(M)>::type;
    return {key,
            Into::Reference,
            at<M>,
            &table,
            [](void* o) -> void* {
                auto& opt = *static_cast<Optional*>(o);
                if (!opt) opt.emplace();
                return &*opt;
            },
            [](void* o) { static_cast<Optional*>(o)->reset(); }};
}

#define FIELD(kind, key, type, member) field<Into::kind, &type::member>(key)
#define TEXT(key, type, member) FIELD(Text, key, type, member)
#define BOOLEAN(key, type, member) FIELD(Boolean, key, type, member)
#define INTEGER(key, type, member) FIELD(Integer, key, type, member)
#define TEXTS(key, type, member) FIELD(Texts, key, type, member)
#define ANY(key, type, member) FIELD(Any, key, type, member)
#define TEXT_MAP(key, type, member) FIELD(TextMap, key, type, member)
#define ANY_MAP(key, type, member) FIELD(AnyMap, key, type, member)
#define PROVIDER_MAP(key, type, member) FIELD(ProviderMap, key, type, member)
#define RECORD(key, type, member, table) recordField<&type::member>(key, table)
#define REFERENCE(key, type, member, table) reference<&type::member>(key, table)

constexpr Field kConfigValueFields[] = {
    ANY("default", ConfigValue, Default),
    TEXT_MAP("keys", ConfigValue, Keys),
};
constexpr Table kConfigValue = MakeTable(kConfigValueFields);

constexpr Field kWebTargetFields[] = {
    TEXT("scheme", WebTarget, Scheme), TEXT("hostMode", WebTarget, HostMode),
    TEXT("host", WebTarget, Host),     RECORD("port", WebTarget, Port, kConfigValue),
    TEXT("path", WebTarget, Path),
};
constexpr Table kWebTarget = MakeTable(kWebTargetFields);

constexpr Field kWebAccessFields[] = {
    TEXT("scope", WebAccess, Scope),
    TEXT("blockedTitle", WebAccess, BlockedTitle),
    TEXT("blockedMessage", WebAccess, BlockedMessage),
};
constexpr Table kWebAccess = MakeTable(kWebAccessFields);

constexpr Field kDesktopFields[] = {
    TEXT("mode", DesktopManifest, Mode),
    TEXT("entry", DesktopManifest, Entry),
    TEXT("component", DesktopManifest, Component),
    ANY_MAP("props", DesktopManifest, Props),
    TEXTS("styles", DesktopManifest, Styles),
    TEXT("isolation", DesktopManifest, Isolation),
    REFERENCE("target", DesktopManifest, Target, kWebTarget),
    RECORD("access", DesktopManifest, Access, kWebAccess),
};
constexpr Table kDesktop = MakeTable(kDesktopFields);

constexpr Field kExternalOpenFields[] = {
    BOOLEAN("enabled", StandaloneExternalOpen, Enabled),
    TEXT("label", StandaloneExternalOpen, Label),
    TEXT("scheme", StandaloneExternalOpen, Scheme),
    TEXT("hostMode", StandaloneExternalOpen, HostMode),
    INTEGER("defaultPort", StandaloneExternalOpen, DefaultPort),
    TEXT("path", StandaloneExternalOpen, Path),
};
constexpr Table kExternalOpen = MakeTable(kExternalOpenFields);

constexpr Field kStandaloneFields[] = {
    TEXT("entry", Standalone, Entry),
    TEXT("basePath", Standalone, BasePath),
    TEXT("url", Standalone, URL),
    RECORD("externalOpen", Standalone, ExternalOpen, kExternalOpen),
};
constexpr Table kStandalone = MakeTable(kStandaloneFields);

constexpr Field kProviderFields[] = {
    TEXT("type", ConfigProvider, Type),
    TEXT("command", ConfigProvider, Command),
    INTEGER("timeoutMs", ConfigProvider, TimeoutMs),
};
constexpr Table kProvider = MakeTable(kProviderFields);

constexpr Field kConfigFields[] = {
    TEXTS("providerOrder", ConfigManifest, ProviderOrder),
    PROVIDER_MAP("providers", ConfigManifest, Providers),
};
constexpr Table kConfig = MakeTable(kConfigFields);

constexpr Field kAuthFields[] = {TEXT("mode", AuthManifest, Mode)};
constexpr Table kAuth = MakeTable(kAuthFields);

constexpr Field kBackendValuesFields[] = {
    RECORD("socketPath", BackendValues, SocketPath, kConfigValue),
    RECORD("listenMode", BackendValues, ListenMode, kConfigValue),
    RECORD("externalPortEnabled", BackendValues, ExternalPortEnabled, kConfigValue),
    RECORD("port", BackendValues, Port, kConfigValue),
};
constexpr Table kBackendValues = MakeTable(kBackendValuesFields);

constexpr Field kFallbackFields[] = {
    TEXT("transport", BackendFallback, Transport),
    TEXT("scheme", BackendFallback, Scheme),
    TEXT("host", BackendFallback, Host),
    TEXT("portFromUci", BackendFallback, PortFromUCI),
    INTEGER("defaultPort", BackendFallback, DefaultPort),
};
constexpr Table kFallback = MakeTable(kFallbackFields);

constexpr Field kBackendFields[] = {
    TEXT("type", Backend, Type),
    TEXT("transport", Backend, Transport),
    TEXT("scheme", Backend, Scheme),
    TEXT("host", Backend, Host),
    TEXT("portFromUci", Backend, PortFromUCI),
    INTEGER("defaultPort", Backend, DefaultPort),
    TEXT("socketFromUci", Backend, SocketFromUCI),
    TEXT("defaultSocket", Backend, DefaultSocket),
    TEXT("transportModeFromUci", Backend, TransportModeFromUCI),
    TEXT("tcpEnabledFromUci", Backend, TCPEnabledFromUCI),
    RECORD("values", Backend, Values, kBackendValues),
    TEXT("upstreamBasePath", Backend, UpstreamBasePath),
    TEXT("apiPath", Backend, APIPath),
    TEXT("pathMode", Backend, PathMode),
    TEXT("proxyMode", Backend, ProxyMode),
    INTEGER("maxRequestBodyBytes", Backend, MaxRequestBodyBytes),
    REFERENCE("fallback", Backend, Fallback, kFallback),
};
constexpr Table kBackend = MakeTable(kBackendFields);

constexpr Field kWindowFields[] = {
    INTEGER("width", Window, Width),
    INTEGER("height", Window, Height),
    BOOLEAN("singleton", Window, Singleton),
};
constexpr Table kWindow = MakeTable(kWindowFields);

constexpr Field kManifestFields[] = {
    INTEGER("schemaVersion", Manifest, SchemaVersion),
    TEXT("id", Manifest, ID),
    TEXT("name", Manifest, Name),
    TEXT("icon", Manifest, Icon),
    TEXT("staticRoot", Manifest, StaticRoot),
    RECORD("desktop", Manifest, Desktop, kDesktop),
    RECORD("standalone", Manifest, Standalone, kStandalone),
    RECORD("config", Manifest, Config, kConfig),
    RECORD("auth", Manifest, Auth, kAuth),
    RECORD("backend", Manifest, Backend, kBackend),
    RECORD("window", Manifest, Window, kWindow),
    TEXTS("capabilities", Manifest, Capabilities),
    TEXTS("categories", Manifest, Categories),
};
constexpr Table kManifest = MakeTable(kManifestFields);

#undef FIELD
#undef TEXT
#undef BOOLEAN
#undef INTEGER
#undef TEXTS
#undef ANY
#undef TEXT_MAP
#undef ANY_MAP
#undef PROVIDER_MAP
#undef RECORD
#undef REFERENCE

// The records that are no member of a table: the manifest itself and a
// provider of the providers map.
constexpr Field kDocument = {"", Into::Record, nullptr, &kManifest};
constexpr Field kProviderEntry = {"", Into::Record, nullptr, &kProvider};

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

// What a type error says the field wanted.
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
        default:
            return "object";
    }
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
            as<std::string>(at).clear();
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
                as<std::vector<std::string>>(at).clear();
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
            default:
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
        default:
            break;
    }
    Slot s = next_;
    next_.into = Into::Skip;
    return s;
}

const Field* ManifestDecoder::foldedField(std::string_view key, const Table& table) {
    for (const auto& f : std::span(table.fields, table.size))
        if (text::EqualKeyFold(key, f.key)) return &f;
    return nullptr;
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
        default:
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
        default:
            return typeError(kind, s, wanted(s.into));
    }
    push(s);
}

void ManifestDecoder::otherString(std::string_view v) {
    if (error_) return;
    const Slot s = take();
    switch (s.into) {
        case Into::Skip:
            return;
        case Into::Text:
            setText(as<std::string>(s.at), v);
            return;
        case Into::Any:
            as<JSONValue>(s.at) = json::string_view(v.data(), v.size());
            return;
        default:
            return typeError(Kind::String, s, wanted(s.into));
    }
}

void ManifestDecoder::boolean(bool v) {
    if (error_) return;
    const Slot s = take();
    switch (s.into) {
        case Into::Skip:
            return;
        case Into::Boolean:
            as<bool>(s.at) = v;
            return;
        case Into::Any:
            as<JSONValue>(s.at) = v;
            return;
        default:
            return typeError(Kind::Bool, s, wanted(s.into));
    }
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
        default:
            return;
    }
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

// A number for a field that is no integer, or an integer that does not fit.
void ManifestDecoder::number(const Slot& s, double v, std::string_view literal,
                             const char* notInteger) {
    switch (s.into) {
        case Into::Skip:
            return;
        case Into::Any:
            as<JSONValue>(s.at) = v;  // every number of an any value is a double
            return;
        case Into::Integer:
            return fail("cannot decode number " + std::string(literal) + " into " + where(s) +
                        ": " + notInteger);
        default:
            return typeError(Kind::Number, s, wanted(s.into));
    }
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

Result<Manifest> DecodeManifest(std::string_view bytes) {
    Manifest m;
    if (auto r = decodeManifestInto(bytes, m); !r) return Fail(r.error());
    return m;
}

}  // namespace desktopplugins

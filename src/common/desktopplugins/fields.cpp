// The field tables of the manifest records: each JSON key, the kind of
// value it holds and the member it lands in, checked against the member's
// type when the table is built.

#include <type_traits>

#include "common/desktopplugins/decoder.hpp"

namespace desktopplugins {
namespace {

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

}  // namespace

// The records that are no member of a table: the manifest itself and a
// provider of the providers map.
constinit const Field kDocument = {"", Into::Record, nullptr, &kManifest};
constinit const Field kProviderEntry = {"", Into::Record, nullptr, &kProvider};

}  // namespace desktopplugins

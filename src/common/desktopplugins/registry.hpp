// The desktop plugin registry: the manifest records, their decoding and
// validation, the catalogue of one registration directory, and the
// resolution of an app's backend and iframe target against the router's
// live configuration.
//
// Lookups that may start a process (`uci`, a provider script) are awaitables
// so a slow child never holds an I/O thread; everything else is plain.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace desktopplugins {

namespace asio = boost::asio;

// Any JSON value as a manifest holds it: null when the key is missing or
// null, and every number as a double, whatever its written form.
using JSONValue = boost::json::value;

// A value a configuration provider may supply, with its default.
struct ConfigValue {
    JSONValue Default;
    std::map<std::string, std::string> Keys;  // provider id -> provider's key
    friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

struct WebTarget {
    std::string Scheme;
    std::string HostMode;
    std::string Host;
    ConfigValue Port;
    std::string Path;
    friend bool operator==(const WebTarget&, const WebTarget&) = default;
};

struct WebAccess {
    std::string Scope;
    std::string BlockedTitle;
    std::string BlockedMessage;
    friend bool operator==(const WebAccess&, const WebAccess&) = default;
};

struct DesktopManifest {
    std::string Mode;
    std::string Entry;
    std::string Component;
    std::map<std::string, JSONValue> Props;
    std::vector<std::string> Styles;
    std::string Isolation;
    std::optional<WebTarget> Target;
    WebAccess Access;
    friend bool operator==(const DesktopManifest&, const DesktopManifest&) = default;
};

struct StandaloneExternalOpen {
    bool Enabled = false;
    std::string Label;
    std::string Scheme;
    std::string HostMode;
    std::int64_t DefaultPort = 0;
    std::string Path;
    friend bool operator==(const StandaloneExternalOpen&, const StandaloneExternalOpen&) = default;
};

struct Standalone {
    std::string Entry;
    std::string BasePath;
    std::string URL;
    StandaloneExternalOpen ExternalOpen;
    friend bool operator==(const Standalone&, const Standalone&) = default;
};

struct ConfigProvider {
    std::string Type;     // "uci" or "script"
    std::string Command;  // script path
    std::int64_t TimeoutMs = 0;
    friend bool operator==(const ConfigProvider&, const ConfigProvider&) = default;
};

struct ConfigManifest {
    std::vector<std::string> ProviderOrder;
    std::map<std::string, ConfigProvider> Providers;
    friend bool operator==(const ConfigManifest&, const ConfigManifest&) = default;
};

struct AuthManifest {
    std::string Mode;
    friend bool operator==(const AuthManifest&, const AuthManifest&) = default;
};

struct BackendValues {
    ConfigValue SocketPath;
    ConfigValue ListenMode;
    ConfigValue ExternalPortEnabled;
    ConfigValue Port;
    friend bool operator==(const BackendValues&, const BackendValues&) = default;
};

struct BackendFallback {
    std::string Transport;
    std::string Scheme;
    std::string Host;
    std::string PortFromUCI;
    std::int64_t DefaultPort = 0;
    friend bool operator==(const BackendFallback&, const BackendFallback&) = default;
};

struct Backend {
    std::string Type;
    std::string Transport;
    std::string Scheme;
    std::string Host;
    std::string PortFromUCI;
    std::int64_t DefaultPort = 0;
    std::string SocketFromUCI;
    std::string DefaultSocket;
    std::string TransportModeFromUCI;
    std::string TCPEnabledFromUCI;
    BackendValues Values;
    std::string UpstreamBasePath;
    std::string APIPath;
    std::string PathMode;
    std::string ProxyMode;
    std::int64_t MaxRequestBodyBytes = 0;
    std::optional<BackendFallback> Fallback;
    friend bool operator==(const Backend&, const Backend&) = default;
};

struct Window {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    bool Singleton = false;
    friend bool operator==(const Window&, const Window&) = default;
};

struct Manifest {
    std::int64_t SchemaVersion = 0;
    std::string ID;
    std::string Name;
    std::string Icon;
    std::string StaticRoot;
    DesktopManifest Desktop;
    ::desktopplugins::Standalone Standalone;
    ConfigManifest Config;
    AuthManifest Auth;
    ::desktopplugins::Backend Backend;
    ::desktopplugins::Window Window;
    std::vector<std::string> Capabilities;
    std::vector<std::string> Categories;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One loaded app: its own copy of the manifest and the public paths derived
// from its ID. The "/apps/" prefix is fixed, whatever base path the gateway
// serves under.
struct App {
    ::desktopplugins::Manifest Manifest;
    std::string Registration;     // the manifest file it came from
    std::string BasePath;         // "/apps/<id>/"
    std::string APIBase;          // BasePath + "api/"
    std::string DesktopEntryURL;  // empty when the entry is blank
    std::string IconURL;          // empty when the icon is blank
    friend bool operator==(const App&, const App&) = default;
};

// Where the gateway forwards an app's requests. Only scheme and host are set.
struct Origin {
    std::string Scheme;  // as the manifest wrote it ("http" when empty)
    std::string Host;    // "host:port" for TCP, "unix" for a socket
    std::string String() const { return Scheme + "://" + Host; }
    friend bool operator==(const Origin&, const Origin&) = default;
};

struct ResolvedBackend {
    ::desktopplugins::Origin Origin;
    std::string Transport;   // "tcp" or "unix"
    std::string SocketPath;  // empty for "tcp"
    friend bool operator==(const ResolvedBackend&, const ResolvedBackend&) = default;
};

struct ResolvedWebModule {
    std::string Scheme;    // "http" or "https"
    std::string HostMode;  // "fixed" or "request-host"
    std::string Host;      // may be empty in "request-host" mode
    std::int64_t Port = 0;
    std::string Path;  // "/" when the manifest's is blank
    WebAccess Access;
    friend bool operator==(const ResolvedWebModule&, const ResolvedWebModule&) = default;
};

// The plugin-ID rule: ^[a-z][a-z0-9-]{1,47}$ and not a reserved ID.
bool IsValidPluginID(std::string_view id);

// Whether an app's backend serves the app's own paths (backend type set and
// proxy mode exactly "app-base").
bool UsesAppBaseProxy(const Manifest& m);

// Decodes the bytes of one manifest file into a fresh manifest.
Result<Manifest> DecodeManifest(std::string_view bytes);

// Structural checks; the first broken rule gives the error. Starts no process.
Result<void> ValidateManifest(const Manifest& m);

// Loads one manifest file (read, decode, validate, derive the paths).
Result<App> LoadFile(const std::string& path);

// Loads every "*.json" of one registration directory, ordered by file name;
// bad files and repeated IDs are skipped with a warning on standard error.
Result<std::vector<App>> LoadDir(const std::string& dir);

// The catalogue of this moment: every directory loaded afresh in the order
// given, builtin apps and IDs already taken by an earlier directory left
// out, sorted by ID. A directory that cannot be loaded has no apps.
std::vector<App> LoadCatalogue(const std::vector<std::string>& dirs);

// An app found by FindApp, or none. Its record is lent by a few kept per
// thread and goes back when the handle is let go: the next lookup decodes
// into memory that is there already, none of it the room of a large file.
class FoundApp {
  public:
    struct Record;

    FoundApp() = default;
    FoundApp(FoundApp&& o) noexcept : record_(std::exchange(o.record_, nullptr)) {}
    FoundApp& operator=(FoundApp&& o) noexcept {
        std::swap(record_, o.record_);
        return *this;
    }
    ~FoundApp();

    bool has_value() const { return record_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const App& operator*() const;
    const App* operator->() const { return &**this; }

  private:
    friend FoundApp FindApp(const std::vector<std::string>& dirs, std::string_view id);
    Record* record_ = nullptr;
};

// The app of that ID in LoadCatalogue's catalogue, if any: every manifest is
// read and checked as LoadCatalogue does, with the same warnings, but only
// the app asked for is kept.
FoundApp FindApp(const std::vector<std::string>& dirs, std::string_view id);

// The place to forward an app's requests to, read afresh from the router
// configuration (may run `uci` and provider scripts).
asio::awaitable<Result<ResolvedBackend>> ResolveBackend(const App& app);

// The iframe target of an iframe-mode app for one request.
asio::awaitable<Result<ResolvedWebModule>> ResolveWebModule(Manifest m);

// The absolute URL to redirect an iframe-mode app's request to. `requestHost`
// is the Host the client sent, `rawQuery` the query as received (without
// "?"). On error the URL is empty.
asio::awaitable<Result<std::string>> ResolveWebModuleURL(std::string requestHost,
                                                         std::string rawQuery, Manifest m);

// Process-wide seams, assigned before the first request and only read after.
// `uciGet` runs "uci -q get <key>" and gives its trimmed output; every uci
// query of the registry goes through it. `lookPath` finds a program on PATH;
// the "uci" availability test goes through it.
using UCIGetFunc = std::function<asio::awaitable<Result<std::string>>(std::string key)>;
using LookPathFunc = std::function<Result<std::string>(const std::string& name)>;
extern UCIGetFunc uciGet;
extern LookPathFunc lookPath;

}  // namespace desktopplugins

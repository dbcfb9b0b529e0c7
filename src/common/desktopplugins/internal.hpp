// The registry's inner operations, shared between its files and visible to
// its tests; other modules include registry.hpp only.
#pragma once

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/desktopplugins/registry.hpp"

namespace desktopplugins {

// ---- model

// The App of a valid manifest: its public paths derived from the ID.
App makeApp(Manifest m, std::string registration);
void deriveAppPaths(App& app);

// ---- decoding

// The fields a decoding wrote (decoder.hpp): a record reused for many files
// is zeroed by it, keeping the room its texts hold.
class FieldLog;

// Decodes into a zero manifest, which holds partial values after a failure:
// the fast scanner when it takes the file, else the full reader. The fields
// written are listed in `log`, if given.
Result<void> decodeManifestInto(std::string_view bytes, Manifest& m, FieldLog* log = nullptr);
// The fast scanner alone: nothing when it gave up on the file, leaving `m`
// partly filled.
std::optional<Result<void>> scanManifest(std::string_view bytes, Manifest& m,
                                         FieldLog* log = nullptr);
// The full reader alone, into a zero manifest.
Result<void> parseManifest(std::string_view bytes, Manifest& m, FieldLog* log = nullptr);

// ---- validation

Result<void> validateWebTarget(const std::optional<WebTarget>& target);

// ---- configuration providers

// The provider chosen for one resolution.
struct activeConfigProvider {
    std::string id;
    ConfigProvider provider;

    // The provider's value for `key`, or nothing when it has none (failed,
    // timed out, printed only white space). May start a process.
    asio::awaitable<std::optional<std::string>> get(std::string key) const;
};
using maybeProvider = std::optional<activeConfigProvider>;

// The limit of one script run: TimeoutMs, or 1 second when not positive.
std::chrono::milliseconds scriptTimeLimit(const ConfigProvider& p);

bool configProviderAvailable(const ConfigProvider& p);
maybeProvider selectConfigProvider(const std::vector<std::string>& order,
                                   const std::map<std::string, ConfigProvider>& providers);

asio::awaitable<std::string> configString(const maybeProvider& p, const ConfigValue& v,
                                          std::string fallback);
// Nothing when not set.
asio::awaitable<std::optional<bool>> configBool(const maybeProvider& p, const ConfigValue& v);
asio::awaitable<std::int64_t> configInt(const maybeProvider& p, const ConfigValue& v,
                                        std::int64_t fallback);
// configInt without a provider: the default alone; starts nothing.
std::int64_t defaultInt(const ConfigValue& v, std::int64_t fallback);

// The words of a configuration boolean; nothing when not recognised.
std::optional<bool> parseConfigBool(std::string_view s);
// A decimal integer: optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// ---- backend

asio::awaitable<Result<ResolvedBackend>> resolveTCPBackend(std::string scheme, std::string host,
                                                           std::string portKey,
                                                           std::int64_t defaultPort,
                                                           const maybeProvider& p,
                                                           const ConfigValue& port);
asio::awaitable<std::string> backendSocketPath(const maybeProvider& p, const Backend& b);
asio::awaitable<std::string> resolveBackendSocket(std::string socketKey, std::string defaultSocket);
asio::awaitable<bool> backendShouldUseTCPFallback(const maybeProvider& p, const Backend& b);

// ---- loading

// Shell-style name matching: "*", "?", "[...]" classes, "\" escapes. An
// error for a malformed pattern, checked over the whole pattern.
Result<bool> matchPattern(std::string_view pattern, std::string_view name);
// The paths found by glob, side by side in one text: a listing allocates
// once, not once per path.
struct globMatches {
    struct Match {
        std::size_t at = 0, size = 0;  // the path in `text`
        std::size_t name = 0;          // where its last element starts, in the path
        // Its directory entry says it is a regular file (not a link, a FIFO,
        // nor of a type the listing left unsaid).
        bool regular = false;
    };
    std::string text;
    boost::container::small_vector<Match, 16> list;

    std::string_view path(const Match& m) const { return {text.data() + m.at, m.size}; }
    std::string_view name(const Match& m) const { return path(m).substr(m.name); }
    // `dir` + "/" + `name` (no "/" after the root, nothing before a name in ".").
    void add(std::string_view dir, std::string_view name, bool regular);
};
// The paths matching a clean pattern (url::CleanPath) whose last element
// may hold "*", "?", "[", added to `out`; unreadable directories give
// nothing. The paths found are clean too.
Result<void> glob(const std::string& pattern, globMatches& out);
// A manifest file's bytes decoded, validated and turned into an App
// registered as `path`: what LoadFile does after reading. Without `derive`
// the app's public paths are left to the caller.
Result<void> loadBytesInto(std::string_view bytes, const std::string& path, App& app,
                           bool derive = true, FieldLog* log = nullptr);
// LoadFile into an empty App, which holds partial values after a failure,
// reading through `bytes`, whose room serves the next file.
Result<void> loadFileInto(const std::string& path, std::string& bytes, App& app,
                          bool regular = false, bool derive = true, FieldLog* log = nullptr);
// Where loadDir puts the apps of a directory: `next` gives the record for
// the next file, which is then either dropped (a skipped file, warned of)
// or kept (a valid app whose ID the directory has not given before).
// A kept app's public paths are not derived yet. The fields decoded go into
// the sink's log, if it has one.
class AppSink {
  public:
    virtual void expect(std::size_t files) { (void)files; }
    virtual App& next() = 0;
    virtual FieldLog* log() { return nullptr; }
    virtual void drop() = 0;
    virtual void keep() = 0;

  protected:
    ~AppSink() = default;
};
// Every manifest of `dir` in name order, into `sink`; an error only for a
// missing directory or a bad pattern.
Result<void> loadDir(const std::string& dir, AppSink& sink);
// The whole file into `data`, bounded by kMaxManifestBytes. A short read of
// a `regular` file is its end; anything else is read until a read gives 0.
Result<void> readManifestFile(const std::string& path, std::string& data, bool regular = false);
inline constexpr std::size_t kMaxManifestBytes = 4 << 20;

}  // namespace desktopplugins

// Structural rules a manifest must satisfy to enter a catalogue. They never
// consult the router configuration: a provider-driven value is checked by
// its default alone, so validation starts no process.

#include "common/desktopplugins/internal.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"

namespace desktopplugins {
namespace {

// 16 << 20 is 16777216 bytes, and a manifest may ask for exactly that much.
constexpr std::int64_t kMaxRequestBodyLimit = 16 << 20;

bool blank(std::string_view s) {
    return text::TrimSpace(s).empty();
}

// Compares exactly, case included. Callers trim first and list "" to make a field optional.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// The mode itself is compared untrimmed, so "iframe " ends in the unsupported-mode error. Target
// and access scope are checked for iframe mode alone.
Result<void> validateDesktopMode(const Manifest& m) {
    const DesktopManifest& d = m.Desktop;
    if (d.Mode == "iframe") {
        if (auto r = validateWebTarget(d.Target); !r) return r;
        if (!oneOf(text::TrimSpace(d.Access.Scope), {"", "any", "lan"}))
            return Fail("unsupported web access scope");
        return {};
    }
    if (d.Mode == "module") {
        if (blank(d.Entry)) return Fail("missing desktop entry");
        return {};
    }
    if (d.Mode == "builtin") {
        if (blank(d.Component)) return Fail("missing builtin component");
        return {};
    }
    return Fail("unsupported desktop mode");
}

}  // namespace

Result<void> validateWebTarget(const std::optional<WebTarget>& target) {
    if (!target) return Fail("missing iframe target");
    const WebTarget& t = *target;
    // Normalised for this comparison only: " HTTPS " passes, but the const manifest keeps its
    // spelling, so later readers must not expect a clean scheme.
    std::string scheme = text::ToLower(text::TrimSpace(t.Scheme));
    if (scheme != "http" && scheme != "https") return Fail("unsupported iframe target scheme");
    // Trimmed but not lower-cased, unlike the scheme: "Fixed" is refused.
    std::string_view hostMode = text::TrimSpace(t.HostMode);
    if (hostMode == "fixed") {
        if (blank(t.Host)) return Fail("missing fixed iframe target host");
    } else if (hostMode != "request-host") {
        return Fail("unsupported iframe target host mode");
    }
    // The fallback 0 lies outside the accepted range, so a port without a default is refused even
    // when it has provider keys.
    std::int64_t port = defaultInt(t.Port, 0);
    if (port < 1 || port > 65535) return Fail("invalid iframe target port");
    std::string_view path = text::TrimSpace(t.Path);
    // A blank path is allowed; otherwise the first character after trimming counts, so " /ui"
    // passes and "ui" fails.
    if (!path.empty() && path.front() != '/') return Fail("invalid iframe target path");
    return {};
}

Result<void> ValidateManifest(const Manifest& m) {
    if (m.SchemaVersion != 1) return Fail("unsupported schemaVersion");
    // loadBytesInto derives the app's public paths from this ID right after validation, so the
    // check must stay ahead of that step.
    if (!IsValidPluginID(m.ID)) return Fail("invalid plugin id");
    if (blank(m.Name)) return Fail("missing name");
    // Before the mode is examined: an unknown mode with no static root
    // reports the missing root.
    if (m.Desktop.Mode != "iframe" && blank(m.StaticRoot)) return Fail("missing staticRoot");
    if (auto r = validateDesktopMode(m); !r) return r;
    // Both sizes start at 0 in the record, so a manifest that leaves either out fails here.
    if (m.Window.Width <= 0 || m.Window.Height <= 0) return Fail("invalid window size");
    if (!oneOf(text::TrimSpace(m.Auth.Mode), {"", "default", "passthrough"}))
        return Fail("unsupported auth mode");
    // Zero, the field's initial value, passes; 16777217 is the first size refused.
    if (m.Backend.MaxRequestBodyBytes < 0 || m.Backend.MaxRequestBodyBytes > kMaxRequestBodyLimit)
        return Fail("invalid backend request body limit");
    return {};
}

}  // namespace desktopplugins

/*
 * Checks which manifests pass validation and which message the others give. Each case takes a
 * valid base manifest, applies one edit and compares the message of the first broken rule, with an
 * empty string standing for success. The first test covers the general rules and their order, the
 * second the target and access scope of iframe apps. Validation stops at its first error, so an
 * edit that breaks several rules shows which one is checked first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/desktopplugins/internal.hpp"

namespace desktopplugins {
namespace {

// A valid starting point for the cases; it has to stay valid, or cases would report an error that
// their edit did not cause.
Manifest moduleApp() {
    Manifest m;
    m.SchemaVersion = 1;
    m.ID = "files";
    m.Name = "Files";
    m.StaticRoot = "/www/files";
    m.Desktop.Mode = "module";
    m.Desktop.Entry = "index.js";
    m.Window = {800, 600, false};
    return m;
}

// Clears the static root and the entry, which a module app needs, so the unedited case also proves
// that iframe apps pass without them. The port is a double because the default can hold different
// kinds of value, as the port cases show.
Manifest iframeApp() {
    Manifest m = moduleApp();
    m.StaticRoot = "";
    m.Desktop.Mode = "iframe";
    m.Desktop.Entry = "";
    m.Desktop.Target = WebTarget{"http", "fixed", "192.0.2.1", {8080.0, {}}, "/ui/"};
    return m;
}

// Folds success and failure into one string, so a case needs a single comparison. This relies on
// real errors having a message that is not empty.
std::string validate(const Manifest& m) {
    auto r = ValidateManifest(m);
    return r ? "" : r.error().message();
}

using Edit = std::function<void(Manifest&)>;

struct Case {
    std::string name;
    // A function and not a ready manifest, so each case starts from a fresh one and no edit
    // reaches the next case.
    Manifest (*base)();
    Edit edit;
    std::string message;  // empty: valid
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m = c.base();
        c.edit(m);
        EXPECT_EQ(validate(m), c.message);
    }
}

TEST(ValidateManifest, ReportsTheFirstBrokenRuleInOrder) {
    // Trimming differs by field, and the rows fix this: " module" and " iframe" are refused as
    // they stand, while " passthrough " is accepted. Letter case counts in both fields. The blank
    // name ends in U+3000, so blank covers Unicode spaces and not just ASCII ones.
    check({
        {"module app", moduleApp, [](Manifest&) {}, ""},
        {"iframe app without static root", iframeApp, [](Manifest&) {}, ""},
        {"zero manifest", moduleApp, [](Manifest& m) { m = Manifest{}; },
         "unsupported schemaVersion"},
        {"schema 2", moduleApp, [](Manifest& m) { m.SchemaVersion = 2; },
         "unsupported schemaVersion"},
        {"bad id and no name", moduleApp,
         [](Manifest& m) {
             // Breaks two rules at once; the ID message must win over the one for the missing
             // name.
             m.ID = std::string("A");
             m.Name = "";
         },
         "invalid plugin id"},
        {"reserved id", moduleApp, [](Manifest& m) { m.ID = "api"; }, "invalid plugin id"},
        {"blank name", moduleApp, [](Manifest& m) { m.Name = " \t\u3000"; }, "missing name"},
        {"no static root", moduleApp, [](Manifest& m) { m.StaticRoot = "  "; },
         "missing staticRoot"},
        {"unknown mode without static root", moduleApp,
         [](Manifest& m) {
             // Only the exact mode "iframe" is excused from having a static root, so an unknown
             // mode still needs one, and that is reported before the mode itself.
             m.Desktop.Mode = "Module";
             m.StaticRoot = "";
         },
         "missing staticRoot"},
        {"iframe with a space needs a static root", iframeApp,
         [](Manifest& m) { m.Desktop.Mode = " iframe"; }, "missing staticRoot"},
        {"capitalised mode", moduleApp, [](Manifest& m) { m.Desktop.Mode = "Module"; },
         "unsupported desktop mode"},
        {"mode with a leading space", moduleApp, [](Manifest& m) { m.Desktop.Mode = " module"; },
         "unsupported desktop mode"},
        {"empty mode", moduleApp, [](Manifest& m) { m.Desktop.Mode = ""; },
         "unsupported desktop mode"},
        {"module without entry", moduleApp, [](Manifest& m) { m.Desktop.Entry = std::string(" "); },
         "missing desktop entry"},
        {"builtin without component", moduleApp, [](Manifest& m) { m.Desktop.Mode = "builtin"; },
         "missing builtin component"},
        {"builtin with component", moduleApp,
         [](Manifest& m) {
             // A builtin app is identified by its component; the row above shows that the entry
             // left over from the base does not replace it.
             m.Desktop.Mode = "builtin";
             m.Desktop.Component = "terminal";
         },
         ""},
        {"module ignores a bad target", moduleApp,
         [](Manifest& m) { m.Desktop.Target = WebTarget{}; }, ""},
        {"no window", moduleApp, [](Manifest& m) { m.Window = {}; }, "invalid window size"},
        {"iframe without window", iframeApp, [](Manifest& m) { m.Window = {}; },
         "invalid window size"},
        {"negative height", moduleApp, [](Manifest& m) { m.Window.Height = -1; },
         "invalid window size"},
        {"smallest window", moduleApp,
         [](Manifest& m) {
             // The lower bound: 1 by 1 passes, while a window left at its defaults or with a
             // negative height does not.
             m.Window = {1, 1, false};
         },
         ""},
        {"passthrough with spaces", moduleApp, [](Manifest& m) { m.Auth.Mode = " passthrough "; },
         ""},
        {"default auth", moduleApp, [](Manifest& m) { m.Auth.Mode = "default"; }, ""},
        {"capitalised auth", moduleApp, [](Manifest& m) { m.Auth.Mode = "Passthrough"; },
         "unsupported auth mode"},
        {"body limit -1", moduleApp, [](Manifest& m) { m.Backend.MaxRequestBodyBytes = -1; },
         "invalid backend request body limit"},
        {"body limit 16 MiB", moduleApp,
         [](Manifest& m) { m.Backend.MaxRequestBodyBytes = 16777216; }, ""},
        {"body limit 16 MiB + 1", moduleApp,
         [](Manifest& m) { m.Backend.MaxRequestBodyBytes = 16777217; },
         "invalid backend request body limit"},
        // Cut to 32 bits these would read as 0 (no limit) and 16 MiB.
        {"body limit 4 GiB", moduleApp,
         [](Manifest& m) { m.Backend.MaxRequestBodyBytes = 4294967296; },
         "invalid backend request body limit"},
        {"body limit 4 GiB + 16 MiB", moduleApp,
         [](Manifest& m) { m.Backend.MaxRequestBodyBytes = 4294967296 + 16777216; },
         "invalid backend request body limit"},
        {"window before auth before body limit", moduleApp,
         [](Manifest& m) {
             // Breaks three rules together. The window is reported here, and the next case mends
             // only the window, so the auth mode comes up ahead of the body limit.
             m.Window = {};
             m.Auth.Mode = std::string("x");
             m.Backend.MaxRequestBodyBytes = -1;
         },
         "invalid window size"},
        {"auth before body limit", moduleApp,
         [](Manifest& m) {
             m.Auth.Mode = std::string("x");
             m.Backend.MaxRequestBodyBytes = -1;
         },
         "unsupported auth mode"},
    });
}

TEST(ValidateManifest, ChecksTheIframeTargetAndScope) {
    // Turns an edit of the target into an edit of the whole manifest. It dereferences the optional
    // target, so it may only be used with a base that has one, such as iframeApp. The inner lambda
    // copies edit, because it runs after this call has returned.
    auto target = [](auto edit) { return [edit](Manifest& m) { edit(*m.Desktop.Target); }; };
    // The scheme is trimmed and ignores case, whereas the host mode and the scope are trimmed but
    // must match in case. A port may be a number or text and loses its fraction before the range
    // check: 65535.9 becomes 65535 and passes, 65536 fails. A path may be empty, but otherwise
    // must start with a slash once leading spaces are ignored.
    check({
        {"no target", iframeApp, [](Manifest& m) { m.Desktop.Target.reset(); },
         "missing iframe target"},
        {"scheme in capitals with spaces", iframeApp,
         target([](WebTarget& t) { t.Scheme = " HTTPS "; }), ""},
        {"scheme with a dotted capital I", iframeApp,
         target([](WebTarget& t) { t.Scheme = "HTTP\xC4\xB0"; }),
         "unsupported iframe target scheme"},
        {"ftp", iframeApp, target([](WebTarget& t) { t.Scheme = "ftp"; }),
         "unsupported iframe target scheme"},
        {"empty scheme", iframeApp, target([](WebTarget& t) { t.Scheme = ""; }),
         "unsupported iframe target scheme"},
        {"Fixed", iframeApp, target([](WebTarget& t) { t.HostMode = "Fixed"; }),
         "unsupported iframe target host mode"},
        {"empty host mode", iframeApp, target([](WebTarget& t) { t.HostMode = ""; }),
         "unsupported iframe target host mode"},
        {"fixed with a blank host", iframeApp, target([](WebTarget& t) { t.Host = "  "; }),
         "missing fixed iframe target host"},
        {"request-host without host", iframeApp, target([](WebTarget& t) {
             // The fixed mode alone needs a host; with request-host an empty one is accepted, and
             // the spaces around the mode are ignored.
             t.HostMode = " request-host ";
             t.Host = "";
         }),
         ""},
        {"port as text", iframeApp, target([](WebTarget& t) { t.Port.Default = "8080"; }), ""},
        {"port 0", iframeApp, target([](WebTarget& t) { t.Port.Default = 0.0; }),
         "invalid iframe target port"},
        {"port 65536", iframeApp, target([](WebTarget& t) { t.Port.Default = 65536.0; }),
         "invalid iframe target port"},
        {"port 65535.9", iframeApp, target([](WebTarget& t) { t.Port.Default = 65535.9; }), ""},
        {"no default port", iframeApp, target([](WebTarget& t) { t.Port.Default = nullptr; }),
         "invalid iframe target port"},
        {"port true", iframeApp, target([](WebTarget& t) { t.Port.Default = true; }),
         "invalid iframe target port"},
        {"keys without default", iframeApp, target([](WebTarget& t) {
             // Lookup keys do not make up for a missing default: the port is invalid even though a
             // key is given.
             t.Port = {nullptr, {{"uci", "a.b.port"}}};
         }),
         "invalid iframe target port"},
        {"empty path", iframeApp, target([](WebTarget& t) { t.Path = ""; }), ""},
        {"slash after spaces", iframeApp, target([](WebTarget& t) { t.Path = "  /"; }), ""},
        {"relative path", iframeApp, target([](WebTarget& t) { t.Path = "ui/"; }),
         "invalid iframe target path"},
        {"scope lan with spaces", iframeApp, [](Manifest& m) { m.Desktop.Access.Scope = " lan "; },
         ""},
        {"scope any", iframeApp, [](Manifest& m) { m.Desktop.Access.Scope = "any"; }, ""},
        {"scope LAN", iframeApp, [](Manifest& m) { m.Desktop.Access.Scope = "LAN"; },
         "unsupported web access scope"},
        {"target before scope", iframeApp,
         [](Manifest& m) {
             // Both the path and the scope are wrong here, and the path is reported, so the target
             // is checked before the scope.
             m.Desktop.Access.Scope = "LAN";
             m.Desktop.Target->Path = std::string("x");
         },
         "invalid iframe target path"},
    });
}

}  // namespace
}  // namespace desktopplugins

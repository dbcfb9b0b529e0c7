/*
 * Checks how the iframe target in a manifest becomes a web address, and which error text comes
 * back when it cannot. Manifests are written as JSON and decoded first, so the tables exercise the
 * decoder together with ResolveWebModuleURL. Address and error are folded into one string, which
 * lets a single comparison per row cover success and failure. The last test runs ResolveWebModule
 * against scripted provider answers and compares the whole resolved record.
 */
#include "support/registry_support.hpp"

namespace desktopplugins {
namespace {

using namespace registrytest;

// The target is pasted in as raw JSON, so a row can pass null as well as an object. A config must
// be a complete member such as "config":{...}; it lands beside "desktop", not inside it.
Manifest iframe(const std::string& target, const std::string& config = "") {
    std::string json = R"({"desktop":{"mode":"iframe","target":)" + target + "}" +
                       (config.empty() ? "" : "," + config) + "}";
    auto m = DecodeManifest(json);
    EXPECT_TRUE(m.has_value()) << json;
    // ASSERT cannot be used in a function that returns a value, so a failed decode is recorded
    // above and the caller goes on with an empty manifest.
    return m.value_or(Manifest{});
}

// Puts "error: " before a failure's message, so an expected error cannot be mistaken for an
// address.
std::string urlFor(const std::string& host, const std::string& query, const Manifest& m) {
    auto r = Await(ResolveWebModuleURL(host, query, m));
    return r ? *r : "error: " + r.error().message();
}

TEST(ResolveWebModuleURL, BuildsTheTargetAddress) {
    const std::string fixed =
        R"({"scheme":"http","hostMode":"fixed","host":"192.0.2.1","port":{"default":8080},"path":"/ui/"})";
    const std::string fromRequest =
        R"({"scheme":"http","hostMode":"request-host","port":{"default":8088},"path":""})";
    struct Case {
        std::string name, host, query, target, want;
    };
    // A request host is parsed: "[2001:db8::1]:80" loses its port 80, keeps its brackets and gets
    // 8088. A fixed host is taken as plain text: "h:1" is not split, and its colon earns it
    // brackets, giving [h:1]:2. A default port may be a number or a string of digits. The path row
    // needs the j delimiter because its text contains a parenthesis followed by a quote, which
    // would end a plain raw string.
    const Case cases[] = {
        {"fixed host", "router.lan", "a=1", fixed, "http://192.0.2.1:8080/ui/?a=1"},
        {"empty query adds nothing", "", "", fixed, "http://192.0.2.1:8080/ui/"},
        {"query kept byte for byte", "", "a=1&b=%2F+x&c", fixed,
         "http://192.0.2.1:8080/ui/?a=1&b=%2F+x&c"},
        {"request host port replaced", "192.0.2.1:80", "", fromRequest, "http://192.0.2.1:8088/"},
        {"request host without port", "router.lan", "", fromRequest, "http://router.lan:8088/"},
        {"request host IPv6", "[2001:db8::1]:80", "", fromRequest, "http://[2001:db8::1]:8088/"},
        {"request host IPv6 without port", "[::1]", "", fromRequest, "http://[::1]:8088/"},
        {"request host bare colon", "router.lan:", "", fromRequest, "http://router.lan:8088/"},
        {"request host user info dropped", "u:p@router.lan:1", "", fromRequest,
         "http://router.lan:8088/"},
        {"request host escapes decoded and encoded again", "r%C3%A9.lan", "", fromRequest,
         "http://r%C3%A9.lan:8088/"},
        {"scheme lower-cased", "", "",
         R"({"scheme":" HTTPS ","hostMode":"fixed","host":"h","port":{"default":"443"},"path":" /a "})",
         "https://h:443/a"},
        {"path percent-encoded", "", "",
         R"j({"scheme":"http","hostMode":"fixed","host":"h","port":{"default":1},"path":"/a b/%/?#/é/-_.~$&+,:;=@!*'()"})j",
         "http://h:1/a%20b/%25/%3F%23/%C3%A9/-_.~$&+,:;=@%21%2A%27%28%29"},
        {"fixed host with its own port gets brackets", "", "",
         R"({"scheme":"http","hostMode":"fixed","host":"h:1","port":{"default":2}})",
         "http://[h:1]:2/"},
        {"fixed bracketed host gets more brackets", "", "",
         R"({"scheme":"http","hostMode":"fixed","host":"[::1]","port":{"default":2}})",
         "http://[[::1]]:2/"},
        {"fixed host escaped", "", "",
         R"({"scheme":"http","hostMode":"fixed","host":" a b/c ","port":{"default":2}})",
         "http://a%20b%2Fc:2/"},
        {"empty request host", "", "", fromRequest, "error: missing web module target host"},
        {"request host of only a port", ":80", "", fromRequest,
         "error: missing web module target host"},
        {"not iframe", "", "", "null", "error: missing iframe target"},
        {"target port checked first", "", "",
         R"({"scheme":"http","hostMode":"fixed","host":"h","port":{"default":0}})",
         "error: invalid iframe target port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(urlFor(c.host, c.query, iframe(c.target)), c.want);
    }
    // The mode is changed after decoding, so the target is still present and the error can only
    // come from the mode.
    Manifest module = iframe(fixed);
    module.Desktop.Mode = "module";
    EXPECT_EQ(urlFor("", "", module), "error: desktop mode is not iframe");
}

TEST(ResolveWebModuleURL, RefusesRequestHostsThatDoNotParse) {
    const Manifest m =
        iframe(R"({"scheme":"http","hostMode":"request-host","port":{"default":8088}})");
    struct Case {
        std::string host, error;
    };
    // The messages quote the host with "//" in front, the form in which it is parsed. "%41" is
    // refused although it is valid hex, while the table above accepts "%C3%A9", whose bytes lie
    // outside ASCII. The newline row sends a real newline but expects a backslash and an n, since
    // the expected text is a raw string.
    const Case cases[] = {
        {"router.lan:abc", R"(parse "//router.lan:abc": invalid port ":abc" after host)"},
        {"[2001:db8::1", R"(parse "//[2001:db8::1": missing ']' in host)"},
        {"[::1]x", R"(parse "//[::1]x": invalid port "x" after host)"},
        {"a b", R"(parse "//a b": invalid character " " in host name)"},
        {"a%zz", R"(parse "//a%zz": invalid URL escape "%zz")"},
        {"a%41", R"(parse "//a%41": invalid URL escape "%41")"},
        {"a\nb", R"(parse "//a\nb": invalid control character in URL)"},
        {"a{b}@h", R"(parse "//a{b}@h": invalid userinfo)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(urlFor(c.host, "", m), "error: " + c.error);
    }
}

TEST(ResolveWebModule, ReadsThePortThroughTheProvider) {
    struct Case {
        std::string name, answer, want;
    };
    // "nine" is no integer, so the default 8080 stands; 70000 is an integer but above 65535, so it
    // is an error and not a reason to fall back.
    const Case cases[] = {
        {"provider port", "9000", "port 9000"},
        {"not an integer keeps the default", "nine", "port 8080"},
        {"out of range", "70000", "error: invalid resolved iframe target port"},
        {"nothing", "", "port 8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> answers;
        // The key matches the one listed under "u" in the manifest below; an empty answer leaves
        // it out of the map altogether.
        if (!c.answer.empty()) answers["app.web.port"] = c.answer;
        FakeSeams seams(answers);
        // Blanks and capitals are planted here to be normalized: "Http" becomes "http", " h "
        // becomes "h", and a path of one blank becomes "/".
        Manifest m = iframe(
            R"({"scheme":"Http","hostMode":" fixed ","host":" h ","path":" ","port":{"default":8080,"keys":{"u":"app.web.port"}}})",
            R"("config":{"providerOrder":["u"],"providers":{"u":{"type":"uci"}}})");
        // Unlike the target's strings, the access values must come through untouched, blanks and
        // capitals included.
        m.Desktop.Access = {" LAN ", "t", "m"};
        auto r = Await(ResolveWebModule(m));
        if (!r) {
            EXPECT_EQ("error: " + r.error().message(), c.want);
            continue;
        }
        EXPECT_EQ("port " + std::to_string(r->Port), c.want);
        // The port was compared on the line above, so it is fed back here and this check is about
        // the other fields.
        EXPECT_EQ(*r, (ResolvedWebModule{"http", "fixed", "h", r->Port, "/", {" LAN ", "t", "m"}}));
    }
}

}  // namespace
}  // namespace desktopplugins

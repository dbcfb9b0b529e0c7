/*
 * Checks how the bytes of a manifest file become a Manifest record, or one message saying why they
 * do not. There are two ways through: a fast scanner that handles plain texts and gives up on
 * others, and a full reader that handles whatever is left. The tests fix the decoding rules first,
 * then hold both ways to the same records and messages. The last tests cover a record reused for
 * file after file, where a log of the written fields lets it be zeroed and trimmed of excess
 * memory.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"

namespace desktopplugins {
namespace {

// Opens and closes the given number of lists: a depth of 2 gives "[[]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Makes success comparable with failure, so two decoders can be held to the same outcome, message
// included.
std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error().message();
}

TEST(DecodeManifest, RefusesWhatIsNotExactlyOneManifestObject) {
    struct Case {
        std::string name, json;
    };
    // The binary text is built with its length, as its first byte is NUL and would otherwise end
    // it at once. An empty file is refused, while the word null is accepted by a later test.
    const Case cases[] = {
        {"empty file", ""},
        {"only white space", " \n\t "},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"two objects", "{} {}"},
        {"trailing character", "{}x"},
        {"truncated", R"({"id":"files")"},
        {"a list", "[]"},
        {"a number", "1"},
        {"a text", R"("manifest")"},
        {"a boolean", "true"},
        {"comments are not JSON", "/* c */ {}"},
        {"trailing comma", R"({"id":"a",})"},
        {"binary", std::string("\x00\x01\xFF{", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DecodeManifest(c.json).has_value());
    }
}

// One bad value fails the file, however deep it lies, instead of being skipped or left at zero.
TEST(DecodeManifest, FailsTheWholeFileOnOneValueOfTheWrongKind) {
    struct Case {
        std::string name, json;
    };
    // Integers are judged by how they are written, so 1.0 and 1e3 are refused although both are
    // whole. A good value under a later repeat of the key does not make up for the bad one. An
    // upper-case key still matches its field, so its value is judged and not ignored as unknown.
    const Case cases[] = {
        {"integer as text", R"({"schemaVersion":"1"})"},
        {"integer with a fraction", R"({"schemaVersion":1.0})"},
        {"integer with an exponent", R"({"schemaVersion":1e3})"},
        {"integer above 64 bits", R"({"schemaVersion":9223372036854775808})"},
        {"integer below 64 bits", R"({"window":{"width":-9223372036854775809}})"},
        {"huge integer", R"({"backend":{"defaultPort":123456789012345678901234567890}})"},
        {"text as number", R"({"id":1})"},
        {"text as boolean", R"({"name":true})"},
        {"boolean as number", R"({"window":{"singleton":1}})"},
        {"object for a list", R"({"capabilities":{}})"},
        {"number in a list of text", R"({"categories":["a",1]})"},
        {"list for a record", R"({"desktop":[]})"},
        {"list for a reference", R"({"desktop":{"target":[]}})"},
        {"text for a map", R"({"config":{"providers":"uci"}})"},
        {"non-text in keys", R"({"desktop":{"target":{"port":{"keys":{"uci":1}}}}})"},
        {"bad provider timeout", R"({"config":{"providers":{"p":{"timeoutMs":0.5}}}})"},
        {"bad value deep in the fallback", R"({"backend":{"fallback":{"defaultPort":"80"}}})"},
        {"number beyond a double", R"({"desktop":{"props":{"x":1e400}}})"},
        {"bad value under a key repeated later", R"({"schemaVersion":"1","schemaVersion":1})"},
        {"bad value under an upper-case key", R"({"SCHEMAVERSION":"1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DecodeManifest(c.json).has_value());
    }
}

// null is a valid file that sets nothing, so it succeeds where an empty file fails.
TEST(DecodeManifest, NullGivesTheZeroManifest) {
    for (std::string json : {"null", " null\n"}) {
        auto m = DecodeManifest(json);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(*m, Manifest{});
    }
}

// One text sets fields in each of the nested records, and the checks then pick values out of them.
// A field whose key is not wired up would stay at its zero value.
TEST(DecodeManifest, FillsEveryField) {
    auto m = DecodeManifest(R"({
      "schemaVersion": 1, "id": "files", "name": "Files", "icon": "icon.svg",
      "staticRoot": "/www/files", "capabilities": ["net"], "categories": ["tools", "disk"],
      "desktop": {"mode": "iframe", "entry": "main.js", "component": "c", "styles": ["s.css"],
                  "isolation": "strict", "props": {"n": 2, "list": [1, {"b": true}], "z": null},
                  "target": {"scheme": "http", "hostMode": "fixed", "host": "h", "path": "/p",
                             "port": {"default": 8080, "keys": {"uci": "app.main.port"}}},
                  "access": {"scope": "lan", "blockedTitle": "t", "blockedMessage": "m"}},
      "standalone": {"entry": "e", "basePath": "/b", "url": "u",
                     "externalOpen": {"enabled": true, "label": "l", "scheme": "https",
                                      "hostMode": "fixed", "defaultPort": 443, "path": "/x"}},
      "config": {"providerOrder": ["uci", "sh"],
                 "providers": {"uci": {"type": "uci"},
                               "sh": {"type": "script", "command": "/bin/p", "timeoutMs": 250}}},
      "auth": {"mode": "passthrough"},
      "backend": {"type": "http", "transport": "unix", "scheme": "http", "host": "::1",
                  "portFromUci": "a.b.port", "defaultPort": 8080, "socketFromUci": "a.b.sock",
                  "defaultSocket": "/run/a.sock", "transportModeFromUci": "a.b.mode",
                  "tcpEnabledFromUci": "a.b.tcp", "upstreamBasePath": "/u", "apiPath": "/api",
                  "pathMode": "strip-public-base", "proxyMode": "app-base",
                  "maxRequestBodyBytes": 1024,
                  "values": {"socketPath": {"default": "/run/b.sock"}, "listenMode": {"default": "unix"},
                             "externalPortEnabled": {"default": false}, "port": {"default": "8081"}},
                  "fallback": {"transport": "tcp", "scheme": "https", "host": "127.0.0.2",
                               "portFromUci": "a.b.fport", "defaultPort": 9000}},
      "window": {"width": 800, "height": 600, "singleton": true}
    })");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->SchemaVersion, 1);
    EXPECT_EQ(m->Categories, (std::vector<std::string>{"tools", "disk"}));
    EXPECT_EQ(m->Desktop.Styles, std::vector<std::string>{"s.css"});
    // Written as 1.0 because numbers inside free-form values are held as doubles. Boost.JSON would
    // parse a plain 1 as an integer, which does not compare equal to a double.
    EXPECT_EQ(m->Desktop.Props.at("list"), boost::json::parse(R"([1.0,{"b":true}])"));
    EXPECT_TRUE(m->Desktop.Props.at("n").is_double());
    // A null property keeps its entry in the map, holding null, and is not dropped.
    EXPECT_TRUE(m->Desktop.Props.at("z").is_null());
    ASSERT_TRUE(m->Desktop.Target.has_value());
    EXPECT_EQ(m->Desktop.Target->Port.Keys.at("uci"), "app.main.port");
    EXPECT_EQ(m->Desktop.Access.BlockedMessage, "m");
    EXPECT_EQ(m->Standalone.ExternalOpen.DefaultPort, 443);
    EXPECT_TRUE(m->Standalone.ExternalOpen.Enabled);
    EXPECT_EQ(m->Config.ProviderOrder, (std::vector<std::string>{"uci", "sh"}));
    EXPECT_EQ(m->Config.Providers.at("sh"), (ConfigProvider{"script", "/bin/p", 250}));
    EXPECT_EQ(m->Auth.Mode, "passthrough");
    EXPECT_EQ(m->Backend.TCPEnabledFromUCI, "a.b.tcp");
    EXPECT_EQ(m->Backend.MaxRequestBodyBytes, 1024);
    // A free-form default keeps its kind: the text "8081" stays text here, and turning it into a
    // number is left to the lookup.
    EXPECT_EQ(m->Backend.Values.Port.Default, boost::json::value("8081"));
    ASSERT_TRUE(m->Backend.Fallback.has_value());
    EXPECT_EQ(m->Backend.Fallback->DefaultPort, 9000);
    EXPECT_EQ(m->Window, (Window{800, 600, true}));
}

TEST(DecodeManifest, MatchesKeysExactlyThenWithoutRegardToCase) {
    struct Case {
        std::string name, json;
        std::int64_t schema;
        std::string id;
    };
    const Case cases[] = {
        {"capitalised key", R"({"SchemaVersion":1,"ID":"files"})", 1, "files"},
        {"unknown keys at every level",
         R"({"schemaVersion":1,"extra":[1,{"x":{}}],"desktop":{"what":1,"target":{"x":null}}})", 1,
         ""},
        {"long s folds with s",
         "{\"\xC5\xBF"
         "chemaVersion\":1}",
         1, ""},
        {"dotted capital I folds with i",
         "{\"\xC4\xB0"
         "d\":\"x\"}",
         0, "x"},
        {"later key wins", R"({"ID":"a","id":"b"})", 0, "b"},
        {"later key wins either way", R"({"id":"b","ID":"a"})", 0, "a"},
        {"near miss is ignored", R"({"i d":"a","schema_version":1})", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = DecodeManifest(c.json);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->SchemaVersion, c.schema);
        EXPECT_EQ(m->ID, c.id);
    }
    // The Kelvin sign folds with k. The literal is split because the next letter, e, is a hex
    // digit and would be taken into the escape before it.
    auto kelvin = DecodeManifest(
        "{\"desktop\":{\"target\":{\"port\":{\"\xE2\x84\xAA"
        "eys\":{\"uci\":\"k\"}}}}}");
    ASSERT_TRUE(kelvin.has_value());
    EXPECT_EQ(kelvin->Desktop.Target->Port.Keys.at("uci"), "k");
}

// null resets the field to its zero value and is not an error. For an optional record it removes
// what an earlier key had set, as with the repeated fallback. In a list, null still takes a place,
// so ["a",null] becomes "a" and an empty text.
TEST(DecodeManifest, NullLeavesZeroValuesAndClearsReferences) {
    auto m = DecodeManifest(
        R"({"id":null,"window":null,"capabilities":null,"desktop":{"target":null,"props":null},)"
        R"("backend":{"fallback":{"host":"h"},"fallback":null},"config":{"providerOrder":["a",null]}})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->ID, "");
    EXPECT_EQ(m->Window, Window{});
    EXPECT_FALSE(m->Desktop.Target.has_value());
    EXPECT_FALSE(m->Backend.Fallback.has_value());
    EXPECT_EQ(m->Config.ProviderOrder, (std::vector<std::string>{"a", ""}));
}

// A repeated key continues from what the first one left: the second window sets only the height,
// and the width 2 must survive. Zeroing a record whenever its key is met would break this. Lists
// start over, so "a" and "b" are gone once "c" is read.
TEST(DecodeManifest, RepeatedKeysApplyInDocumentOrder) {
    auto m = DecodeManifest(
        R"({"window":{"width":2},"window":{"height":3},"categories":["a","b"],"categories":["c"],)"
        R"("config":{"providers":{"p":{"type":"uci"}},"providers":{"q":{"type":"script"}}}})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Window, (Window{2, 3, false}));              // records merge
    EXPECT_EQ(m->Categories, std::vector<std::string>{"c"});  // lists are replaced
    EXPECT_EQ(m->Config.Providers.size(), 2u);                // maps gain entries
}

// Values of any kind have one number type, so later lookups need to handle only doubles. Results
// are compared exactly, not within a tolerance, as the point is the last bit.
TEST(DecodeManifest, HoldsEveryNumberOfAnyValueAsDouble) {
    struct Case {
        std::string literal;
        double want;
    };
    // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer holds,
    // and is accepted here. 1e-400 is too small and becomes 0 without an error, while 1e400 is
    // refused as too large. 9007199254740993 lies halfway between two doubles and goes to the even
    // one, ending in 992.
    const Case cases[] = {
        {"8080", 8080.0},
        {"8080.0", 8080.0},
        {"-0.5", -0.5},
        {"1e300", 1e300},
        {"18446744073709551616", 18446744073709551616.0},
        {"0.1", 0.1},
        {"1e-400", 0.0},
        // Correctly rounded, as the compiler reads the same literals: the
        // smallest normal and subnormal, the largest double, ties to even
        // and just above a tie.
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"7.038531e-26", 7.038531e-26},
        {"1.00000000000000011102230246251565404236316680908203125", 1.0},
        {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
        {"9007199254740993.0", 9007199254740992.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        auto m = DecodeManifest(R"({"backend":{"values":{"port":{"default":)" + c.literal + "}}}}");
        ASSERT_TRUE(m.has_value()) << m.error().message();
        const auto& d = m->Backend.Values.Port.Default;
        // The kind is checked first because get_double needs a value that already holds a double:
        // an integer would not be converted.
        ASSERT_TRUE(d.is_double());
        EXPECT_EQ(d.get_double(), c.want);
    }
}

// The outermost integers that still fit must come through exactly; their next neighbours outside
// are refused by an earlier test. -0 is accepted and is plain 0.
TEST(DecodeManifest, AcceptsIntegerEdges) {
    auto m = DecodeManifest(R"({"schemaVersion":-0,"window":{"width":9223372036854775807,)"
                            R"("height":-9223372036854775808}})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->SchemaVersion, 0);
    EXPECT_EQ(m->Window.Width, INT64_MAX);
    EXPECT_EQ(m->Window.Height, INT64_MIN);
}

// Bad text does not fail the file. Each byte that is not part of valid UTF-8 becomes one U+FFFD,
// so a sequence cut after two bytes gives two of them and an encoded surrogate three.
TEST(DecodeManifest, ReplacesBadTextWithTheReplacementCharacter) {
    struct Case {
        std::string name, json, want;
    };
    const Case cases[] = {
        {"invalid byte",
         "{\"name\":\"a\xFF"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b"},
        {"truncated sequence", "{\"name\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "{\"name\":\"\xED\xA0\x80\"}",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"lone high surrogate escape", R"({"name":"\ud800x"})", "\xEF\xBF\xBDx"},
        {"lone low surrogate escape", R"({"name":"\uDC00"})", "\xEF\xBF\xBD"},
        {"high then pair", R"({"name":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"escaped backslash before u", R"({"name":"\\ud800"})", "\\ud800"},
        {"valid pair", R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = DecodeManifest(c.json);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->Name, c.want);
    }
}

// Nesting has to be bounded, since a reader that calls itself for each level would run out of
// stack on hostile or broken input. Depth 500 is within the bound and 100000 is not. The last text
// opens about a million lists and closes none.
TEST(DecodeManifest, DecodesDeepValuesWithinABound) {
    auto deep = DecodeManifest(R"({"desktop":{"props":{"x":)" + nested(500) + "}}}");
    ASSERT_TRUE(deep.has_value()) << deep.error().message();
    EXPECT_FALSE(DecodeManifest(R"({"desktop":{"props":{"x":)" + nested(100000) + "}}}"));
    EXPECT_FALSE(DecodeManifest(std::string(1 << 20, '[')));
}

// The texts a skipped file is reported with, path included.
TEST(DecodeManifest, SaysWhereAndWhyAValueDoesNotFit) {
    struct Case {
        std::string json, want;
    };
    // The path uses the field's declared spelling, so "SCHEMAVERSION" is reported as
    // "schemaVersion", while map keys appear as written and an empty one leaves a trailing dot.
    // List positions are not given, nor are keys inside a property's value: the fault under "c" is
    // reported at "a b". The number itself is quoted when its form or size is wrong, but not when
    // another kind was wanted.
    const Case cases[] = {
        {R"({"desktop":{"target":{"port":{"keys":{"uci":1}}}}})",
         R"(cannot decode number into "desktop.target.port.keys.uci" (text))"},
        {R"({"config":{"providers":{"p":{"timeoutMs":0.5}}}})",
         R"(cannot decode number 0.5 into "config.providers.p.timeoutMs": is not an integer)"},
        {R"({"config":{"providers":{"":3}}})",
         R"(cannot decode number into "config.providers." (object))"},
        {R"({"categories":["a",1]})", R"(cannot decode number into "categories" (text))"},
        {R"({"capabilities":{}})", R"(cannot decode object into "capabilities" (list of text))"},
        {R"({"desktop":{"props":{"a b":{"c":-1e999}}}})",
         R"(cannot decode number -1e999 into "desktop.props.a b": is out of range)"},
        {R"({"desktop":{"target":[]}})", R"(cannot decode array into "desktop.target" (object))"},
        {R"({"window":{"singleton":1}})",
         R"(cannot decode number into "window.singleton" (boolean))"},
        {R"({"SCHEMAVERSION":"1"})", R"(cannot decode string into "schemaVersion" (integer))"},
        {R"({"schemaVersion":1,"schemaVersion":"1"})",
         R"(cannot decode string into "schemaVersion" (integer))"},
        {R"({"schemaVersion":9223372036854775808})",
         R"(cannot decode number 9223372036854775808 into "schemaVersion": is out of range for an integer)"},
        {"[]", "cannot decode array into manifest (object)"},
        {R"("x")", "cannot decode string into manifest (object)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto m = DecodeManifest(c.json);
        // Stops here on success, since there would be no error to read on the next line.
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.want);
    }
}

// The whole file is parsed before a value is judged: a syntax error after a
// bad value is what the file is refused for.
TEST(DecodeManifest, ASyntaxErrorWinsOverAnEarlierBadValue) {
    // The fault is the closing brace where a value should stand, which is the last byte, hence
    // size() - 1. The second text has a two-byte character before it, so the offset must count
    // bytes and not characters.
    for (std::string json : {R"({"schemaVersion":"1", "id": })",
                             "{\"schemaVersion\":\"1\", \"name\":\"\xC3\xA9\", \"id\": }"}) {
        SCOPED_TRACE(json);
        auto m = DecodeManifest(json);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(),
                  "invalid JSON at offset " + std::to_string(json.size() - 1) + ": syntax error");
    }
}

// What the fast scanner does not take is decoded by the full reader alone,
// from a zero manifest, with the full reader's outcome.
TEST(DecodeManifest, FastScannerLeavesTheRestToTheFullReader) {
    struct Case {
        std::string name, json, want;
    };
    // Incomplete JSON is reported at the length of the text, so the 9 bytes of {"id":"x" give
    // offset 9. "too deep" at 1022 follows from the bound: 25 bytes come before the first list,
    // with three objects open. 997 lists then make 1000 levels, and the next bracket, at 25 + 997
    // = 1022, is one too many.
    const Case cases[] = {
        {"escape", R"({"name":"a\nb"})", "ok"},
        {"non-ASCII text", "{\"name\":\"caf\xC3\xA9\"}", "ok"},
        {"fraction", R"({"schemaVersion":1.0})",
         R"(cannot decode number 1.0 into "schemaVersion": is not an integer)"},
        {"exponent", R"({"schemaVersion":1e3})",
         R"(cannot decode number 1e3 into "schemaVersion": is not an integer)"},
        {"above 64 bits", R"({"schemaVersion":9223372036854775808})",
         R"(cannot decode number 9223372036854775808 into "schemaVersion": is out of range for an integer)"},
        {"19 digits", R"({"window":{"width":-9223372036854775808}})", "ok"},
        {"deep nesting", R"({"desktop":{"props":{"x":)" + nested(40) + "}}}", "ok"},
        {"too deep", R"({"desktop":{"props":{"x":)" + nested(1200) + "}}}",
         "invalid JSON at offset 1022: too deep"},
        {"comment", R"(/* c */ {"id":"x"})", "invalid JSON at offset 0: syntax error"},
        {"byte-order mark", "\xEF\xBB\xBF{\"id\":\"x\"}", "invalid JSON at offset 0: syntax error"},
        {"trailing data", R"({"id":"x"} x)", "invalid JSON at offset 11: extra data"},
        {"control character", "{\"name\":\"tab\there\"}",
         "invalid JSON at offset 12: syntax error"},
        {"leading zero", R"({"schemaVersion":01})", "invalid JSON at offset 18: syntax error"},
        {"truncated", R"({"id":"x")", "invalid JSON at offset 9: incomplete JSON"},
        {"bad word", R"({"a":tru})", "invalid JSON at offset 5: syntax error"},
        {"bad value, then a syntax error", R"({"schemaVersion":"1", "id": })",
         "invalid JSON at offset 28: syntax error"},
        // The last byte closes something within, not the top object.
        {"inner object closes last", R"({"window":{"width":1})",
         "invalid JSON at offset 21: incomplete JSON"},
        {"inner list closes last", R"({"categories":["a"])",
         "invalid JSON at offset 19: incomplete JSON"},
        {"inner object closes last, blanks after", "{\"window\":{}  \n",
         "invalid JSON at offset 15: incomplete JSON"},
        {"closed by the other bracket", R"({"id":"x"])", "invalid JSON at offset 9: syntax error"},
        {"list closed by a brace", "[1}", "invalid JSON at offset 2: syntax error"},
        {"one more close", R"({"id":"x"}})", "invalid JSON at offset 10: extra data"},
        {"number last", R"({"id":"x"} 1)", "invalid JSON at offset 11: extra data"},
        {"a number alone", "12", "cannot decode number into manifest (object)"},
        {"a negative number alone", " -1 ", "cannot decode number into manifest (object)"},
        {"text cut at the end", R"({"id":"x)", "invalid JSON at offset 8: incomplete JSON"},
        {"word cut at the end", R"({"a":tr)", "invalid JSON at offset 7: incomplete JSON"},
        {"colon missing", R"({"id" "x"})", "invalid JSON at offset 6: syntax error"},
        {"colon last but one", R"({"id":})", "invalid JSON at offset 6: syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scanner gets a record of its own, as it may have written some fields before giving
        // up. No value from it means "not taken", which is different from taking the text and
        // finding it wrong.
        Manifest scanned;
        EXPECT_FALSE(scanManifest(c.json, scanned).has_value());
        Manifest decoded, parsed;
        // Both the combined decoder and the full reader alone must give the listed outcome, so the
        // attempt by the scanner leaves no trace in the message.
        EXPECT_EQ(outcome(decodeManifestInto(c.json, decoded)), c.want);
        EXPECT_EQ(outcome(parseManifest(c.json, parsed)), c.want);
        if (c.want == "ok") {
            // Compared only on success. Fields left over from the abandoned scan would show up
            // here as a difference.
            EXPECT_EQ(decoded, parsed);
        }
    }
}

// Files cut just before their end: the scanner gives up without a look
// past the bytes, which lie in a buffer of exactly their size so that the
// sanitizers' build sees any such look.
TEST(DecodeManifest, FastScannerReadsNothingPastTheBytes) {
    // These are mostly texts that stop too early at different points: after an inner close, inside
    // a text, inside a word or after a number. At each of these a scanner is tempted to look at
    // the next byte. The complete one ends in blanks, where skipping white space has to stop at
    // the end of the bytes.
    const std::string cases[] = {
        R"({"window":{"width":1})",  // an inner object closes last
        R"({"categories":["a"])",    // an inner list closes last
        R"({"window":{}  )",         // and blanks after it
        R"({"id":"x)",
        R"({"staticRoot":"/0123456789abcdef/0123456789)",
        R"({"a":tru)",
        R"({"schemaVersion":1)",
        R"({"name":"x"}    )",  // complete, blanks up to the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        // A std::string keeps a NUL after its text and may have spare room behind it, which would
        // hide a read past the end. This block has neither.
        const auto buffer = std::make_unique<char[]>(c.size());
        std::memcpy(buffer.get(), c.data(), c.size());
        const std::string_view bytes(buffer.get(), c.size());
        Manifest scanned, decoded, parsed;
        const auto fast = scanManifest(bytes, scanned);
        // Only the complete text begins with "name", so it is the one case the scanner should
        // take.
        EXPECT_EQ(fast.has_value(), c.starts_with(R"({"name")"));
        EXPECT_EQ(outcome(decodeManifestInto(bytes, decoded)), outcome(parseManifest(c, parsed)));
    }
}

// What the fast scanner takes, it decodes as the full reader does.
TEST(DecodeManifest, FastScannerGivesTheFullReadersManifest) {
    // Texts here must be plain enough for the scanner: ASCII without escapes, whole numbers and
    // little nesting. A height of 18 digits is taken, where one of 19 digits is left to the full
    // reader. Values of the wrong kind are taken as well, and the scanner then has to word the
    // error itself. The last case has texts of 15, 16 and 17 characters, just around one
    // sixteen-byte step.
    const std::string cases[] = {
        R"({
  "schemaVersion": 1,
  "id": "bench",
  "name": "Bench 1",
  "staticRoot": "/srv/static",
  "desktop": {"mode": "module", "entry": "index.html"},
  "auth": {"mode": "passthrough"},
  "backend": {"type": "http", "host": "127.0.0.1", "defaultPort": 39123,
              "pathMode": "strip-public-base"},
  "window": {"width": 800, "height": 600}
})",
        " null ",
        R"({"ID":"a","id":"b","window":{"width":-0},"window":{"height":-922337203685477580}})",
        R"({"categories":["a",null],"categories":["c"],"capabilities":null})",
        R"({"desktop":{"props":{"n":2,"l":[1,{"b":true,"b":false}],"z":null},"props":{"n":3}}})",
        R"({"desktop":{"target":{"port":{"default":8080,"keys":{"uci":"a.b"}}},"target":null}})",
        R"({"config":{"providers":{"p":{"type":"uci"},"p":null}},"extra":[[],{},"x",1,true]})",
        R"({"schemaVersion":"1"})",
        R"({"window":{"width":true}})",
        "[]",
        // White space of every kind and length, wherever it may go.
        "\t{ \"id\" :\t\"a\" ,\r\n\"window\"\n:\n{\"width\":\n                    1 } }\r\n \t",
        "{\n\n        \"id\": \"a\",\n                  \n  \"name\":\"b\"}",
        "{\"id\":\"a\"}" + std::string(40, ' '),
        "{}",
        " [ 1 , [ ] , { } ] ",
        R"("a text alone")",
        "true",
        // Keys near a field's: the same length, first and last byte; other
        // case; longer than any; empty.
        R"({"nxme":"a","NAME":"b","idx":"c","i":"d","":"e"})",
        R"({"schemaversion":1,"schemaVersionschemaVersionschemaVersion":2,"window":{"widtH":3}})",
        R"({"backend":{"transportModeFromUci":"a","tcpEnabledFromUci":"b","type":"c","values":{}}})",
        // Texts across the sixteen-byte steps, up to the end of the bytes.
        R"({"staticRoot":"/a/very/long/static/root/that/spans/several/steps/x"})",
        R"({"id":"0123456789abcde","name":"0123456789abcdef","icon":"0123456789abcdefg"})",
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(json);
        Manifest scanned, parsed;
        auto fast = scanManifest(json, scanned);
        // Giving up would be a failure here, and the result inside is read just below.
        ASSERT_TRUE(fast.has_value());
        const auto full = parseManifest(json, parsed);
        EXPECT_EQ(outcome(*fast), outcome(full));
        // On a refusal only the messages are compared, not how far each record had been filled.
        if (full) {
            EXPECT_EQ(scanned, parsed);
        }
    }
}

// One record reused for file after file holds nothing of the file before:
// every pair of the valid fixtures and of some files that fail part way,
// decoded one after the other and zeroed by the log between them.
TEST(FieldLog, ZeroesWhatTheFileBeforeWrote) {
    // The first file fails inside its second window and the last one listed is cut off, so fields
    // written before a failure must be in the log too. The escape in the fourth makes the scanner
    // give up, which brings the full reader in.
    std::vector<std::string> files = {
        R"({"id":"a","window":{"width":1},"window":{"height":"x"}})",
        R"({"desktop":{"target":{"host":"h","port":{"default":1}},"target":null,"styles":["s"]}})",
        R"({"config":{"providers":{"p":{"type":"uci"}}},"backend":{"fallback":{"host":"h"}}})",
        R"({"desktop":{"props":{"n":2,"l":[1,{"b":true}]}},"categories":["a"],"name":"\u00e9"})",
        R"({"schemaVersion":1,"backend":{"values":{"port":{"keys":{"uci":"a.b"}}}},"x":[)",
    };
    // More fields than the log lists one by one.
    std::string many = R"({"id":"many")";
    // The same field is written a hundred times, so it is the number of writes that grows here and
    // not the number of different fields.
    for (int i = 0; i < 100; ++i) many += R"(,"name":"n)" + std::to_string(i) + '"';
    files.push_back(many + R"(,"window":{"width":1}})");
    // Directory order is not fixed, which does not matter as each file is paired with each other
    // and with itself.
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(CORVANTA_FIXTURES) + "/schema/valid")) {
        std::ostringstream bytes;
        bytes << std::ifstream(e.path()).rdbuf();
        files.push_back(bytes.str());
    }
    // Six files come from the code above, so this asks for at least nine fixtures. A missing or
    // emptied directory would otherwise go unnoticed or weaken the test.
    ASSERT_GE(files.size(), 15u);
    // Record and log live through all pairs. The log must have seen each write to the record since
    // it was last zeroed, so both are always passed together.
    Manifest record;
    FieldLog log;
    for (const auto& before : files) {
        for (const auto& after : files) {
            (void)decodeManifestInto(before, record, &log);
            // Zeroing has to happen before the next decode, which adds to the record it is given:
            // repeated windows merge, and so would the windows of two files.
            log.zero(record);
            ASSERT_EQ(record, Manifest{}) << before;
            Manifest fresh;
            EXPECT_EQ(outcome(decodeManifestInto(after, record, &log)),
                      outcome(decodeManifestInto(after, fresh)));
            // Checked after failures too: even a partly filled record must equal the one a fresh
            // decode leaves.
            EXPECT_EQ(record, fresh) << before << "\n" << after;
            // The next turn of the loop decodes into this record again and needs it zero.
            log.zero(record);
        }
    }
}

// A reused record keeps the room of small texts and lists, but not of a
// large file's: the thread that keeps it holds no more than the cap.
TEST(FieldLog, GivesBackRoomPastTheCap) {
    // Four times the cap, so the text is over it however the string rounds its capacity.
    const std::string big(4 * FieldLog::kKeptRoom, 'n');
    std::string list = R"("a")";
    // Together with the first element this makes one more than fits in the cap: n whole strings
    // fit, and the list holds n + 1. The texts are a single letter, so it is the list's own
    // storage that is large.
    for (std::size_t i = 0; i < FieldLog::kKeptRoom / sizeof(std::string); ++i) list += R"(,"a")";
    struct Case {
        std::string name, json;
        // A plain function pointer is enough, as the lambdas below capture nothing. Each gives the
        // room of one field in bytes, which is why the list's capacity is multiplied by the size
        // of its elements.
        std::size_t (*room)(const Manifest&);
        bool kept;
    };
    const auto name = [](const Manifest& m) { return m.Name.capacity(); };
    const auto host = [](const Manifest& m) { return m.Backend.Host.capacity(); };
    const auto styles = [](const Manifest& m) {
        return m.Desktop.Styles.capacity() * sizeof(std::string);
    };
    // A name of 100 letters is too long for the space inside common string objects, so keeping its
    // room means keeping an allocation. The nested host shows that the cap also holds for fields
    // deeper in the record.
    const Case cases[] = {
        {"short name", R"({"name":")" + std::string(100, 'n') + R"("})", name, true},
        {"large name", R"({"name":")" + big + R"("})", name, false},
        {"large nested text", R"({"backend":{"host":")" + big + R"("}})", host, false},
        {"short list", R"({"desktop":{"styles":["a","b"]}})", styles, true},
        {"long list", R"({"desktop":{"styles":[)" + list + "]}}", styles, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest record;
        FieldLog log;
        ASSERT_TRUE(decodeManifestInto(c.json, record, &log).has_value());
        // Measured before zeroing, as the comparison below is with the room the file had made the
        // field take.
        const std::size_t grown = c.room(record);
        log.zero(record);
        EXPECT_EQ(record, Manifest{});
        if (c.kept) {
            // Equal, and not just large enough: the allocation is kept for the next file.
            EXPECT_EQ(c.room(record), grown);
        } else {
            // Makes sure that the case really went past the cap, without which the next check
            // would say little.
            EXPECT_GT(grown, FieldLog::kKeptRoom);
            // Not compared with 0, because an empty std::string may report the room inside the
            // object as its capacity. That is below the size of the object, and for a list the
            // same bound allows one element at most.
            EXPECT_LE(c.room(record), sizeof(std::string));
        }
    }
}

}  // namespace
}  // namespace desktopplugins

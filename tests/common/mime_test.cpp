/*
 * Checks how a file name's extension is found and how it maps to a content type. The lookups run
 * first on the built-in table, then on tables that also load system type files, which the tests
 * write into a temporary directory. An extension without a type gives an empty string, so hits and
 * misses share one table of cases.
 */
#include <gtest/gtest.h>

#include "common/http/mime.hpp"
#include "support/run.hpp"

namespace {

TEST(TypeTable, BuiltInTableIsCaseInsensitive) {
    const http::TypeTable t;
    // The key includes its leading dot. An empty key and a lone dot count as unknown and give an
    // empty type.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".HTM", "text/html; charset=utf-8"},
        {".Html", "text/html; charset=utf-8"},
        {".JPG", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".xml", "text/xml; charset=utf-8"},
        {".unknown", ""},
        {"", ""},
        {".", ""},
    };
    for (const auto& [ext, type] : cases) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(t.ByExtension(ext), type);
    }
}

TEST(TypeTable, SystemFilesAddExtensionsButNeverOverrideTheBuiltIns) {
    testsupport::TempDir dir;
    // These lines vary what the parser must cope with: a tab or several spaces between fields, two
    // extensions on one line, and an upper-case CVX that must answer to .cvx. Text after # is
    // dropped, so .trailing stays unknown, and a type without a slash is skipped along with its
    // extension.
    const std::string mimeTypes = dir.Write("mime.types",
                                            "# comment line\n"
                                            "application/javascript\tjs mjs\n"
                                            "application/x-corvanta  cvt  CVX # trailing\n"
                                            "text/x-readme readme\n"
                                            "image/x-both both\n"
                                            "not-a-type weird\n");
    // A glob yields an extension if it is "*." followed by literal text. Thus *.tar.gz is stored
    // whole and leaves .gz unknown, and *.[ab]x does not make .ax known. The cs field has no
    // effect here: *.GLC:cs still answers to .glc.
    const std::string globs2 = dir.Write("globs2",
                                         "# weight:type:glob\n"
                                         "80:image/x-both-glob:*.both\n"
                                         "50:application/x-glob:*.glb\n"
                                         "50:application/x-glob-cs:*.GLC:cs\n"
                                         "40:application/x-later:*.glb\n"
                                         "50:text/x-makefile:Makefile\n"
                                         "50:application/x-tar-gz:*.tar.gz\n"
                                         "50:application/x-pattern:*.[ab]x\n");
    // A last line without its line end counts too.
    const std::string globs = dir.Write("globs", "application/x-old:*.old");
    // missing.types is not created, so loading must pass over an absent file and still read the
    // others.
    const auto t = http::TypeTable::Load(
        {.mimeTypesFiles = {mimeTypes, dir.Path("missing.types")}, .globFiles = {globs2, globs}});

    // A text type read from a file gains "; charset=utf-8", as .readme shows, while application
    // and image types stay as written.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {".js", "text/javascript; charset=utf-8"},  // built-in wins
        {".cvt", "application/x-corvanta"},
        {".CVT", "application/x-corvanta"},
        {".cvx", "application/x-corvanta"},
        {".readme", "text/x-readme; charset=utf-8"},
        {".both", "image/x-both"},       // mime.types before globs
        {".glb", "application/x-glob"},  // first (heaviest) glob wins
        {".glc", "application/x-glob-cs"},
        {".gz", ""},
        {".tar.gz", "application/x-tar-gz"},
        {".ax", ""},
        {".old", "application/x-old"},
        {".weird", ""},
        {".trailing", ""},
    };
    for (const auto& [ext, type] : cases) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(t.ByExtension(ext), type);
    }
}

TEST(TypeTable, LongExtensionsAreFoundInAnyCaseToo) {
    // Extensions up to 32 bytes are lowered in place, longer ones apart:
    // both sides of that line, and one far beyond it.
    const std::string at32 = "." + std::string(31, 'x'), at33 = "." + std::string(32, 'y'),
                      far = "." + std::string(200, 'z');
    testsupport::TempDir dir;
    const std::string mimeTypes =
        dir.Write("mime.types", "application/x-32 " + at32.substr(1) + "\napplication/x-33 " +
                                    at33.substr(1) + "\napplication/x-far " + far.substr(1) + "\n");
    const auto t = http::TypeTable::Load({.mimeTypesFiles = {mimeTypes}, .globFiles = {}});
    const auto upper = [](std::string s) {
        for (char& c : s) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return s;
    };
    for (const auto& [ext, type] :
         {std::pair{at32, "application/x-32"}, std::pair{at33, "application/x-33"},
          std::pair{far, "application/x-far"}}) {
        SCOPED_TRACE(ext.size());
        EXPECT_EQ(t.ByExtension(ext), type);
        EXPECT_EQ(t.ByExtension(upper(ext)), type);
        // One byte more must miss. For at32 this lookup is 33 bytes long and so crosses to the
        // other side of the limit, where a key cut to 32 bytes would wrongly match.
        EXPECT_EQ(t.ByExtension(ext + "x"), "");
    }
}

TEST(Extension, TakesTheLastDotOfTheLastElement) {
    // A dot in a directory name does not count, so dir.d/file has no extension. A leading dot does
    // count, which makes .profile an extension as a whole.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", ".html"}, {"a/b.tar.gz", ".gz"},    {"dir.d/file", ""},
        {"README", ""},          {".profile", ".profile"}, {"", ""},
    };
    for (const auto& [name, ext] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(http::Extension(name), ext);
    }
}

}  // namespace

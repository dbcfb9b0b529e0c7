// Path cleaning: a request path cleaned relative to the base path never
// leads outside the directory it is joined to, and cleaning is stable.
#include "common/url/path.hpp"
#include "appgateway/dispatch.hpp"
#include "appgateway/handler.hpp"
#include "check.hpp"

namespace {

// Splits at each slash and tests the piece before it. An empty piece counts only when a slash
// follows it, so "/a" and "a//b" give true while "a/" and "" give false.
bool hasDotSegment(std::string_view p) {
    while (true) {
        const auto slash = p.find('/');
        // With no slash left, the count is npos and the piece is all that remains, so a final ".."
        // is tested before the loop ends.
        const auto seg = p.substr(0, slash);
        if (seg == "." || seg == ".." || (seg.empty() && slash != std::string_view::npos))
            return true;
        if (slash == std::string_view::npos) return false;
        p.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);
    const auto cleaned = url::CleanPath(bytes);
    fuzzcheck::Require(url::CleanPath(cleaned) == cleaned, "cleaning twice changes nothing");
    fuzzcheck::Require(!cleaned.empty(), "a cleaned path is never empty");

    for (std::string_view base : {"/apps/", "/", "/a/b/"}) {
        const auto rel = appgateway::cleanRelativePath(bytes, base);
        // This also catches the trailing slash that hasDotSegment lets through.
        fuzzcheck::Require(!rel.starts_with('/') && !rel.ends_with('/'),
                           "a relative path has no outer slash");
        fuzzcheck::Require(rel.empty() || !hasDotSegment(rel),
                           "a relative path has no dot or empty segment");
        const std::string root = "/srv/www/app";
        const auto joined = url::CleanPath(root + "/" + rel);
        // The slash after the root matters: a bare prefix test would accept a sibling such as
        // "/srv/www/app2".
        fuzzcheck::Require(joined == root || joined.starts_with(root + "/"),
                           "a relative path stays under its root");
    }
    return 0;
}

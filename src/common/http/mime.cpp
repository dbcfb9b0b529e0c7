/*
 * Builds a map from lower-cased extension to content type and answers look-ups from it. The
 * constructor seeds the built-in entries, then Load feeds the mime.types files and the glob files
 * through eachLine to a parser for each format, and both parsers hand their candidates to add.
 * Since add never overwrites, the order of these steps is the precedence. Extension yields the
 * dotted form that ByExtension expects.
 */
#include "common/http/mime.hpp"

#include <sys/stat.h>

#include "common/net/file.hpp"
#include "common/text/cname.hpp"
#include "common/text/text.hpp"

namespace http {

namespace {

struct Builtin {
    std::string_view ext, type;
};

// These rows enter the map without passing through add, so extensions must be lower-case here and
// text types must spell out their charset.
constexpr Builtin kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool fileExists(const std::string& path) {
    struct stat st;
    const char* name = text::CName(path);
    return name && ::stat(name, &st) == 0;
}

// Splits on runs of ASCII blanks.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// A plain type name ("image/x-foo"): anything else in a system file is
// ignored rather than sent to clients.
bool plausibleType(std::string_view t) {
    // A slash at either end leaves half of the type empty, so "/png" and "image/" fail. Refusing
    // ';' below keeps parameters out, so add can append a charset without doubling one.
    const auto slash = t.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
    for (unsigned char c : t) {
        if (c <= 0x20 || c >= 0x7F || c == ';' || c == ',' || c == '"') return false;
    }
    return true;
}

// The system's type lists are tens of KB; a larger file is not one of them.
constexpr std::size_t kMaxTypesFile = 4 << 20;

// Calls `line` with each line of the file, without its line end; a file
// that cannot be read adds nothing.
template <class F>
void eachLine(const std::string& path, F line) {
    std::string bytes;
    if (!net::ReadFile(path, bytes, kMaxTypesFile)) return;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // On a last line without a newline `nl` is npos, and substr then takes all that remains.
        line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
}

}  // namespace

MimeSources MimeSources::System() {
    MimeSources s;
    s.mimeTypesFiles = {"/etc/mime.types"};
    for (const char* dir : {"/usr/local/share/mime/", "/usr/share/mime/"}) {
        const std::string globs2 = std::string(dir) + "globs2";
        // The fallback name is listed without a check, as eachLine passes over a file it cannot
        // read. The /usr/local directory comes first, so its entries win over those of /usr/share.
        s.globFiles.push_back(fileExists(globs2) ? globs2 : std::string(dir) + "globs");
    }
    return s;
}

TypeTable::TypeTable() {
    for (const Builtin& b : kBuiltin) types_.emplace(b.ext, b.type);
}

TypeTable TypeTable::Load(const MimeSources& sources) {
    TypeTable t;
    for (const auto& f : sources.mimeTypesFiles) t.addMimeTypesFile(f);
    for (const auto& f : sources.globFiles) t.addGlobsFile(f);
    return t;
}

void TypeTable::add(std::string_view ext, std::string_view type) {
    // An extension needs its dot and at least one more character.
    if (ext.size() < 2 || ext[0] != '.' || !plausibleType(type)) return;
    std::string value(type);
    if (text::HasPrefix(text::ToLowerASCII(type), "text/")) value += "; charset=utf-8";
    // emplace keeps an earlier entry: earlier sources win.
    types_.emplace(text::ToLowerASCII(ext), std::move(value));
}

void TypeTable::addMimeTypesFile(const std::string& path) {
    eachLine(path, [&](std::string_view l) {
        // A line that is blank or all comment leaves no fields, and one with a type alone leaves
        // one; the loop from 1 then never runs, so f[0] is read only when it exists.
        if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
        const auto f = fields(l);
        for (std::size_t i = 1; i < f.size(); ++i) {
            std::string ext(1, '.');
            ext.append(f[i]);
            add(ext, f[0]);
        }
    });
}

void TypeTable::addGlobsFile(const std::string& path) {
    eachLine(path, [&](std::string_view line) {
        std::string_view l = text::TrimASCIISpace(line);
        if (l.empty() || l[0] == '#') return;
        std::vector<std::string_view> parts;
        for (std::size_t start = 0;;) {
            const auto colon = l.find(':', start);
            // Without a further colon the count wraps to a huge value, which substr cuts to the
            // end of the line, so the last part is kept before the loop breaks.
            parts.push_back(l.substr(start, colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // globs2 lines start with a weight; globs lines do not.
        const bool weighted = parts.size() >= 3 && !parts[0].empty() &&
                              parts[0].find_first_not_of("0123456789") == std::string_view::npos;
        // "50:image/png:*.png" has its type at 1 and its glob at 2; "image/png:*.png" has them at
        // 0 and 1.
        const std::size_t typeAt = weighted ? 1 : 0;
        if (parts.size() < typeAt + 2) return;
        const std::string_view glob = parts[typeAt + 1];
        // Only plain "*.ext" patterns name an extension.
        if (glob.size() < 3 || glob.substr(0, 2) != "*." ||
            glob.substr(1).find_first_of("*?[]") != std::string_view::npos)
            return;
        // Dropping the star turns "*.png" into ".png". A pattern such as "*.tar.gz" is stored as
        // ".tar.gz", which Extension never returns, since it cuts at the last dot.
        add(glob.substr(1), parts[typeAt]);
    });
}

std::string_view TypeTable::ByExtension(std::string_view ext) const {
    // A usual extension is lowered on the stack; a long one as a string.
    char lowered[32];
    std::string longer;
    // `key` views either the stack buffer or `longer`, so both are declared outside the branches
    // to outlive the look-up.
    std::string_view key;
    if (ext.size() <= sizeof lowered) {
        for (std::size_t i = 0; i < ext.size(); ++i) lowered[i] = text::ToLowerASCII(ext[i]);
        key = std::string_view(lowered, ext.size());
    } else {
        longer = text::ToLowerASCII(ext);
        key = longer;
    }
    auto it = types_.find(key);
    // The result views the string stored in the table and must not outlive it.
    return it == types_.end() ? std::string_view{} : std::string_view(it->second);
}

const TypeTable& SystemTypes() {
    // Initialisation of a local static runs once even when several threads arrive together; later
    // calls do not see changes to the system files.
    static const TypeTable table = TypeTable::Load(MimeSources::System());
    return table;
}

std::string_view Extension(std::string_view name) {
    // Scanning from the end stops at the first slash, so the dot in "conf.d/readme" is not taken.
    // A trailing dot gives ".", and ".profile" is returned whole.
    for (std::size_t i = name.size(); i > 0; --i) {
        const char c = name[i - 1];
        if (c == '/') break;
        if (c == '.') return name.substr(i - 1);
    }
    return {};
}

}  // namespace http

// Content types by file-name extension: a built-in table, extended by the
// system's MIME type files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// Where the system's extension lists are read from. Missing or unreadable
// files are skipped.
struct MimeSources {
    // mime.types form: "type ext ext ...".
    std::vector<std::string> mimeTypesFiles;
    // shared-mime-info globs2 ("weight:type:glob[:flags]") or the older
    // globs ("type:glob").
    std::vector<std::string> globFiles;

    // /etc/mime.types, and shared-mime-info's globs2 (or globs when a
    // directory has no globs2).
    static MimeSources System();
};

// Extension to content type. Precedence, first wins: the built-in table
// (so the answers for web files never depend on which packages a router
// has), then the mime.types files (what an administrator edits for web
// serving), then the shared-mime-info globs (desktop data, in their own
// weight order). A text/* type without a charset gets "; charset=utf-8".
class TypeTable {
  public:
    // Only the built-in table.
    TypeTable();
    static TypeTable Load(const MimeSources& sources);

    // `ext` with its leading dot (".html"), compared case-insensitively;
    // "" when unknown.
    std::string_view ByExtension(std::string_view ext) const;

  private:
    void addMimeTypesFile(const std::string& path);
    void addGlobsFile(const std::string& path);
    void add(std::string_view ext, std::string_view type);

    // Looked up by a view, so that a lowered extension needs no string.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;
};

// The table of this machine, read once on first use and shared read-only.
const TypeTable& SystemTypes();

// The extension of the last element of a slash path, with its dot
// ("a/b.tar.gz" gives ".gz"); "" when it has none.
std::string_view Extension(std::string_view name);

}  // namespace http

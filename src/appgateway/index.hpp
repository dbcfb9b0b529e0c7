// The index of the base path: the apps as an HTML page of links for
// browsers, as JSON for everyone else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/desktopplugins/registry.hpp"
#include "common/error/error.hpp"
#include "common/http/seam.hpp"

namespace appgateway {

// One entry of the index.
struct item {
    std::string ID;
    std::string Name;
    std::string URL;
};

// The router's own interface first, then one entry per app in catalogue order.
std::vector<item> indexItems(const std::vector<desktopplugins::App>& catalogue);

// {"apps":[{"ID":..,"Name":..,"URL":..},..],"worker":"gateway"} and a line end.
std::string indexJSON(const std::vector<item>& items);

// A page template read once: literal pieces with insertion points whose
// escaping is chosen by where they stand (HTML text, attribute, URL
// attribute). `{{range .Apps}}..{{end}}` repeats its pieces per item and
// `{{.ID}}`, `{{.Name}}`, `{{.URL}}` insert an item's field.
class PageTemplate {
  public:
    static Result<PageTemplate> Parse(std::string_view source);
    std::string Render(const std::vector<item>& items) const;

    enum class Field { ID, Name, URL };
    enum class Context { Text, Attr, URLAttr };
    struct Piece {
        std::string literal;  // written as is when `insert` is false
        bool insert = false;
        Field field = Field::ID;
        Context context = Context::Text;
    };

  private:
    std::vector<Piece> head_, card_, tail_;
};

// The built-in page, parsed before the first request.
const PageTemplate& indexTemplate();

// Escapers of the page's insertion contexts.
std::string escapeHTMLText(std::string_view s);
std::string escapeURLAttr(std::string_view url);

// Writes the whole index answer for the catalogue; the method and the path
// are not looked at.
boost::asio::awaitable<void> serveIndex(http::ResponseWriter& w, const http::Request& r,
                                        const std::vector<desktopplugins::App>& catalogue);

}  // namespace appgateway

// The JSON writer: what it writes parses back to the value written, and a
// string of any bytes comes back with each invalid byte as U+FFFD.
#include <boost/json.hpp>
#include <cmath>

#include "check.hpp"
#include "common/json/writer.hpp"
#include "common/text/text.hpp"

namespace {

namespace bj = boost::json;

void write(json::Writer& w, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null:
            w.Null();
            break;
        case bj::kind::bool_:
            w.Bool(v.get_bool());
            break;
        case bj::kind::int64:
            w.Int(v.get_int64());
            break;
        case bj::kind::uint64:
            w.Uint(v.get_uint64());
            break;
        case bj::kind::double_:
            w.Double(v.get_double());
            break;
        case bj::kind::string:
            w.String(v.get_string());
            break;
        case bj::kind::array:
            w.BeginArray();
            for (const auto& e : v.get_array()) write(w, e);
            w.EndArray();
            break;
        case bj::kind::object:
            w.BeginObject();
            for (const auto& [k, e] : v.get_object()) {
                w.Key(k);
                write(w, e);
            }
            w.EndObject();
            break;
    }
}

// Numbers compare by value: 5.0 is written "5" and comes back an integer.
// Boost.JSON 1.81 may round a decimal text one step off, so doubles are
// checked exactly on their own (below) and within one step here.
bool same(const bj::value& a, const bj::value& b) {
    // A number too large for a double reads as infinity, which JSON cannot
    // hold: it is written as null.
    if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
    if (a.is_number() && b.is_number()) {
        if (!a.is_double() && !b.is_double()) return a == b;
        const double x = a.to_number<double>(), y = b.to_number<double>();
        return x == y || std::nextafter(x, y) == y;
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

void checkDoubles(const bj::value& v) {
    if (v.is_double() && std::isfinite(v.get_double())) {
        std::string s;
        json::AppendDouble(s, v.get_double());
        const auto back = json::ReadDouble(s);
        fuzzcheck::Require(back && *back == v.get_double(),
                           "a double is written in a form that reads back exactly");
    } else if (v.is_array()) {
        for (const auto& e : v.get_array()) checkDoubles(e);
    } else if (v.is_object()) {
        for (const auto& [k, e] : v.get_object()) checkDoubles(e);
    }
}

void checkNoRawSpecials(std::string_view out) {
    fuzzcheck::Require(out.find_first_of("<>&") == std::string_view::npos,
                       "<, > and & are escaped");
    fuzzcheck::Require(out.find("\u2028") == std::string_view::npos &&
                           out.find("\u2029") == std::string_view::npos,
                       "line and paragraph separators are escaped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzcheck::Bytes(data, size);

    // Any bytes as one string.
    const std::string quoted = json::Quote(bytes);
    checkNoRawSpecials(quoted);
    bj::error_code ec;
    const auto back = bj::parse(quoted, ec);
    fuzzcheck::Require(!ec && back.is_string(), "a quoted string parses as a string");
    std::string valid;
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto r = text::DecodeRune(rest);
        text::AppendRune(valid, r.cp);
        rest.remove_prefix(r.size);
    }
    fuzzcheck::Require(back.get_string() == valid, "a string comes back with U+FFFD for bad bytes");

    // The input as a JSON document, written again.
    bj::parse_options opts;
    opts.max_depth = 64;
    bj::storage_ptr sp;
    const auto doc = bj::parse(bytes, ec, sp, opts);
    if (ec) return 0;
    checkDoubles(doc);
    json::Writer w;
    write(w, doc);
    checkNoRawSpecials(w.str());
    const auto again = bj::parse(w.str(), ec, sp, opts);
    fuzzcheck::Require(!ec, "the writer's output parses");
    fuzzcheck::Require(same(doc, again), "the writer's output parses back to the same value");
    return 0;
}

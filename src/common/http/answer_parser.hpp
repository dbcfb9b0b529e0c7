// A backend answer's head as Beast's parser reads it, its fields kept in one
// flat list in the exchange's arena rather than a list and a tree of nodes.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/arena.hpp"

namespace http {

// One field of an answer: its name as sent, its value trimmed; read as
// Beast's field elements are read.
class AnswerField {
  public:
    AnswerField(std::string_view name, std::string_view value, bool trailer)
        : name_(name), value_(value), trailer_(trailer) {}

    std::string_view name_string() const { return name_; }
    std::string_view value() const { return value_; }
    // Came after a chunked body.
    bool trailer() const { return trailer_; }

  private:
    std::string_view name_;
    std::string_view value_;
    bool trailer_;
};

// The fields in Beast's basic_fields order: in arrival order, except that a
// field whose name came before joins the end of that name's run, so fields
// of one name are always next to each other. Trailers are kept in the same
// order, marked.
class AnswerFields {
  public:
    using List = std::vector<AnswerField, ArenaAllocator<AnswerField>>;

    explicit AnswerFields(Arena& arena);

    // Copies name and value into the arena. Throws std::length_error for a
    // name or value of 64 KiB or more, as basic_fields does.
    void Add(std::string_view name, std::string_view value, bool trailer);

    List::const_iterator begin() const { return list_.begin(); }
    List::const_iterator end() const { return list_.end(); }

    // The run of fields named `name` (any case), for ClassifyFraming.
    std::pair<List::const_iterator, List::const_iterator> equal_range(std::string_view name) const;
    std::size_t count(std::string_view name) const;

  private:
    Arena& arena_;
    List list_;
};

// Beast's answer parser with the body read into a buffer the caller names
// before each put, as buffer_body reads it.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
  public:
    explicit AnswerParser(Arena& arena) : fields_(arena) {}

    int Status() const { return status_; }
    unsigned Version() const { return version_; }
    const AnswerFields& Fields() const { return fields_; }

    // Where the next body bytes go, and the room there; advanced past the
    // bytes written. Without a buffer the parser stops with need_buffer.
    char* bodyData = nullptr;
    std::size_t bodySize = 0;
    // Set, the body is not copied: each put takes one run of body bytes in
    // place, as `viewed` (into the bytes put was given), and stops with
    // need_buffer at the next until `viewed` is emptied again.
    bool viewBody = false;
    std::string_view viewed;

  private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;
    using field = boost::beast::http::field;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, string_view, int version, error_code& ec) override;
    void on_field_impl(field, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
        ec = {};
    }
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    AnswerFields fields_;
    int status_ = 0;
    unsigned version_ = 0;
};

}  // namespace http

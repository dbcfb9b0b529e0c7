// Telling trailer fields apart from the head's. The parser keeps trailers in
// the container of the head's fields, each next to the earlier fields of its
// name, so a name's fields beyond its count in the head are the trailers.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/text/text.hpp"

namespace http {

class HeadFieldCounts {
  public:
    HeadFieldCounts() = default;
    template <class Fields>
    explicit HeadFieldCounts(const Fields& head) {
        for (const auto& f : head) ++counts_[text::ToLowerASCII(f.name_string())];
    }

    // Calls `visit(name, value)` for every field of `all` beyond the head.
    template <class Fields, class Visit>
    void ForEachTrailer(const Fields& all, Visit&& visit) const {
        std::map<std::string, int, std::less<>> seen;
        for (const auto& f : all) {
            std::string name = text::ToLowerASCII(f.name_string());
            const int index = seen[name]++;
            auto inHead = counts_.find(name);
            if (inHead != counts_.end() && index < inHead->second) continue;
            visit(f.name_string(), f.value());
        }
    }

  private:
    std::map<std::string, int, std::less<>> counts_;
};

}  // namespace http

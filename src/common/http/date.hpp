// HTTP dates: the IMF-fixdate form we write, and the three forms a client
// may send (IMF-fixdate, the obsolete RFC 850 and asctime forms).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT"; sub-second parts are cut off.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// The same text in a buffer of its own, for an answer's field: no
// allocation.
class HTTPDateText {
  public:
    explicit HTTPDateText(std::chrono::system_clock::time_point t);
    std::string_view View() const { return {bytes_, size_}; }

  private:
    char bytes_[64];
    std::size_t size_ = 0;
};

// The current time in that form, made once per second and thread: every
// answer's Date field. Valid until the thread's next call.
std::string_view HTTPDateNow();

// Any of the three forms, in UTC; nullopt for anything else, including
// impossible dates (Feb 30) and out-of-range clock fields.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

}  // namespace http

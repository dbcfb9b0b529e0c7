// Percent-encoding with the set of bytes to keep named by each caller.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace url {

// A set of byte values, made at compile time.
class ByteSet {
  public:
    constexpr ByteSet() = default;
    // The bytes of `chars`.
    constexpr explicit ByteSet(std::string_view chars) {
        for (char c : chars) has_[static_cast<unsigned char>(c)] = true;
    }
    // Every byte from `first` to `last`, both included.
    static constexpr ByteSet Range(unsigned char first, unsigned char last) {
        ByteSet s;
        for (unsigned c = first; c <= last; ++c) s.has_[c] = true;
        return s;
    }
    constexpr ByteSet operator|(const ByteSet& o) const {
        ByteSet s;
        for (std::size_t i = 0; i < has_.size(); ++i) s.has_[i] = has_[i] || o.has_[i];
        return s;
    }
    constexpr bool Has(unsigned char c) const { return has_[c]; }
    constexpr bool Has(char c) const { return has_[static_cast<unsigned char>(c)]; }

  private:
    std::array<bool, 256> has_{};
};

// ASCII letters and digits.
inline constexpr ByteSet kAlnum =
    ByteSet::Range('a', 'z') | ByteSet::Range('A', 'Z') | ByteSet::Range('0', '9');
// The unreserved characters of a URL: letters, digits and "-._~".
inline constexpr ByteSet kUnreserved = kAlnum | ByteSet("-._~");

// `s` with every byte outside `keep` written as "%XX" (upper-case hex).
std::string Escape(std::string_view s, const ByteSet& keep);

// A query value as forms write it: unreserved bytes stay, a space becomes
// "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

}  // namespace url

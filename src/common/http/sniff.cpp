#include "common/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace http {

namespace {

using Bytes = std::string_view;

unsigned char at(Bytes d, std::size_t i) {
    return static_cast<unsigned char>(d[i]);
}

bool isWhitespace(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

Bytes skipWhitespace(Bytes d) {
    std::size_t i = 0;
    while (i < d.size() && isWhitespace(at(d, i))) ++i;
    return d.substr(i);
}

// A signature: `pattern` compared under `mask` (0xFF = exact byte, 0x00 =
// any byte); an empty mask means every byte is exact.
struct Masked {
    Bytes pattern;
    Bytes mask;
    std::string_view type;

    bool matches(Bytes d) const {
        if (d.size() < pattern.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const unsigned char m = mask.empty() ? 0xFF : at(mask, i);
            if ((at(d, i) & m) != at(pattern, i)) return false;
        }
        return true;
    }
};

// An HTML opening: case-insensitive on letters, after leading white space,
// and followed by a space or ">" so that "<br" does not match "<bring".
bool htmlSignature(Bytes d, std::string_view tag) {
    d = skipWhitespace(d);
    if (d.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char p = static_cast<unsigned char>(tag[i]);
        unsigned char c = at(d, i);
        if (p >= 'A' && p <= 'Z') c &= 0xDF;
        if (c != p) return false;
    }
    const unsigned char end = at(d, tag.size());
    return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

using namespace std::string_view_literals;

// Signatures tried in order after the markup ones.
const Masked kSignatures[] = {
    {"%PDF-", {}, "application/pdf"},
    {"%!PS-Adobe-", {}, "application/postscript"},
    // Byte order marks: text in the marked encoding.
    {"\xFE\xFF", {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    // Audio and video (MP4, WebM and MP3 without a tag are checked apart).
    {".snd", {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

const Masked kLateSignatures[] = {
    // Fonts.
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    // Archives and WebAssembly.
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

std::uint32_t bigEndian32(Bytes d, std::size_t i) {
    return std::uint32_t(at(d, i)) << 24 | std::uint32_t(at(d, i + 1)) << 16 |
           std::uint32_t(at(d, i + 2)) << 8 | std::uint32_t(at(d, i + 3));
}

// An ISO media file whose "ftyp" box names an mp4 brand, as major or as
// one of the compatible brands.
bool isMP4(Bytes d) {
    if (d.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(d, 0);
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    if (d.substr(8, 3) == "mp4") return true;
    for (std::size_t i = 16; i + 3 <= boxSize; i += 4) {
        if (d.substr(i, 3) == "mp4") return true;
    }
    return false;
}

// An EBML header whose DocType element (0x42 0x82), within the first 38
// bytes, says "webm".
bool isWebM(Bytes d) {
    if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
        if (at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
        std::size_t j = i + 2;
        if (j >= d.size()) return false;
        // The element's length is a variable-size integer: its width is one
        // more than the count of leading zero bits of its first byte.
        std::size_t width = 1;
        for (unsigned mask = 0x80; width < 8 && !(at(d, j) & mask); mask >>= 1) ++width;
        j += width;
        while (j < d.size() && at(d, j) == 0x00) ++j;  // the value may be zero-padded
        // The length's width may reach past the bytes there are.
        return j < d.size() && d.substr(j, 4) == "webm";
    }
    return false;
}

// MPEG audio without a leading tag: a valid frame header, and another one
// exactly one computed frame length later.
struct MP3Frame {
    bool valid = false;
    std::size_t size = 0;
};

MP3Frame mp3Frame(Bytes d, std::size_t s) {
    if (d.size() < s + 4) return {};
    const unsigned char b1 = at(d, s + 1), b2 = at(d, s + 2);
    if (at(d, s) != 0xFF || (b1 & 0xE0) != 0xE0) return {};
    const unsigned version = (b1 >> 3) & 0x03;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned layer = (b1 >> 1) & 0x03;
    const unsigned rateIndex = b2 >> 4;
    const unsigned freqIndex = (b2 >> 2) & 0x03;
    if (version == 1 || layer == 0 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3)
        return {};
    static constexpr unsigned kMPEG1Rates[] = {0,      32000,  40000,  48000,  56000,
                                               64000,  80000,  96000,  112000, 128000,
                                               160000, 192000, 224000, 256000, 320000};
    static constexpr unsigned kMPEG2Rates[] = {0,     8000,   16000,  24000,  32000,
                                               40000, 48000,  56000,  64000,  80000,
                                               96000, 112000, 128000, 144000, 160000};
    static constexpr unsigned kFrequencies[] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned bitrate = mpeg1 ? kMPEG1Rates[rateIndex] : kMPEG2Rates[rateIndex];
    const unsigned freq = kFrequencies[freqIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const unsigned scale = mpeg1 ? 144 : 72;
    const unsigned pad = (b2 >> 1) & 0x01;
    return {true, std::size_t(scale) * bitrate / freq + pad};
}

bool isMP3WithoutTag(Bytes d) {
    const MP3Frame first = mp3Frame(d, 0);
    if (!first.valid || first.size < 4) return false;
    return mp3Frame(d, first.size).valid;
}

bool hasBinaryByte(Bytes d) {
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (isBinaryByte(at(d, i))) return true;
    }
    return false;
}

// Embedded OpenType: "LP" at offset 34, after a header of little-endian
// sizes. Text with "LP" in that place is not a font, so the header must
// hold a binary byte.
bool isEmbeddedOpenType(Bytes d) {
    return d.size() >= 36 && d.substr(34, 2) == "LP" && hasBinaryByte(d.substr(0, 34));
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
    const Bytes d = data.substr(0, kSniffLen);

    for (std::string_view tag : kHTMLTags) {
        if (htmlSignature(d, tag)) return "text/html; charset=utf-8";
    }
    if (skipWhitespace(d).substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    for (const Masked& sig : kSignatures) {
        if (sig.matches(d)) return sig.type;
    }
    if (isMP4(d)) return "video/mp4";
    if (isWebM(d)) return "video/webm";
    if (isMP3WithoutTag(d)) return "audio/mpeg";
    if (isEmbeddedOpenType(d)) return "application/vnd.ms-fontobject";
    for (const Masked& sig : kLateSignatures) {
        if (sig.matches(d)) return sig.type;
    }
    if (!hasBinaryByte(d)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace http

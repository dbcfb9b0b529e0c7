/*
 * Checks the media type that http::DetectContentType gives for the leading bytes of a body. One
 * table pairs inputs with the exact type string expected, and two builders make the MP4 and MPEG
 * audio inputs, whose lengths matter. A second test fixes where the examined window ends and how
 * near misses are treated: input that matches no signature ends as text/plain or
 * application/octet-stream.
 */
#include <gtest/gtest.h>

#include "common/http/sniff.hpp"

namespace {

using namespace std::string_literals;

// Builds an ftyp box: a 4-byte big-endian size, the word ftyp, the major brand, four zero bytes
// and the compatible brands. Only the lowest size byte is variable, so boxSize has to stay below
// 256. The explicit length 3 keeps the leading zeros, which a plain C string would lose.
std::string mp4(std::string_view major, std::string_view compatible, unsigned boxSize) {
    std::string s = std::string("\x00\x00\x00", 3) + char(boxSize) + "ftyp" + std::string(major) +
                    std::string(4, '\0') + std::string(compatible);
    // Makes the real length equal the size in the header: mp42 with isom comes to 20 bytes and
    // gets four zeros to reach 24. A boxSize below the content's length would cut brands off.
    s.resize(boxSize, '\0');
    return s;
}

// A frame header of MPEG-1 layer III, 128 kbit/s, 44.1 kHz: frames of 417 bytes.
std::string mp3Frames(int frames) {
    std::string s;
    for (int i = 0; i < frames; ++i) {
        // The s suffix keeps the header's final zero byte; without it the string would hold three
        // bytes and the padding would put 0x55 in the fourth place.
        std::string f = "\xFF\xFB\x90\x00"s;
        // 144 * 128000 / 44100 rounds down to 417, so the next header starts exactly where this
        // frame ends.
        f.resize(417, '\x55');
        s += f;
    }
    return s;
}

TEST(DetectContentType, RecognisesSignatures) {
    struct Case {
        std::string name, data, type;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string text = "text/plain; charset=utf-8";
    // Literals with zero bytes carry the s suffix, since conversion from a plain literal stops at
    // the first zero. Some are split because a hex escape takes in every hex digit after it: \x00
    // directly before asm would swallow the a. In the webm rows the byte after 0x42 0x82 is the
    // DocType's length, so 0x84 announces the four letters of webm.
    const Case cases[] = {
        {"doctype", "<!DOCTYPE HTML><html>", html},
        {"doctype lower case after white space", " \t\r\n\x0C<!doctype html>", html},
        {"html tag", "<HtMl><head>", html},
        {"comment", "<!-- x -->", html},
        {"p tag with a space", "<p class=x>", html},
        {"tag needs its terminating byte", "<bring me>", text},
        {"tag at the very end", "<html", text},
        {"script", "<script>alert(1)</script>", html},
        {"xml", "  <?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a\x01\x00"s, "image/gif"},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
        {"aiff",
         "FORM\x00\x00\x10\x00"s
         "AIFF",
         "audio/aiff"},
        {"mp3 with a tag", "ID3\x04\x00"s, "audio/mpeg"},
        {"mp3 without a tag", mp3Frames(2), "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi",
         "RIFF\x10\x00\x00\x00"s
         "AVI LIST",
         "video/avi"},
        {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4 major brand", mp4("mp42", "isom", 24), "video/mp4"},
        {"mp4 compatible brand", mp4("isom", "avc1mp41", 24), "video/mp4"},
        {"ftyp without an mp4 brand", mp4("qt  ", "qt  ", 20), "application/octet-stream"},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s,
         "application/octet-stream"},
        // The DocType's length is 3 bytes wide but the data ends first.
        {"webm header cut short", "\x1A\x45\xDF\xA3\x1A\x93\x42\x82\x20"s,
         "application/octet-stream"},
        {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"otf", "OTTO\x00\x10"s, "font/otf"},
        {"font collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"eot", std::string(8, '\x01') + std::string(26, '\0') + "LP\x00\x00"s,
         "application/vnd.ms-fontobject"},
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"plain text", "just some words\r\n\twith tabs\x1B[0m", text},
        {"latin-1 text", "caf\xE9 cr\xE8me", text},
        {"empty", "", text},
        {"binary",
         "ab\x00"
         "cd"s,
         "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::DetectContentType(c.data), c.type);
    }
}

TEST(DetectContentType, LooksAtNoMoreThanTheFirst512Bytes) {
    // The zero byte has index kSniffLen, one past the window, so it must not turn the text into
    // binary.
    std::string late = std::string(http::kSniffLen, 'a') + std::string("\x00", 1);
    EXPECT_EQ(http::DetectContentType(late), "text/plain; charset=utf-8");
    // This is the last index inside the window, so the control byte counts.
    late[http::kSniffLen - 1] = '\x01';
    EXPECT_EQ(http::DetectContentType(late), "application/octet-stream");
    // Text with "LP" where a font header would have it stays text.
    EXPECT_EQ(http::DetectContentType(std::string(34, 'x') + "LP and more"),
              "text/plain; charset=utf-8");
    // One lone frame header is not enough to call bytes MPEG audio.
    EXPECT_EQ(http::DetectContentType(mp3Frames(1)), "application/octet-stream");
}

}  // namespace

#include "types.h"

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velmar {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) platform::close_file(fd);
    }
};

// Opens `path` for reading and returns its length if it is a regular file. The type comes from
// the open descriptor, so a name swapped after a check cannot slip by.
Result<uint64_t> open_regular(const std::string& path, Descriptor& file) {
    Result<int> fd = platform::open_for_reading(path);
    if (!fd.ok()) return fd.error();
    file.fd = fd.value();
    return platform::regular_file_size(file.fd);
}

// Reads from the start of the file into dst[0..n), fewer bytes at its end.
Result<size_t> read_up_to(int fd, uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        const int64_t r = platform::read_some(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error{std::strerror(errno)};
        if (r == 0) break;
        got += size_t(r);
    }
    return got;
}

// Length of the well-formed UTF-8 character that starts `s`, or 0 when its first bytes are not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_length(std::string_view s) {
    auto byte = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
    if (s.empty()) return 0;
    const uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

}  // namespace

// Input text fit to echo in a message. The front end prints messages as they are, so whole UTF-8
// characters pass, while control characters and bytes that form no character become \xNN: the
// output stays valid UTF-8 and a stray escape byte cannot reach the console.
std::string printable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_length(text.substr(i));
        const uint8_t lead = uint8_t(text[i]);
        const bool control = (length == 1 && (lead < 0x20 || lead == 0x7F))
                             || (length == 2 && lead == 0xC2 && uint8_t(text[i + 1]) < 0xA0);
        if (length == 0 || control) {
            for (size_t end = i + std::max<size_t>(length, 1); i < end; ++i) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(uint8_t(text[i])));
                out += hex;
            }
        } else {
            out += text.substr(i, length);
            i += length;
        }
    }
    return out;
}

// The character starting at byte i of `text`, fit to echo: a whole UTF-8 character, or one byte.
std::string printable_char(std::string_view text, size_t i) {
    return printable(text.substr(i, std::max<size_t>(utf8_length(text.substr(i)), 1)));
}

Result<FileHead> read_file_head(const std::string& path, size_t count) {
    Descriptor file;
    Result<uint64_t> size = open_regular(path, file);
    if (!size.ok()) return size.error();
    FileHead head;
    head.size = size.value();
    head.bytes.resize(size_t(std::min<uint64_t>(count, head.size)));
    Result<size_t> got = read_up_to(file.fd, head.bytes.data(), head.bytes.size());
    if (!got.ok()) return got.error();
    head.bytes.resize(got.value());
    return head;
}

Result<std::vector<uint8_t>> read_file(const std::string& path, uint64_t max_bytes) {
    Descriptor file;
    Result<uint64_t> size = open_regular(path, file);
    if (!size.ok()) return size.error();
    if (size.value() > max_bytes)
        return Error{"file has " + std::to_string(size.value()) + " bytes, more than "
                     + std::to_string(max_bytes)};
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(size.value()) + 1);
    } catch (const std::bad_alloc&) {
        return Error{"not enough memory to read " + std::to_string(size.value()) + " bytes"};
    } catch (const std::length_error&) {
        return Error{"not enough memory to read " + std::to_string(size.value()) + " bytes"};
    }
    Result<size_t> got = read_up_to(file.fd, bytes.data(), bytes.size());
    if (!got.ok()) return got.error();
    bytes.resize(got.value());
    return bytes;
}

}  // namespace velmar

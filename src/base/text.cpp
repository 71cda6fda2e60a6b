#include "base/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

}  // namespace

// Needs i < s.size(). Advances i by the whole sequence, or by one byte when it is ill-formed, so
// loops over it always progress. D1 91 gives (0x11 << 6) | 0x11 = U+0451; a truncated E2 82 gives
// two U+FFFD, one per byte.
char32_t decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this length; anything below it is an overlong form, such as
    // C0 AF for "/", and is rejected after decoding.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    if (i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

namespace {

template <class F>
void for_each_cp(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) f(decode_one(s, i));
}

}  // namespace

// Surrogates and values past U+10FFFF become U+FFFD, so the output stays well-formed whatever the
// caller passes.
void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Must accept exactly the sequences decode_one decodes without replacement, since valid_utf8 skips
// the repair on a true result.
bool is_valid_utf8(std::string_view s) {
    // Well-formed UTF-8 (no overlongs, surrogates or code points past
    // U+10FFFF). ASCII runs go eight bytes at a time, two-byte letters
    // (Cyrillic) take a short path.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            while (n - i >= 8) {
                std::uint64_t w = 0;
                // memcpy allows a read at any alignment, and the mask tests the top bit of each
                // byte, so byte order does not matter.
                std::memcpy(&w, p + i, 8);
                if ((w & 0x8080808080808080ULL) != 0) break;
                i += 8;
            }
            continue;
        }
        // Covers stray continuation bytes (80 to BF) and the leads C0 and C1, which could only
        // start overlong forms.
        if (c < 0xC2) return false;
        if (c < 0xE0) {
            if (n - i < 2 || (p[i + 1] & 0xC0) != 0x80) return false;
            i += 2;
            continue;
        }
        const std::size_t len = c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
        if (len == 0 || n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        const unsigned char c1 = p[i + 1];
        // The second byte decides the remaining cases: after E0 and F0 a low one is overlong,
        // after ED a high one is a surrogate, after F4 a high one passes U+10FFFF.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 >= 0x90))
            return false;
        i += len;
    }
    return true;
}

// A replaced byte grows to three, so "a\xFFb" comes out five bytes long and may exceed the
// reserve.
std::string valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for_each_cp(s, [&](char32_t cp) { append_utf8(out, cp); });
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // The byte count is an upper bound, as each code point consumes at least one byte.
    out.reserve(s.size());
    for_each_cp(s, [&](char32_t cp) { out.push_back(cp); });
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

// Includes the no-break spaces and the separators 1C to 1F, but not the zero-width space U+200B,
// which lies just past the range below.
bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim(std::string_view s) {
    // Works on the bytes at both ends only: texts of megabytes are trimmed
    // without decoding their middle.
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t next = b;
        if (!is_space(decode_one(s, next))) break;
        b = next;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Steps back over continuation bytes to a possible lead byte, at most four bytes in all
        // and not past b. For "x" plus U+00A0 (78 C2 A0) it stops at C2, decodes the space and
        // moves e from 3 to 1.
        std::size_t start = e - 1;
        while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const char32_t cp = decode_one(s, next);
        // A sequence that does not end exactly at e is ill-formed, hence not a space.
        if (next != e || !is_space(cp)) break;
        e = start;
    }
    return valid_utf8(s.substr(b, e - b));
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for_each_cp(s, [&](char32_t cp) {
        if (is_space(cp)) {
            // A space is owed only once something has been written, and is paid only before the
            // next visible character. Leading and trailing runs thus vanish: "  a \t b " gives "a
            // b".
            pending_space = !out.empty();
            return;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        append_utf8(out, cp);
    });
    return out;
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_cp(s, [&](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else if (cp == 0x130) {
            // The one full lower-case mapping that is not a single code point.
            out += "i\xCC\x87";
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    });
    return out;
}

// Folding can lengthen text where to_lower does not: "ß" becomes "ss". utf8proc_map rejects
// ill-formed UTF-8, so the input is repaired first; if it still fails, lower case is the fallback.
std::string case_fold(std::string_view s) {
    const std::string valid = valid_utf8(s);
    utf8proc_uint8_t* folded = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                static_cast<utf8proc_ssize_t>(valid.size()), &folded,
                                static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
    if (n < 0 || folded == nullptr) return to_lower(valid);
    std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
    // utf8proc_map allocates the buffer with malloc and the caller owns it, so it is freed once
    // copied.
    std::free(folded);
    return out;
}

// Lowering comes first so that "Ё" is already "ё" when the replacement runs: " Ёлка  ЕЛЬ " gives
// "елка ель". Matching bytes is enough, because D1 in well-formed UTF-8 is always a lead byte.
std::string normalize_text(std::string_view s) {
    std::string lowered = to_lower(s);
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        // "ё" is D1 91 in UTF-8; "е" is D0 B5.
        if (lowered[i] == '\xD1' && i + 1 < lowered.size() && lowered[i + 1] == '\x91') {
            out += "\xD0\xB5";
            ++i;
        } else {
            out.push_back(lowered[i]);
        }
    }
    return collapse_whitespace(out);
}

// An ill-formed byte counts as one, which agrees with the size of to_u32.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        decode_one(s, i);
        ++n;
    }
    return n;
}

std::string substr(std::string_view s, std::size_t from, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    std::size_t index = 0;
    // npos is tested apart because from + n would wrap around. Decoding starts at the front, so
    // the cost grows with `from`; a `from` past the end gives an empty string.
    while (i < s.size() && (n == std::string::npos || index < from + n)) {
        const char32_t cp = decode_one(s, i);
        if (index >= from) append_utf8(out, cp);
        ++index;
    }
    return out;
}

bool is_unsafe_control(char32_t cp) {
    if (cp < 0x20) return cp != U'\t' && cp != U'\n';
    if (cp >= 0x7f && cp < 0xa0) return true;
    return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

template <class Put>
std::string map_controls(std::string_view s, Put put) {
    // The common case, plain text, is returned as it came.
    bool clean = true;
    for (const unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) {
            clean = false;
            break;
        }
    if (clean) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t from = i;
        const char32_t cp = decode_one(s, i);
        if (is_unsafe_control(cp)) {
            put(out, cp);
        } else if (cp == 0xfffd && !(i - from == 3 && s.substr(from, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, cp);
        } else {
            out.append(s.substr(from, i - from));
        }
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view s) {
    return map_controls(s, [](std::string& out, char32_t cp) {
        char buf[16];
        if (cp < 0x100) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        }
        out += buf;
    });
}

std::string strip_controls(std::string_view s, std::string_view with) {
    return map_controls(s, [with](std::string& out, char32_t) { out.append(with); });
}

std::string cut(std::string_view s, std::size_t n) {
    return substr(s, 0, n);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size check must come first, or the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace base

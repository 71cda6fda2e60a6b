#include "discovery/text_scan.h"

#include "base/text.h"

#include <utf8proc.h>

#ifdef __SSE2__
#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>
#endif

#include <cstring>

// The normal and compact forms every match works on.

namespace discovery {
namespace {

bool ascii_space(unsigned char b) {
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}

char32_t lower_cp(char32_t cp) {
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    if (cp >= 0x430 && cp <= 0x45F) return cp;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Lower case (with "ё" as "е") of U+0400…U+045F, UTF-8 encoded as
// lead << 8 | continuation. Index: (lead & 1) << 6 | (continuation & 0x3F).
struct CyrillicTable {
    std::uint16_t out[128] = {};
    CyrillicTable() {
        for (char32_t cp = 0x400; cp < 0x460; ++cp) {
            char32_t l = cp;
            if (cp < 0x410)
                l = cp + 0x50;
            else if (cp < 0x430)
                l = cp + 0x20;
            if (l == 0x451) l = 0x435;
            const auto lead = static_cast<unsigned>(0xC0 | (l >> 6));
            const auto cont = static_cast<unsigned>(0x80 | (l & 0x3F));
            const auto b = static_cast<unsigned>(0xC0 | (cp >> 6));
            const auto c = static_cast<unsigned>(0x80 | (cp & 0x3F));
            out[((b & 1u) << 6) | (c & 0x3Fu)] = static_cast<std::uint16_t>(lead << 8 | cont);
        }
    }
};

const CyrillicTable CYRILLIC;

bool is_unusual(char32_t cp) {
    return cp == 0x17F || cp == 0x212A || cp == 0x180E || (cp >= 0x1C80 && cp <= 0x1C88);
}

}  // namespace

namespace {

// One character of the slow path at in[i]: anything but printable ASCII and
// the Cyrillic capitals and small letters of U+0410…U+044F, or white space.
// `o` is the write position, `field` where this text's output starts.
inline void normalize_one(std::string_view s, std::size_t& i, char*& o, char* field, bool& pending_space,
                          bool& seen_unusual) {
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char b = in[i];
    if (b < 0x80) {
        ++i;
        if (ascii_space(b)) {
            pending_space = o != field;
            return;
        }
        if (pending_space) *o++ = ' ';
        pending_space = false;
        *o++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        return;
    }
    if ((b & 0xFE) == 0xD0 && i + 1 < n) {
        // U+0400…U+045F through one table, so that the alternation of D0 and
        // D1 lead bytes in Cyrillic text costs no branches.
        const unsigned char c = in[i + 1];
        if ((c & 0xC0) == 0x80 && (b == 0xD0 || c < 0xA0)) {
            if (pending_space) *o++ = ' ';
            pending_space = false;
            const std::uint16_t v = CYRILLIC.out[((b & 1u) << 6) | (c & 0x3Fu)];
            *o++ = static_cast<char>(v >> 8);
            *o++ = static_cast<char>(v & 0xFF);
            i += 2;
            return;
        }
    }
    char32_t cp = base::decode_one(s, i);
    if (base::is_space(cp)) {
        pending_space = o != field;
        return;
    }
    if (pending_space) *o++ = ' ';
    pending_space = false;
    if (cp == 0x130) {
        // The one full lower-case mapping that is not a single code point.
        *o++ = 'i';
        *o++ = '\xCC';
        *o++ = '\x87';
        return;
    }
    seen_unusual = seen_unusual || is_unusual(cp);
    cp = lower_cp(cp);
    if (cp == 0x451) cp = 0x435;
    if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *o++ = static_cast<char>(0xC0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
}

#ifdef __SSE2__
// x in [lo, hi], bytes taken as unsigned.
inline __m128i in_range(__m128i x, unsigned char lo, unsigned char hi) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo)));
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), _mm_setzero_si128());
}

// Normalises the 16 bytes at p (p[16] readable) as far as they are plain:
// printable ASCII, Cyrillic letters U+0410…U+044F, and single blanks between
// such characters. Writes 16 bytes at o and returns the mask of the plain
// ones. A letter may straddle the block's end: its lead byte is lowered here,
// seeing its continuation in p[16], and the continuation is the caller's.
// The caller guarantees that the output so far is non-empty, no blank is
// pending, and p[0] is no continuation of a letter (blocks start between
// characters).
inline unsigned normalize_block(const unsigned char* p, char* o) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    // А…я is D0 90…BF and D1 80…8F: told apart by the high half of the
    // continuation. Anything else with these lead bytes (Ѐ…Џ, ё…џ) takes the
    // slow path.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(next, 4), _mm_set1_epi8(0x0F));
    const __m128i d0 = _mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xD0)));
    const __m128i d1 = _mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xD1)));
    const __m128i lead_a_p = _mm_and_si128(d0, _mm_cmpeq_epi8(high, _mm_set1_epi8(0x9)));
    const __m128i lead_r_ya = _mm_and_si128(d0, _mm_cmpeq_epi8(high, _mm_set1_epi8(0xA)));
    const __m128i lead_small = _mm_or_si128(_mm_and_si128(d0, _mm_cmpeq_epi8(high, _mm_set1_epi8(0xB))),
                                            _mm_and_si128(d1, _mm_cmpeq_epi8(high, _mm_set1_epi8(0x8))));
    const __m128i lead = _mm_or_si128(_mm_or_si128(lead_a_p, lead_r_ya), lead_small);
    const __m128i cont = _mm_slli_si128(lead, 1);
    const __m128i solid = _mm_or_si128(_mm_or_si128(in_range(cur, 0x21, 0x7E), lead), cont);
    const auto solid_mask = static_cast<unsigned>(_mm_movemask_epi8(solid));
    const auto blank_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, _mm_set1_epi8(' '))));
    // A blank is kept as it is when a plain character follows it (the one
    // before is plain too: the caller enters with no blank pending).
    const unsigned solid_16 = (p[16] >= 0x21 && p[16] <= 0x7E) || (p[16] & 0xFE) == 0xD0 ? 1u : 0u;
    const unsigned mask = solid_mask | (blank_mask & ((solid_mask >> 1) | (solid_16 << 15)));
    // Lower case: A–Z +0x20; А–П (D0 90…9F) +0x20 on the continuation;
    // Р–Я (D0 A0…AF) become D1 80…8F.
    const __m128i x20 = _mm_set1_epi8(0x20);
    __m128i out = _mm_add_epi8(cur, _mm_and_si128(in_range(cur, 'A', 'Z'), x20));
    out = _mm_add_epi8(out, _mm_and_si128(_mm_slli_si128(lead_a_p, 1), x20));
    out = _mm_sub_epi8(out, _mm_and_si128(_mm_slli_si128(lead_r_ya, 1), x20));
    out = _mm_sub_epi8(out, lead_r_ya);  // -1 in every byte of the mask: D0 + 1
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    return mask;
}

// The lower case of the continuation byte `cont` of a Cyrillic letter А…я
// led by `lead`, by table: about every other block ends inside a letter, and
// a branch on the letter would mispredict.
inline char lower_continuation(unsigned char lead, unsigned char cont) {
    static constexpr std::int8_t ADJUST[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, -0x20, 0, 0, 0, 0, 0};
    const int d = ADJUST[cont >> 4] & -static_cast<int>(lead == 0xD0);
    return static_cast<char>(cont + d);
}
#endif

// Normalises s into the buffer at `field` (room for 3 bytes per input byte
// and 16 more); returns the end of the output.
char* normalize_into(std::string_view s, char* field, bool& seen_unusual) {
    char* o = field;
    bool pending_space = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
#ifdef __SSE2__
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        if (i + 17 <= n && !pending_space && o != field) {
            const unsigned mask = normalize_block(in + i, o);
            if (mask == 0xFFFF) {
                // The usual case, kept free of branches on the text so that
                // the next block starts before this one is done: a letter
                // cut by the block's end is finished here.
                const auto cut = static_cast<std::size_t>((in[i + 15] & 0xFE) == 0xD0);
                o[16] = lower_continuation(in[i + 15], in[i + 16]);
                o += 16 + cut;
                i += 16 + cut;
                continue;
            }
            // A plain lead byte always comes with its plain continuation, so
            // the plain prefix ends between characters.
            const auto k = static_cast<std::size_t>(__builtin_ctz(~mask));
            o += k;
            i += k;
        }
        normalize_one(s, i, o, field, pending_space, seen_unusual);
    }
#else
    while (i < n) normalize_one(s, i, o, field, pending_space, seen_unusual);
#endif
    return o;
}

}  // namespace

std::string fast_normalize(std::string_view s, bool* unusual) {
    std::string out;
    fast_normalize_append(s, out, unusual);
    return out;
}

void fast_normalize_append(std::string_view s, std::string& out, bool* unusual) {
    // An input byte gives at most three output bytes (an ill-formed byte
    // becomes U+FFFD; "İ" becomes "i̇"; a few lower cases grow from two bytes
    // to three), and a block writes 16 bytes whatever it keeps. The text goes
    // one byte past the current end, where the separating blank would be.
    const std::size_t old = out.size();
    out.resize(old + 1 + s.size() * 3 + 16);
    char* const field = out.data() + old + 1;
    bool seen_unusual = false;
    char* const end = normalize_into(s, field, seen_unusual);
    std::size_t len = static_cast<std::size_t>(end - field);
    if (len == 0) {
        out.resize(old);
    } else if (old == 0) {
        std::memmove(out.data(), field, len);
        out.resize(len);
    } else {
        out[old] = ' ';
        out.resize(old + 1 + len);
    }
    if (unusual) *unusual = *unusual || seen_unusual;
}

namespace {

#ifdef __SSE2__
// Symbols of the bytes that start a letter in the 16 bytes at p (p[16]
// readable), and the mask of those bytes.
inline __m128i letter_symbols(const unsigned char* p, unsigned& mask) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i latin = in_range(cur, 'a', 'z');
    const __m128i digit = in_range(cur, '0', '9');
    // а–п are D0 B0…BF, р–я D1 80…8F.
    const __m128i low_half = _mm_and_si128(_mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xD0))),
                                           in_range(next, 0xB0, 0xBF));
    const __m128i high_half = _mm_and_si128(_mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xD1))),
                                            in_range(next, 0x80, 0x8F));
    mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(latin, digit), _mm_or_si128(low_half, high_half))));
    const __m128i low4 = _mm_and_si128(next, _mm_set1_epi8(0x0F));
    __m128i v = _mm_and_si128(latin, _mm_sub_epi8(cur, _mm_set1_epi8('a' - 1)));
    v = _mm_or_si128(v, _mm_and_si128(digit, _mm_sub_epi8(cur, _mm_set1_epi8('0' - 27))));
    v = _mm_or_si128(v, _mm_and_si128(low_half, _mm_add_epi8(low4, _mm_set1_epi8(37))));
    return _mm_or_si128(v, _mm_and_si128(high_half, _mm_add_epi8(low4, _mm_set1_epi8(53))));
}

// Plain SSE2: one step per letter.
std::size_t letters_sse2(const unsigned char* in, std::size_t blocks, std::uint8_t* sym, std::uint32_t* off) {
    alignas(16) std::uint8_t block[16];
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        unsigned mask = 0;
        _mm_store_si128(reinterpret_cast<__m128i*>(block), letter_symbols(in + 16 * b, mask));
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const auto j = static_cast<unsigned>(__builtin_ctz(m));
            sym[count] = block[j];
            off[count] = static_cast<std::uint32_t>(16 * b + j);
            ++count;
        }
    }
    return count;
}

// For each 8-bit mask, the positions of its set bits, then 0x80 (which makes
// a byte shuffle give 0).
struct CompressTable {
    alignas(8) std::uint8_t index[256][8];
    CompressTable() {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned k = 0;
            for (unsigned j = 0; j < 8; ++j)
                if (m & (1u << j)) index[m][k++] = static_cast<std::uint8_t>(j);
            for (; k < 8; ++k) index[m][k] = 0x80;
        }
    }
};
const CompressTable COMPRESS;

// With SSSE3 and SSE4.1 (nearly every x86-64 machine in use) the letters of
// each half block are packed with one byte shuffle, without a branch per
// letter. Writes up to 8 entries past the count.
__attribute__((target("ssse3,sse4.1,popcnt"))) std::size_t letters_sse41(const unsigned char* in,
                                                                         std::size_t blocks,
                                                                         std::uint8_t* sym,
                                                                         std::uint32_t* off) {
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        unsigned mask = 0;
        const __m128i v = letter_symbols(in + 16 * b, mask);
        const auto base = _mm_set1_epi32(static_cast<int>(16 * b));
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned m = (mask >> (8 * half)) & 0xFFu;
            __m128i idx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.index[m]));
            idx = _mm_add_epi8(idx, _mm_set1_epi8(static_cast<char>(8 * half)));  // 0x80 stays negative
            _mm_storel_epi64(reinterpret_cast<__m128i*>(sym + count), _mm_shuffle_epi8(v, idx));
            const __m128i pos = _mm_and_si128(idx, _mm_set1_epi8(0x0F));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(off + count),
                             _mm_add_epi32(_mm_cvtepu8_epi32(pos), base));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(off + count + 4),
                             _mm_add_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(pos, 4)), base));
            count += static_cast<std::size_t>(__builtin_popcount(m));
        }
    }
    return count;
}

using LettersFn = std::size_t (*)(const unsigned char*, std::size_t, std::uint8_t*, std::uint32_t*);
const LettersFn LETTERS = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3") &&
                   __builtin_cpu_supports("popcnt")
               ? &letters_sse41
               : &letters_sse2;
}();
#endif

}  // namespace

void compact_letters(std::string_view t, CompactLetters& out, bool wide) {
    // `t` must be well-formed UTF-8, as every normalised text is. Blocks of
    // sixteen bytes: text-dependent branches per byte would mispredict at
    // nearly every word of mixed prose.
    const std::size_t n = t.size();
    if (out.symbol.size() < n + 16) {
        out.symbol.resize(n + 16);
        out.offset.resize(n + 16);
    }
    std::uint8_t* sym = out.symbol.data();
    std::uint32_t* off = out.offset.data();
    const auto* in = reinterpret_cast<const unsigned char*>(t.data());
    std::size_t count = 0;
    std::size_t i = 0;
#ifdef __SSE2__
    // A block reads one byte past its end.
    const std::size_t blocks = n > 16 ? (n - 1) / 16 : 0;
    count = (wide ? LETTERS : &letters_sse2)(in, blocks, sym, off);
    i = 16 * blocks;
#else
    (void)wide;
#endif
    for (; i < n; ++i) {
        const auto b = in[i];
        std::uint32_t s = CompactLiteralSet::ascii_symbol(b);
        if (s == 0 && i + 1 < n) s = CompactLiteralSet::cyrillic_symbol(b, in[i + 1]);
        if (s == 0) continue;
        sym[count] = static_cast<std::uint8_t>(s);
        off[count] = static_cast<std::uint32_t>(i);
        ++count;
    }
    out.count = count;
}

std::string compact_normalized(std::string_view t) {
    std::string out(t.size(), '\0');
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(t.data());
    const std::size_t n = t.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = in[i];
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
            *o++ = static_cast<char>(b);
        } else if (i + 1 < n) {
            const unsigned char c = in[i + 1];
            // а–п are D0 B0…BF, р–я are D1 80…8F.
            if ((b == 0xD0 && c >= 0xB0 && c <= 0xBF) || (b == 0xD1 && c >= 0x80 && c <= 0x8F)) {
                *o++ = static_cast<char>(b);
                *o++ = static_cast<char>(c);
                ++i;
            }
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

bool has_caseless_variants(std::string_view t) {
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0xC5) continue;
        const auto c = static_cast<unsigned char>(t[i + 1]);
        if (b == 0xC5 && c == 0xBF) return true;  // U+017F
        if (i + 2 < t.size()) {
            const auto d = static_cast<unsigned char>(t[i + 2]);
            if (b == 0xE2 && c == 0x84 && d == 0xAA) return true;               // U+212A
            if (b == 0xE1 && c == 0xB2 && d >= 0x80 && d <= 0x88) return true;  // U+1C80…U+1C88
        }
    }
    return false;
}

}  // namespace discovery

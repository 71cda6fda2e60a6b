#include "discovery/text_scan.h"

#include "base/text.h"

#include <utf8proc.h>

#ifdef __SSE2__
#include <emmintrin.h>
#include <immintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <type_traits>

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

// The adjustment that lowers the continuation byte `cont` of a Cyrillic
// letter led by `lead` (А…П +0x20, Р…Я -0x20 with the lead made D1, Ё and ё
// to е), by table: about every other block ends inside a letter, and a
// branch on the letter would mispredict. Only the letters blocks take count:
// D0 8x is Ё there, D1 9x is ё.
inline int continuation_adjust(unsigned char lead, unsigned char cont) {
    static constexpr std::int8_t ADJUST[2][16] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x20, -0x20, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0},
    };
    return ADJUST[lead & 1][cont >> 4] & -static_cast<int>((lead & 0xFE) == 0xD0);
}

// 16 bytes of input as far as they are plain: printable ASCII, the Cyrillic
// letters U+0410…U+044F with Ё and ё, emoji of U+1F000…U+1FFFF (no case, no
// white space) and single white-space characters between such characters.
struct Block {
    __m128i out;       // the normal form of every plain byte
    __m128i symbols;   // CompactLiteralSet's symbol of every byte that starts a letter
    unsigned plain;    // mask of the plain bytes; a prefix of them is taken
    unsigned letters;  // mask of the bytes that start a letter (plain ones only mean anything)
};

// The block at p (p[-1] and p[16] readable). The caller guarantees that the
// output so far is non-empty and no blank is pending. p[0] is either a
// character's start or the continuation of a letter the previous block cut
// (its lead is p[-1]): blocks advance by 16 whatever they hold, so that the
// next one never waits for this one's result.
inline Block plain_block(const unsigned char* p) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    // А…я is D0 90…BF and D1 80…8F: told apart by the high half of the
    // continuation; Ё is D0 81, ё D1 91. Anything else with these lead bytes
    // (Ѐ…Џ, ѐ…џ) takes the slow path.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(next, 4), _mm_set1_epi8(0x0F));
    const __m128i d0 = _mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xD0)));
    const __m128i d1 = _mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xD1)));
    const __m128i lead_a_p = _mm_and_si128(d0, _mm_cmpeq_epi8(high, _mm_set1_epi8(0x9)));
    const __m128i lead_r_ya = _mm_and_si128(d0, _mm_cmpeq_epi8(high, _mm_set1_epi8(0xA)));
    const __m128i small_a_p = _mm_and_si128(d0, _mm_cmpeq_epi8(high, _mm_set1_epi8(0xB)));
    const __m128i small_r_ya = _mm_and_si128(d1, _mm_cmpeq_epi8(high, _mm_set1_epi8(0x8)));
    const __m128i capital_yo =
        _mm_and_si128(d0, _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(0x81))));
    const __m128i small_yo = _mm_and_si128(d1, _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(0x91))));
    const __m128i yo = _mm_or_si128(capital_yo, small_yo);
    const __m128i first_half = _mm_or_si128(lead_a_p, small_a_p);     // а…п once lowered
    const __m128i second_half = _mm_or_si128(lead_r_ya, small_r_ya);  // р…я
    const __m128i lead = _mm_or_si128(_mm_or_si128(first_half, second_half), yo);
    // A continuation at p[0] belongs to p[-1] (a block starts there only
    // when p[-1] led a plain letter); every other one to the byte before it.
    // No branches: whether a block cuts a letter is a coin toss in Cyrillic.
    const unsigned before = p[-1];
    const unsigned first = p[0];
    const unsigned first_continues =
        static_cast<unsigned>((before & 0xFE) == 0xD0) & static_cast<unsigned>((first & 0xC0) == 0x80);
    const __m128i cont = _mm_or_si128(_mm_slli_si128(lead, 1),
                                      _mm_cvtsi32_si128(static_cast<int>(0xFFu & (0u - first_continues))));
    // Emoji F0 9F xx xx whose four bytes all lie in the block.
    const __m128i is_cont = _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xC0))),
                                           _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i emoji_lead =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xF0))),
                                    _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(0x9F)))),
                      _mm_and_si128(_mm_srli_si128(is_cont, 2), _mm_srli_si128(is_cont, 3)));
    const unsigned emoji = static_cast<unsigned>(_mm_movemask_epi8(emoji_lead)) & 0x1FFFu;
    const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(cur, _mm_set1_epi8(' ')),
                                       _mm_or_si128(in_range(cur, 0x09, 0x0D), in_range(cur, 0x1C, 0x1F)));
    const __m128i solid = _mm_or_si128(_mm_or_si128(in_range(cur, 0x21, 0x7E), lead), cont);
    const auto solid_mask =
        static_cast<unsigned>(_mm_movemask_epi8(solid)) | emoji | (emoji << 1) | (emoji << 2) | (emoji << 3);
    const auto space_mask = static_cast<unsigned>(_mm_movemask_epi8(space));
    // One white-space character is kept as a blank when a plain non-blank
    // character follows it (the one before is one too: a blank before it
    // would not be plain, and the caller enters with no blank pending).
    const unsigned solid_16 = static_cast<unsigned>(static_cast<unsigned>(p[16] - 0x21) <= 0x7E - 0x21) |
                              static_cast<unsigned>((p[16] & 0xFE) == 0xD0);
    Block b;
    b.plain = solid_mask | (space_mask & ((solid_mask >> 1) | (solid_16 << 15)));
    // Lower case: A–Z +0x20; А–П (D0 90…9F) +0x20 on the continuation;
    // Р–Я (D0 A0…AF) become D1 80…8F; Ё (D0 81) and ё (D1 91) become е (D0 B5).
    const __m128i x20 = _mm_set1_epi8(0x20);
    __m128i out = _mm_add_epi8(cur, _mm_and_si128(in_range(cur, 'A', 'Z'), x20));
    out = _mm_add_epi8(out, _mm_and_si128(_mm_slli_si128(lead_a_p, 1), x20));
    out = _mm_sub_epi8(out, _mm_and_si128(_mm_slli_si128(lead_r_ya, 1), x20));
    out = _mm_sub_epi8(out, lead_r_ya);  // -1 in every byte of the mask: D0 + 1
    out = _mm_add_epi8(out, small_yo);   // D1 - 1
    out = _mm_add_epi8(out, _mm_slli_si128(_mm_or_si128(_mm_and_si128(capital_yo, _mm_set1_epi8(0x34)),
                                                        _mm_and_si128(small_yo, _mm_set1_epi8(0x24))),
                                           1));
    out = _mm_add_epi8(out, _mm_cvtsi32_si128(continuation_adjust(static_cast<unsigned char>(before),
                                                                  static_cast<unsigned char>(first)) &
                                              static_cast<int>(0xFFu & (0u - first_continues))));
    out = _mm_or_si128(_mm_andnot_si128(space, out), _mm_and_si128(space, x20));
    b.out = out;
    // Letters: a–z 1…26, 0–9 27…36, а…п 37…52, р…я 53…68; a Cyrillic
    // letter's number is in the low half of its continuation, lowered or not,
    // but for е from Ё or ё.
    const __m128i latin = in_range(out, 'a', 'z');
    const __m128i digit = in_range(out, '0', '9');
    const __m128i low4 = _mm_and_si128(next, _mm_set1_epi8(0x0F));
    __m128i sym = _mm_and_si128(latin, _mm_sub_epi8(out, _mm_set1_epi8('a' - 1)));
    sym = _mm_or_si128(sym, _mm_and_si128(digit, _mm_sub_epi8(out, _mm_set1_epi8('0' - 27))));
    sym = _mm_or_si128(sym, _mm_and_si128(first_half, _mm_add_epi8(low4, _mm_set1_epi8(37))));
    sym = _mm_or_si128(sym, _mm_and_si128(yo, _mm_set1_epi8(37 + 5)));
    b.symbols = _mm_or_si128(sym, _mm_and_si128(second_half, _mm_add_epi8(low4, _mm_set1_epi8(53))));
    b.letters = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(latin, digit), lead)));
    return b;
}

#define ZK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi")))

// The same over 64 bytes with AVX-512 (p[-1] and p[64] readable): every
// mask is a 64-bit number there, so the shifts and selections that cost most
// of plain_block are single instructions.
struct Block64 {
    __m512i out;
    __m512i symbols;
    std::uint64_t plain;
    std::uint64_t letters;
};

ZK_AVX512 inline __mmask64 in_range64(__m512i x, unsigned char lo, unsigned char hi) {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8(static_cast<char>(lo))),
                                  _mm512_set1_epi8(static_cast<char>(hi - lo)));
}

ZK_AVX512 inline __mmask64 equal64(__m512i x, unsigned char c) {
    return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(c)));
}

ZK_AVX512 inline Block64 plain_block64(const unsigned char* p) {
    const __m512i cur = _mm512_loadu_si512(p);
    const __m512i next = _mm512_loadu_si512(p + 1);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(next, 4), _mm512_set1_epi8(0x0F));
    const std::uint64_t d0 = equal64(cur, 0xD0);
    const std::uint64_t d1 = equal64(cur, 0xD1);
    const std::uint64_t lead_a_p = d0 & equal64(high, 0x9);
    const std::uint64_t lead_r_ya = d0 & equal64(high, 0xA);
    const std::uint64_t small_a_p = d0 & equal64(high, 0xB);
    const std::uint64_t small_r_ya = d1 & equal64(high, 0x8);
    const std::uint64_t capital_yo = d0 & equal64(next, 0x81);
    const std::uint64_t small_yo = d1 & equal64(next, 0x91);
    const std::uint64_t yo = capital_yo | small_yo;
    const std::uint64_t first_half = lead_a_p | small_a_p;
    const std::uint64_t second_half = lead_r_ya | small_r_ya;
    const std::uint64_t lead = first_half | second_half | yo;
    const unsigned before = p[-1];
    const unsigned first = p[0];
    const std::uint64_t first_continues = static_cast<std::uint64_t>((before & 0xFE) == 0xD0) &
                                          static_cast<std::uint64_t>((first & 0xC0) == 0x80);
    const std::uint64_t cont = (lead << 1) | first_continues;
    const std::uint64_t is_cont =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(cur, _mm512_set1_epi8(static_cast<char>(0xC0))),
                               _mm512_set1_epi8(static_cast<char>(0x80)));
    const std::uint64_t emoji =
        equal64(cur, 0xF0) & equal64(next, 0x9F) & (is_cont >> 2) & (is_cont >> 3) & ((1ull << 61) - 1);
    const std::uint64_t space = equal64(cur, ' ') | in_range64(cur, 0x09, 0x0D) | in_range64(cur, 0x1C, 0x1F);
    const std::uint64_t solid =
        in_range64(cur, 0x21, 0x7E) | lead | cont | emoji | (emoji << 1) | (emoji << 2) | (emoji << 3);
    const std::uint64_t solid_64 =
        static_cast<std::uint64_t>(static_cast<unsigned>(p[64] - 0x21) <= 0x7E - 0x21) |
        static_cast<std::uint64_t>((p[64] & 0xFE) == 0xD0);
    Block64 b;
    b.plain = solid | (space & ((solid >> 1) | (solid_64 << 63)));
    const __m512i x20 = _mm512_set1_epi8(0x20);
    __m512i out = _mm512_mask_add_epi8(cur, in_range64(cur, 'A', 'Z'), cur, x20);
    out = _mm512_mask_add_epi8(out, lead_a_p << 1, out, x20);
    out = _mm512_mask_sub_epi8(out, lead_r_ya << 1, out, x20);
    out = _mm512_mask_add_epi8(out, lead_r_ya, out, _mm512_set1_epi8(1));
    out = _mm512_mask_sub_epi8(out, small_yo, out, _mm512_set1_epi8(1));
    out = _mm512_mask_add_epi8(out, capital_yo << 1, out, _mm512_set1_epi8(0x34));
    out = _mm512_mask_add_epi8(out, small_yo << 1, out, _mm512_set1_epi8(0x24));
    out = _mm512_mask_add_epi8(out, first_continues, out,
                               _mm512_set1_epi8(static_cast<char>(continuation_adjust(
                                   static_cast<unsigned char>(before), static_cast<unsigned char>(first)))));
    out = _mm512_mask_mov_epi8(out, space, x20);
    b.out = out;
    const std::uint64_t latin = in_range64(out, 'a', 'z');
    const std::uint64_t digit = in_range64(out, '0', '9');
    const __m512i low4 = _mm512_and_si512(next, _mm512_set1_epi8(0x0F));
    __m512i sym = _mm512_maskz_sub_epi8(latin, out, _mm512_set1_epi8('a' - 1));
    sym = _mm512_mask_sub_epi8(sym, digit, out, _mm512_set1_epi8('0' - 27));
    sym = _mm512_mask_add_epi8(sym, first_half, low4, _mm512_set1_epi8(37));
    sym = _mm512_mask_add_epi8(sym, second_half, low4, _mm512_set1_epi8(53));
    b.symbols = _mm512_mask_mov_epi8(sym, yo, _mm512_set1_epi8(37 + 5));
    b.letters = latin | digit | lead;
    return b;
}
#endif

// What normalising does with the letters it writes: nothing, for a plain
// normal form.
struct NoLetters {
    static constexpr bool BLOCKS_64 = false;
#ifdef __SSE2__
    void block(const Block&, unsigned, const char*) {}
#endif
    void scalar(const char*, const char*) {}
};

// Normalises s into the buffer at `field` (room for 3 bytes per input byte
// and 16 more); returns the end of the output.
template <class Letters>
inline char* normalize_into(std::string_view s, char* field, bool& seen_unusual, Letters& letters) {
    char* o = field;
    bool pending_space = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
#ifdef __SSE2__
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        if (!pending_space && o != field) {
            bool short_block = false;  // a block ended before a character it could not take
            if constexpr (Letters::BLOCKS_64) short_block = letters.blocks64(in, n, i, o);
            while (!short_block && i + 17 <= n) {
                const Block b = plain_block(in + i);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b.out);
                if (b.plain == 0xFFFF) {
                    letters.block(b, 0xFFFF, o);
                    o += 16;
                    i += 16;
                    continue;
                }
                // A plain lead byte always comes with its plain continuation,
                // so the plain prefix ends between characters.
                const auto k = static_cast<unsigned>(__builtin_ctz(~b.plain));
                letters.block(b, (1u << k) - 1, o);
                o += k;
                i += k;
                short_block = true;
            }
            // The last bytes (fewer than 17) go through one more block from a
            // copy padded with zeros, which are never plain: a text's end is
            // no reason to take the slow path. The copy starts with the byte
            // before, which a letter cut by the last block needs.
            if (!short_block && i < n) {
                alignas(16) unsigned char tail[48] = {};
                tail[0] = in[i - 1];
                std::memcpy(tail + 1, in + i, n - i);
                const Block b = plain_block(tail + 1);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b.out);
                const unsigned k = b.plain == 0xFFFF ? 16u : static_cast<unsigned>(__builtin_ctz(~b.plain));
                letters.block(b, k == 16 ? 0xFFFFu : (1u << k) - 1, o);
                o += k;
                i += k;
            }
            if (i >= n) break;
        }
        char* const from = o;
        normalize_one(s, i, o, field, pending_space, seen_unusual);
        letters.scalar(from, o);
    }
#else
    while (i < n) {
        char* const from = o;
        normalize_one(s, i, o, field, pending_space, seen_unusual);
        letters.scalar(from, o);
    }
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
    NoLetters none;
    char* const end = normalize_into(s, field, seen_unusual, none);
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

// Where the letters of a ScanText go while its text is normalised: each
// letter's symbol and byte offset.
struct LetterSink {
    static constexpr bool BLOCKS_64 = false;
    const char* base;  // offsets count from here
    std::uint8_t* symbols;
    std::uint32_t* offsets;
    std::size_t count;

    // The slow path wrote [from, to): one character, a blank before it at most.
    void scalar(const char* from, const char* to) {
        for (const char* q = from; q < to; ++q) {
            const auto b = static_cast<unsigned char>(*q);
            std::uint32_t sym = CompactLiteralSet::ascii_symbol(b);
            if (sym == 0 && q + 1 < to)
                sym = CompactLiteralSet::cyrillic_symbol(b, static_cast<unsigned char>(q[1]));
            symbols[count] = static_cast<std::uint8_t>(sym);
            offsets[count] = static_cast<std::uint32_t>(q - base);
            count += sym != 0;
        }
    }
};

#ifdef __SSE2__
// Plain SSE2: one step per letter.
struct NarrowSink : LetterSink {
    void block(const Block& b, unsigned take, const char* o) {
        alignas(16) std::uint8_t sym[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(sym), b.symbols);
        const auto at = static_cast<std::uint32_t>(o - base);
        for (unsigned m = b.letters & take; m != 0; m &= m - 1) {
            const auto j = static_cast<unsigned>(__builtin_ctz(m));
            symbols[count] = sym[j];
            offsets[count] = at + j;
            ++count;
        }
    }
};

// Each half block's letters packed with one byte shuffle, as letters_sse41
// does; writes up to 8 entries past the count.
struct WideSink : LetterSink {
    __attribute__((target("ssse3,sse4.1,popcnt"))) void block(const Block& b, unsigned take, const char* o) {
        const unsigned mask = b.letters & take;
        const auto at = _mm_set1_epi32(static_cast<int>(o - base));
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned m = (mask >> (8 * half)) & 0xFFu;
            __m128i idx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.index[m]));
            idx = _mm_add_epi8(idx, _mm_set1_epi8(static_cast<char>(8 * half)));  // 0x80 stays negative
            _mm_storel_epi64(reinterpret_cast<__m128i*>(symbols + count), _mm_shuffle_epi8(b.symbols, idx));
            const __m128i pos = _mm_and_si128(idx, _mm_set1_epi8(0x0F));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + count),
                             _mm_add_epi32(_mm_cvtepu8_epi32(pos), at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + count + 4),
                             _mm_add_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(pos, 4)), at));
            count += static_cast<std::size_t>(__builtin_popcount(m));
        }
    }
};

// 64-byte blocks, their letters packed by the processor's byte compression;
// writes up to 64 entries past the count.
struct Wide64Sink : WideSink {
    static constexpr bool BLOCKS_64 = true;
    // The 64-byte blocks from in[i] on, as far as they go; true when one
    // stopped before a character it could not take.
    ZK_AVX512 bool blocks64(const unsigned char* in, std::size_t n, std::size_t& i, char*& o) {
        while (i + 65 <= n) {
            const Block64 b = plain_block64(in + i);
            _mm512_storeu_si512(o, b.out);
            if (b.plain == ~0ull) {
                block64(b, ~0ull, o);
                o += 64;
                i += 64;
                continue;
            }
            const auto k = static_cast<unsigned>(__builtin_ctzll(~b.plain));
            block64(b, (1ull << k) - 1, o);
            o += k;
            i += k;
            return true;
        }
        return false;
    }

    ZK_AVX512 void block64(const Block64& b, std::uint64_t take, const char* o) {
        const std::uint64_t m = b.letters & take;
        _mm512_storeu_si512(symbols + count, _mm512_maskz_compress_epi8(m, b.symbols));
        const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,
                                             47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,
                                             31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i pos = _mm512_maskz_compress_epi8(m, iota);
        // The zero-masked forms throughout: the plain ones (and the cast to
        // 128 bits) start from an undefined register, which the compiler
        // takes for an uninitialised read.
        const __m512i at = _mm512_set1_epi32(static_cast<int>(o - base));
        std::uint32_t* out = offsets + count;
        auto quarter = [&](auto q) ZK_AVX512 {
            const __m128i bytes = _mm512_maskz_extracti32x4_epi32(0xF, pos, decltype(q)::value);
            _mm512_storeu_si512(out + 16 * decltype(q)::value,
                                _mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xFFFF, bytes), at));
        };
        quarter(std::integral_constant<int, 0>{});
        quarter(std::integral_constant<int, 1>{});
        quarter(std::integral_constant<int, 2>{});
        quarter(std::integral_constant<int, 3>{});
        count += static_cast<std::size_t>(__builtin_popcountll(m));
    }
};

// The whole pass compiled for the wider instructions; `flatten` puts the
// sink's code inline, which a function without that target may not do.
__attribute__((target("ssse3,sse4.1,popcnt"), flatten)) char* normalize_wide(std::string_view s, char* field,
                                                                             bool& seen_unusual,
                                                                             WideSink& sink) {
    return normalize_into(s, field, seen_unusual, sink);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi,ssse3,sse4.1"), flatten)) char*
normalize_wide64(std::string_view s, char* field, bool& seen_unusual, Wide64Sink& sink) {
    return normalize_into(s, field, seen_unusual, sink);
}

int best_level() {
    __builtin_cpu_init();
    if (LETTERS != &letters_sse41) return 0;
#ifdef _WIN32
    // GCC for Windows keeps the stack 16-byte aligned and may spill wide
    // registers with aligned moves, so the 64-byte path stays off there.
    return 1;
#else
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi2")
               ? 2
               : 1;
#endif
}
const int BEST_LEVEL = best_level();
#else
using NarrowSink = LetterSink;
#endif

char* normalize_narrow(std::string_view s, char* field, bool& seen_unusual, NarrowSink& sink) {
    return normalize_into(s, field, seen_unusual, sink);
}

}  // namespace

int ScanText::max_level() {
#ifdef __SSE2__
    return BEST_LEVEL;
#else
    return 0;
#endif
}

ScanText::ScanText() = default;

void ScanText::clear() {
    size_ = 0;
    letters_ = 0;
    unusual_ = false;
}

void ScanText::append(std::string_view s, int level) {
    // As in fast_normalize_append: at most three output bytes per input byte,
    // and a block writes 64 bytes whatever it keeps. The text goes one byte
    // past the end, where the separating blank would be (right at the start
    // for the first).
    const std::size_t at = size_ == 0 ? 0 : size_ + 1;
    const std::size_t room = at + 3 * s.size() + 80;
    if (text_.size() < room) text_.resize(std::max(room, 2 * text_.size()));
    const std::size_t letter_room = letters_ + 3 * s.size() + 80;
    if (symbols_.size() < letter_room) {
        symbols_.resize(std::max(letter_room, 2 * symbols_.size()));
        offsets_.resize(symbols_.size());
    }
    char* const field = text_.data() + at;
    bool seen_unusual = false;
    char* end = nullptr;
    std::size_t count = 0;
    auto prepare = [&](LetterSink& sink) {
        sink.base = text_.data();
        sink.symbols = symbols_.data();
        sink.offsets = offsets_.data();
        sink.count = letters_;
    };
    level = std::min(level, max_level());
#ifdef __SSE2__
    if (level >= 2) {
        Wide64Sink sink{};
        prepare(sink);
        end = normalize_wide64(s, field, seen_unusual, sink);
        count = sink.count;
    } else if (level == 1) {
        WideSink sink{};
        prepare(sink);
        end = normalize_wide(s, field, seen_unusual, sink);
        count = sink.count;
    } else
#endif
    {
        NarrowSink sink{};
        prepare(sink);
        end = normalize_narrow(s, field, seen_unusual, sink);
        count = sink.count;
    }
    unusual_ = unusual_ || seen_unusual;
    const auto len = static_cast<std::size_t>(end - field);
    if (len == 0) return;  // nothing written, no letters either
    if (at != 0) text_[size_] = ' ';
    size_ = at + len;
    letters_ = count;
}

void ScanText::shrink_to(std::size_t bytes) {
    if (text_.size() > bytes) std::vector<char>().swap(text_);
    if (symbols_.size() > bytes) {
        std::vector<std::uint8_t>().swap(symbols_);
        std::vector<std::uint32_t>().swap(offsets_);
    }
    clear();
}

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

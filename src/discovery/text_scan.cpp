/*
 * Turns text into a lower-cased, single-spaced form and a compact form of letters and digits, and
 * searches text by PCRE2 patterns or by sets of literals. Both literal sets build a trie over
 * small symbol numbers, byte classes in one and letters in the other, and hand it to
 * build_automaton for the tables a scan walks. Literal ids are positions in the constructor's
 * vector, even for literals that never enter the trie. Compaction expects normalised input, as it
 * drops capitals instead of lowering them.
 */
#include "discovery/text_scan.h"

#include "base/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace discovery {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The same decoding rules as base/text.cpp: an ill-formed sequence yields
// U+FFFD and consumes exactly one byte, so both normalisers agree byte for byte.
char32_t decode_slow(std::string_view s, std::size_t& i) {
    // Needs i < s.size(). A sequence cut short resumes at its next byte: E2 82 at the end of s
    // gives one U+FFFD for E2 and another for the stray 82.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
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
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // below the two-byte minimum 0x80, so it is ill-formed, not NUL.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool ascii_space(unsigned char b) {
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}

// Cyrillic is answered without a library call. Ё (0x401) becomes ё (0x451) here; folding that to е
// is left to the caller.
char32_t lower_cp(char32_t cp) {
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    if (cp >= 0x430 && cp <= 0x45F) return cp;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    // Shared by all patterns on a thread, so threads do not disturb each other, but each match
    // overwrites the last one's result.
    thread_local Holder holder;
    return holder.md;
}

}  // namespace

namespace {

// Lower case (with "ё" as "е") of U+0400…U+045F, UTF-8 encoded as
// lead << 8 | continuation. Index: (lead & 1) << 6 | (continuation & 0x3F).
struct CyrillicTable {
    // Lead D0 fills slots 0 to 63 and D1 80…9F slots 64 to 95; the rest stay zero, so a reader
    // must check the continuation first. Ё is D0 81, slot 1, which holds D0B5, the letter е.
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

// Turns a trie (next: state x class -> child, NONE where absent; outputs per
// state) into the dense Aho-Corasick tables both literal sets scan with.
void build_automaton(const std::vector<std::uint32_t>& next, const std::vector<std::vector<std::uint32_t>>& outputs,
                     std::size_t cc, std::vector<std::uint32_t>& delta, std::vector<std::uint32_t>& out_link,
                     std::vector<std::uint32_t>& entry, std::vector<std::uint32_t>& out_begin,
                     std::vector<std::uint32_t>& out_ids) {
    constexpr std::uint32_t NONE = 0xFFFFFFFF;
    constexpr std::uint32_t OUTPUT_FLAG = 0x80000000u;
    const std::size_t states = outputs.size();
    // Row offsets share 32 bits with OUTPUT_FLAG, so they must stay below it.
    if (states * cc >= OUTPUT_FLAG) throw std::length_error("literal set too large");
    std::vector<std::uint32_t> transitions(states * cc, 0);  // plain state numbers
    // State 0 doubles as "none" in out_link and entry. That works because both constructors keep
    // empty literals out of the trie, so the root has no outputs.
    out_link.assign(states, 0);
    std::vector<std::uint32_t> fail(states, 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t c = 0; c < cc; ++c) {
        const std::uint32_t t = next[c];
        if (t != NONE) {
            transitions[c] = t;
            queue.push_back(t);
        }
    }
    // Breadth-first order is needed: fail[s] is shallower than s, so its transitions and out_link
    // are finished before s reads them.
    while (!queue.empty()) {
        const std::uint32_t s = queue.front();
        queue.pop_front();
        // Links to the nearest proper suffix that ends a literal. With "he" and "she" added in
        // that order, she is state 5 and both fails and links to he, state 2, so he is found too.
        out_link[s] = outputs[fail[s]].empty() ? out_link[fail[s]] : fail[s];
        for (std::size_t c = 0; c < cc; ++c) {
            const std::uint32_t t = next[s * cc + c];
            if (t != NONE) {
                fail[t] = transitions[fail[s] * cc + c];
                transitions[s * cc + c] = t;
                queue.push_back(t);
            } else {
                // Borrowing the suffix's edge fills the gap, so a scan needs one lookup per symbol
                // and no walk along fail links.
                transitions[s * cc + c] = transitions[fail[s] * cc + c];
            }
        }
    }
    // The ids of state s lie in out_ids from out_begin[s] up to out_begin[s + 1], which requires
    // out_ids to be empty on entry.
    out_begin.assign(states + 1, 0);
    for (std::size_t s = 0; s < states; ++s) {
        out_begin[s + 1] = out_begin[s] + static_cast<std::uint32_t>(outputs[s].size());
        for (auto id : outputs[s]) out_ids.push_back(id);
    }
    // The first state with outputs on the suffix chain, starting at s itself, or 0. With "b" and
    // "abc", state ab has no output of its own, but its entry is the state of b.
    entry.assign(states, 0);
    for (std::size_t s = 0; s < states; ++s)
        entry[s] = outputs[s].empty() ? out_link[s] : static_cast<std::uint32_t>(s);
    // Targets are stored multiplied by cc, so a scan just adds the symbol to index the next row.
    // With cc = 4, a step to state 3 is stored as 12, or as 0x8000000C when that state has
    // something to report.
    delta.resize(states * cc);
    for (std::size_t k = 0; k < transitions.size(); ++k) {
        const std::uint32_t t = transitions[k];
        delta[k] = static_cast<std::uint32_t>(t * cc) | (entry[t] != 0 ? OUTPUT_FLAG : 0);
    }
}

}  // namespace

// Blanks are held back in pending_space and written only before a later character, so outer ones
// vanish and runs shrink to one: "  A  B " gives "a b". `unusual` may be null; otherwise the
// caller must initialise it, since it is set but not cleared and can gather several calls.
std::string fast_normalize(std::string_view s, bool* unusual) {
    // An input byte gives at most three output bytes (an ill-formed byte
    // becomes U+FFFD; "İ" becomes "i̇"; a few lower cases grow from two bytes to
    // three). Writing through a pointer into a buffer of that size keeps the
    // loop free of capacity checks.
    std::string out(s.size() * 3, '\0');
    char* const base = out.data();
    char* o = base;
    bool pending_space = false;
    bool seen_unusual = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            ++i;
            if (ascii_space(b)) {
                pending_space = o != base;
                continue;
            }
            if (pending_space) *o++ = ' ';
            pending_space = false;
            *o++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            continue;
        }
        if ((b & 0xFE) == 0xD0 && i + 1 < n) {
            // U+0400…U+045F through one table, so that the alternation of
            // D0 and D1 lead bytes in Cyrillic text costs no branches.
            const unsigned char c = in[i + 1];
            // Under lead D1 the table ends at 9F (U+045F); higher continuations, and a lead
            // without a continuation, go to the general decoder.
            if ((c & 0xC0) == 0x80 && (b == 0xD0 || c < 0xA0)) {
                if (pending_space) *o++ = ' ';
                pending_space = false;
                const std::uint16_t v = CYRILLIC.out[((b & 1u) << 6) | (c & 0x3Fu)];
                *o++ = static_cast<char>(v >> 8);
                *o++ = static_cast<char>(v & 0xFF);
                i += 2;
                continue;
            }
        }
        char32_t cp = decode_slow(s, i);
        if (base::is_space(cp)) {
            pending_space = o != base;
            continue;
        }
        if (pending_space) *o++ = ' ';
        pending_space = false;
        if (cp == 0x130) {
            // The one full lower-case mapping that is not a single code point.
            *o++ = 'i';
            *o++ = '\xCC';
            *o++ = '\x87';
            continue;
        }
        // Tested before lowering, which would turn U+212A into a plain k and hide it.
        seen_unusual = seen_unusual || is_unusual(cp);
        cp = lower_cp(cp);
        if (cp == 0x451) cp = 0x435;
        char buf[4];
        std::size_t len = 0;
        if (cp < 0x80) {
            buf[0] = static_cast<char>(cp);
            len = 1;
        } else if (cp < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (cp >> 6));
            buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            buf[0] = static_cast<char>(0xF0 | (cp >> 18));
            buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        for (std::size_t k = 0; k < len; ++k) *o++ = buf[k];
    }
    out.resize(static_cast<std::size_t>(o - base));
    if (unusual) *unusual = *unusual || seen_unusual;
    return out;
}

// Keeps a–z, 0–9 and а–я, so "a-1 б!" gives "a1б". Other characters are passed byte by byte, which
// works because continuation bytes fit none of the tests. ё is dropped as well; normalising has
// already made it е.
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

// Caseless Unicode matching equates these characters with s, k or Cyrillic letters, but their
// bytes differ, so a bytewise literal search would not find them.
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

Regex::Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
    if (code_ == nullptr) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof buffer);
        throw std::invalid_argument("bad pattern '" + std::string(pattern) +
                                    "': " + reinterpret_cast<const char*>(buffer));
    }
    // Without JIT (some platforms lack it) the interpreter gives the same answers.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

Regex::Regex(Regex&& other) noexcept : code_(other.code_) {
    // The moved-from object's destructor then frees null, which PCRE2 ignores.
    other.code_ = nullptr;
}

bool Regex::search(std::string_view text) const {
    // Must outlive the branch, as text may point into it during the match.
    std::string repaired;
    if (!base::is_valid_utf8(text)) {
        repaired = base::valid_utf8(text);
        text = repaired;
    }
    return search_valid(text);
}

// The text must be valid UTF-8: PCRE2's own check is off, and its behaviour on ill-formed input is
// then undefined.
bool Regex::search_valid(std::string_view text) const {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_NO_UTF_CHECK, thread_match_data(), nullptr);
    // 0 means "matched, ovector too small", which is all we ask. A resource
    // error on a pathological text counts as no match rather than a failure.
    return rc >= 0;
}

std::optional<std::size_t> Regex::search_window(std::string_view text, std::size_t from,
                                                std::size_t to) const {
    pcre2_match_data* md = thread_match_data();
    // The subject ends at `to`, so no match runs past it, yet lookbehinds can see text before
    // `from`. The value returned is the match's end, counted from the start of text.
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), to, from, PCRE2_NO_UTF_CHECK,
                               md, nullptr);
    if (rc < 0) return std::nullopt;
    return static_cast<std::size_t>(pcre2_get_ovector_pointer(md)[1]);
}

LiteralSet::LiteralSet(const std::vector<std::string>& literals) : literal_count_(literals.size()) {
    // Byte classes: every byte used by some literal gets its own class; all
    // others share class 0, which keeps the table small.
    for (const auto& lit : literals) {
        lengths_.push_back(lit.size());
        max_length_ = std::max(max_length_, lit.size());
        for (char ch : lit) {
            // Class 0 also marks a byte not yet numbered, so a repeated byte keeps its first
            // class: "aba" uses two.
            auto& cls = byte_class_[static_cast<unsigned char>(ch)];
            if (cls == 0 && class_count_ < 256) cls = static_cast<std::uint8_t>(class_count_++);
        }
    }
    const std::size_t cc = class_count_;
    constexpr std::uint32_t NONE = 0xFFFFFFFF;
    std::vector<std::uint32_t> next(cc, NONE);
    std::vector<std::vector<std::uint32_t>> outputs(1);
    for (std::size_t id = 0; id < literals.size(); ++id) {
        const auto& lit = literals[id];
        if (lit.empty()) {
            // An empty literal occurs in any text, so scan reports it without the automaton.
            always_.push_back(id);
            continue;
        }
        std::uint32_t s = 0;
        for (char ch : lit) {
            const std::size_t c = byte_class_[static_cast<unsigned char>(ch)];
            if (next[s * cc + c] == NONE) {
                // The size of outputs is the next state's number. With "ab" and "ac", a is state
                // 1, ab 2 and ac 3, and each new state adds a row of cc cells to next.
                next[s * cc + c] = static_cast<std::uint32_t>(outputs.size());
                outputs.emplace_back();
                next.resize(outputs.size() * cc, NONE);
            }
            s = next[s * cc + c];
        }
        // Equal literals end in the same state, and each keeps its own id there.
        outputs[s].push_back(static_cast<std::uint32_t>(id));
    }
    build_automaton(next, outputs, cc, delta_, out_link_, entry_, out_begin_, out_ids_);
}

void LiteralSet::scan(std::string_view text, std::vector<char>& hit) const {
    // Marks are added, not cleared, so hits from several texts pile up unless the caller resets
    // the vector.
    if (hit.size() < literal_count_) hit.resize(literal_count_, 0);
    for (auto id : always_) hit[id] = 1;
    for_each_hit(text, [&](std::uint32_t id, std::size_t) { hit[id] = 1; });
}

// Symbols run 1–26 for a–z, 27–36 for digits and 37–68 for а–я, with 0 for anything else: 'c' is
// 3, '0' is 27 and я (D1 8F) is 68.
std::uint32_t CompactLiteralSet::ascii_symbol(unsigned char b) {
    if (b >= 'a' && b <= 'z') return 1u + (b - 'a');
    if (b >= '0' && b <= '9') return 27u + (b - '0');
    return 0;
}

std::uint32_t CompactLiteralSet::cyrillic_symbol(unsigned char lead, unsigned char cont) {
    if (lead == 0xD0 && cont >= 0xB0 && cont <= 0xBF) return 37u + (cont - 0xB0u);  // а–п
    if (lead == 0xD1 && cont >= 0x80 && cont <= 0x8F) return 53u + (cont - 0x80u);  // р–я
    return 0;
}

CompactLiteralSet::CompactLiteralSet(const std::vector<std::string>& literals)
    : literal_count_(literals.size()) {
    for (unsigned b = 0; b < 128; ++b)
        ascii_[b] = static_cast<std::uint8_t>(ascii_symbol(static_cast<unsigned char>(b)));
    // Indexed like CyrillicTable: k = 0x30 is D0 B0, the letter а, symbol 37; k = 0x40 is D1 80,
    // the letter р, symbol 53.
    for (unsigned k = 0; k < 128; ++k) {
        const auto lead = static_cast<unsigned char>((k >> 6) ? 0xD1 : 0xD0);
        const auto cont = static_cast<unsigned char>(0x80 | (k & 0x3F));
        cyrillic_[k] = static_cast<std::uint8_t>(cyrillic_symbol(lead, cont));
    }
    constexpr std::uint32_t NONE = 0xFFFFFFFF;
    constexpr std::size_t cc = SYMBOLS;
    std::vector<std::uint32_t> next(cc, NONE);
    std::vector<std::vector<std::uint32_t>> outputs(1);
    for (std::size_t id = 0; id < literals.size(); ++id) {
        const std::string& lit = literals[id];
        std::vector<std::uint32_t> syms;
        // A literal that is empty or holds a character without a symbol gets no state and is not
        // reported by the automaton.
        bool ok = !lit.empty();
        for (std::size_t i = 0; ok && i < lit.size();) {
            const auto b = static_cast<unsigned char>(lit[i]);
            std::uint32_t sym = 0;
            if (b < 0x80) {
                sym = ascii_symbol(b);
                i += 1;
            } else if (i + 1 < lit.size()) {
                sym = cyrillic_symbol(b, static_cast<unsigned char>(lit[i + 1]));
                i += 2;
            }
            // Also ends the loop for a lone last byte of 0x80 or above, where i has not moved.
            if (sym == 0) ok = false;
            syms.push_back(sym);
        }
        // Counted in symbols, not bytes: "аб1" is 3, though it takes 5 bytes. Pushed before the
        // test so that rejected literals keep their place by id.
        lengths_.push_back(syms.size());
        if (!ok) continue;
        max_length_ = std::max(max_length_, syms.size());
        std::uint32_t s = 0;
        for (std::uint32_t c : syms) {
            if (next[s * cc + c] == NONE) {
                next[s * cc + c] = static_cast<std::uint32_t>(outputs.size());
                outputs.emplace_back();
                next.resize(outputs.size() * cc, NONE);
            }
            s = next[s * cc + c];
        }
        outputs[s].push_back(static_cast<std::uint32_t>(id));
    }
    build_automaton(next, outputs, cc, delta_, out_link_, entry_, out_begin_, out_ids_);
}

}  // namespace discovery

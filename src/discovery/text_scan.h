// Low-level text machinery of source discovery: the normal and compact forms
// every match works on (ScanText builds both in one pass), a compiled regular
// expression, and a multi-literal scanner that finds many fixed strings in one
// pass over a text. Each tool has its own source: text_scan_forms.cpp,
// text_scan_regex.cpp, text_scan_literals.cpp.
//
// Classification runs over a whole pool of candidates with several kilobytes of
// text each, so these are written for speed; their results are exactly those of
// the plain definitions (base::normalize_text, one search per pattern), which
// the tests check against.
#pragma once

#include "base/thread_scratch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace discovery {

// Lower case, "ё" as "е", runs of white space as one blank, trimmed; ill-formed
// UTF-8 becomes U+FFFD. Same result as base::normalize_text, many times faster.
// `unusual`, when given, is set when the result holds a code point that the
// literal pre-filters cannot see through (see has_caseless_variants; also
// U+180E, which "\s" matches but normalising does not collapse).
std::string fast_normalize(std::string_view s, bool* unusual = nullptr);

// Appends the normal form of `s` to `out`, after one blank when both are
// non-empty: the normal form of a line-feed join, built part by part.
void fast_normalize_append(std::string_view s, std::string& out, bool* unusual = nullptr);

// The compact letters (a–z, 0–9, а–я) of a normalised text, one symbol each
// in CompactLiteralSet's numbering, with the byte offset of each in the text.
struct CompactLetters {
    std::vector<std::uint8_t> symbol;
    std::vector<std::uint32_t> offset;
    std::size_t count = 0;
};
// Refills `out` (keeping its buffers) from an already normalised text.
// `wide` lets it use the byte shuffles of SSSE3/SSE4.1 when the processor has
// them (false: plain SSE2, which every x86-64 processor has).
void compact_letters(std::string_view normalized, CompactLetters& out, bool wide = true);

// The normal form of texts joined by line feeds together with its compact
// letters, built in one pass over each text: what classification scans. The
// buffers are kept from one use to the next.
class ScanText {
  public:
    ScanText();
    void clear();
    // Appends the normal form of `s`, after one blank when both are non-empty
    // (as fast_normalize_append does). `level` caps the instructions used:
    // 0 plain SSE2, 1 SSSE3 and SSE4.1, 2 AVX-512 (BW, VBMI2), never beyond
    // what the processor has (max_level).
    void append(std::string_view s, int level = 2);
    static int max_level();
    std::string_view text() const { return {text_.data(), size_}; }
    // The letters in CompactLiteralSet's numbering, and the byte offset of
    // each in text().
    const std::uint8_t* symbols() const { return symbols_.data(); }
    std::size_t letters() const { return letters_; }
    std::size_t offset_of(std::size_t k) const { return offsets_[k]; }
    // See fast_normalize.
    bool unusual() const { return unusual_; }
    // Frees the buffers when they have grown past `bytes`.
    void shrink_to(std::size_t bytes);

  private:
    std::vector<char> text_;
    std::size_t size_ = 0;
    std::vector<std::uint8_t> symbols_;
    std::vector<std::uint32_t> offsets_;
    std::size_t letters_ = 0;
    bool unusual_ = false;
};

// Keeps only a–z, а–я and 0–9 of an already normalised text.
std::string compact_normalized(std::string_view normalized);

// Caseless matching pairs a few rare code points (the long s, the Kelvin sign,
// the old Cyrillic letter forms U+1C80…U+1C88) with plain Latin and Cyrillic
// letters although lower-casing leaves them alone. A normalised text holding
// one of them must be searched pattern by pattern, without the literal filter.
bool has_caseless_variants(std::string_view normalized);

// One pattern, compiled once with UTF, UCP and CASELESS (JIT where available).
// Thread-safe: matching uses per-thread match data.
class Regex {
  public:
    // With `anchored`, a match must start where the search starts (which the
    // JIT supports only when compiled in, not as a match option).
    explicit Regex(std::string_view pattern, bool anchored = false);  // throws std::invalid_argument
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&&) = delete;

    // True when the pattern matches anywhere in `text`. Ill-formed UTF-8 is
    // repaired first, so this never fails on peer data.
    bool search(std::string_view text) const;
    // The same for text known to be well-formed (every normalised text is),
    // without the validity pass over it.
    bool search_valid(std::string_view text) const;
    // Searches only text[from, to) of a well-formed text (both on character
    // boundaries); assertions still see the characters before `from`. Returns
    // the end offset of the first match found.
    std::optional<std::size_t> search_window(std::string_view text, std::size_t from, std::size_t to) const;

  private:
    pcre2_real_code_8* code_ = nullptr;
};

// Finds which of a fixed set of byte strings occur in a text (Aho-Corasick over
// bytes, dense transition table). Immutable after construction; thread-safe.
class LiteralSet {
  public:
    explicit LiteralSet(const std::vector<std::string>& literals);

    std::size_t size() const { return literal_count_; }
    std::size_t literal_length(std::size_t id) const { return lengths_[id]; }
    // Ids of the empty literals, which occur in every text.
    const std::vector<std::size_t>& empty_literals() const { return always_; }

    // hit[i] becomes 1 for every literal i found in text; other entries are left
    // as they are, so several texts can be scanned into one vector. `hit` is
    // resized to size() when smaller.
    void scan(std::string_view text, std::vector<char>& hit) const;

    // Calls on_hit(id, end) for every occurrence of a non-empty literal, `end`
    // being the byte offset just past it.
    template <class F>
    void for_each_hit(std::string_view text, F&& on_hit) const;

    // Scans the compact form of a normalised text (only a–z, а–я, 0–9 kept)
    // without building it, and calls on_hit(id, start, end) with the byte span
    // of each occurrence in `normalized`.
    template <class F>
    void for_each_compact_hit(std::string_view normalized, F&& on_hit) const;

  private:
    static constexpr std::uint32_t OUTPUT_FLAG = 0x80000000u;

    template <class F>
    void report(std::uint32_t state_base, F&& on_hit) const {
        for (std::uint32_t t = entry_[state_base / class_count_]; t != 0; t = out_link_[t])
            for (std::uint32_t k = out_begin_[t]; k < out_begin_[t + 1]; ++k) on_hit(out_ids_[k]);
    }

    std::size_t literal_count_ = 0;
    std::vector<std::size_t> lengths_;
    std::vector<std::size_t> always_;  // empty literals: found in every text
    std::size_t max_length_ = 0;
    std::uint8_t byte_class_[256] = {};
    std::size_t class_count_ = 1;
    // Transitions, indexed by (state * class_count_ + class); each value is the
    // next state already multiplied by class_count_, with OUTPUT_FLAG set when
    // some literal ends there.
    std::vector<std::uint32_t> delta_;
    std::vector<std::uint32_t> out_link_;   // nearest state on the failure chain with outputs, 0 = none
    std::vector<std::uint32_t> entry_;      // first state of the output chain seen from a state
    std::vector<std::uint32_t> out_begin_;  // outputs of state s: out_ids_[out_begin_[s] .. out_begin_[s+1])
    std::vector<std::uint32_t> out_ids_;
};

template <class F>
void LiteralSet::for_each_hit(std::string_view text, F&& on_hit) const {
    if (out_ids_.empty()) return;
    const std::uint32_t* delta = delta_.data();
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t v = delta[s + byte_class_[static_cast<unsigned char>(text[i])]];
        s = v & ~OUTPUT_FLAG;
        if (v & OUTPUT_FLAG) report(s, [&](std::uint32_t id) { on_hit(id, i + 1); });
    }
}

template <class F>
void LiteralSet::for_each_compact_hit(std::string_view t, F&& on_hit) const {
    if (out_ids_.empty()) return;
    std::size_t ring_size = 1;
    while (ring_size <= max_length_) ring_size <<= 1;
    std::vector<std::size_t> ring(ring_size);
    const std::size_t mask = ring_size - 1;
    std::size_t fed = 0;
    const std::uint32_t* delta = delta_.data();
    std::uint32_t s = 0;
    auto feed = [&](std::size_t pos) {
        ring[fed & mask] = pos;
        ++fed;
        const std::uint32_t v = delta[s + byte_class_[static_cast<unsigned char>(t[pos])]];
        s = v & ~OUTPUT_FLAG;
        if (v & OUTPUT_FLAG)
            report(s, [&](std::uint32_t id) { on_hit(id, ring[(fed - lengths_[id]) & mask], pos + 1); });
    };
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) feed(i);
            ++i;
            continue;
        }
        if (i + 1 < n) {
            const auto c = static_cast<unsigned char>(t[i + 1]);
            if ((b == 0xD0 && c >= 0xB0 && c <= 0xBF) || (b == 0xD1 && c >= 0x80 && c <= 0x8F)) {
                feed(i);
                feed(i + 1);
                i += 2;
                continue;
            }
        }
        ++i;
        while (i < n && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    }
}

// The same search as LiteralSet::for_each_compact_hit, over letters rather
// than bytes: Cyrillic letters are two bytes each, and the automaton's
// transitions form a chain of dependent loads, so half the steps is nearly
// half the time. Literals must be compact (a–z, а–я, 0–9 only); one with any
// other character never matches.
class CompactLiteralSet {
  public:
    explicit CompactLiteralSet(const std::vector<std::string>& literals);
    std::size_t size() const { return literal_count_; }

    // on_hit(id, start, end): byte span of each occurrence in `normalized`.
    template <class F>
    void for_each_hit(std::string_view normalized, F&& on_hit) const;
    // The same over the letters of a normalised text (compact_letters), in no
    // particular order: long texts are cut into four stretches whose scans
    // interleave, since each scan is one chain of dependent loads.
    template <class F>
    void for_each_hit(const CompactLetters& letters, F&& on_hit) const;

    static constexpr std::uint32_t SYMBOLS = 69;  // 0 unused, a–z, 0–9, а–я
    static constexpr std::uint32_t FIRST_CYRILLIC = 37;

    // on_hit(id, first, last): the letter indexes of each occurrence in the
    // letters of a normalised text, in no particular order.
    template <class F>
    void for_each_letter_hit(const std::uint8_t* symbols, std::size_t count, F&& on_hit) const;

    // A letter where some literal ends: the automaton's (premultiplied) state
    // after it and its index.
    struct Ending {
        std::uint32_t state;
        std::uint32_t letter;
    };
    // Fills `out` (resizing it as needed) with every ending, in no particular
    // order; returns their number.
    std::size_t collect_endings(const CompactLetters& letters, std::vector<Ending>& out) const;
    std::size_t collect_endings(const std::uint8_t* symbols, std::size_t count,
                                std::vector<Ending>& out) const;
    static std::uint32_t ascii_symbol(unsigned char b);
    static std::uint32_t cyrillic_symbol(unsigned char lead, unsigned char cont);

  private:
    static constexpr std::uint32_t OUTPUT_FLAG = 0x80000000u;
    std::size_t literal_count_ = 0;
    std::vector<std::size_t> lengths_;  // in letters
    std::size_t max_length_ = 0;
    std::vector<std::uint32_t> delta_;  // premultiplied next state | OUTPUT_FLAG
    std::vector<std::uint32_t> out_link_;
    std::vector<std::uint32_t> entry_;
    std::vector<std::uint32_t> out_begin_;
    std::vector<std::uint32_t> out_ids_;
};

template <class F>
void CompactLiteralSet::for_each_hit(std::string_view t, F&& on_hit) const {
    CompactLetters letters;
    compact_letters(t, letters);
    for_each_hit(letters, on_hit);
}

template <class F>
void CompactLiteralSet::for_each_letter_hit(const std::uint8_t* symbols, std::size_t count,
                                            F&& on_hit) const {
    if (out_ids_.empty() || count == 0) return;
    auto& endings = base::thread_scratch<std::vector<Ending>>([] {});
    const std::size_t found = collect_endings(symbols, count, endings);
    for (std::size_t h = 0; h < found; ++h) {
        const auto [s, i] = endings[h];
        for (std::uint32_t st = entry_[s / SYMBOLS]; st != 0; st = out_link_[st])
            for (std::uint32_t k = out_begin_[st]; k < out_begin_[st + 1]; ++k) {
                const std::uint32_t id = out_ids_[k];
                on_hit(id, static_cast<std::size_t>(i + 1 - lengths_[id]), static_cast<std::size_t>(i));
            }
    }
    if (endings.size() > (1u << 20)) std::vector<Ending>().swap(endings);
}

template <class F>
void CompactLiteralSet::for_each_hit(const CompactLetters& letters, F&& on_hit) const {
    const std::uint8_t* sym = letters.symbol.data();
    const std::uint32_t* off = letters.offset.data();
    for_each_letter_hit(sym, letters.count, [&](std::uint32_t id, std::size_t first, std::size_t last) {
        // The start is the offset of the literal's first letter, the end is
        // past the last (two bytes when Cyrillic).
        on_hit(id, static_cast<std::size_t>(off[first]), off[last] + (sym[last] >= FIRST_CYRILLIC ? 2 : 1));
    });
}

}  // namespace discovery

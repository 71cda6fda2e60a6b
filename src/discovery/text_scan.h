// Low-level text machinery of source discovery: the normal and compact forms
// every match works on, a compiled regular expression, and a multi-literal
// scanner that finds many fixed strings in one pass over a text.
//
// Classification runs over a whole pool of candidates with several kilobytes of
// text each, so these are written for speed; their results are exactly those of
// the plain definitions (base::normalize_text, one search per pattern), which
// the tests check against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace discovery {

// Lower case, "ё" as "е", runs of white space as one blank, trimmed; ill-formed
// UTF-8 becomes U+FFFD. Same result as base::normalize_text, many times faster.
std::string fast_normalize(std::string_view s);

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
    explicit Regex(std::string_view pattern);  // throws std::invalid_argument
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&&) = delete;

    // True when the pattern matches anywhere in `text`. Ill-formed UTF-8 is
    // repaired first, so this never fails on peer data.
    bool search(std::string_view text) const;

  private:
    pcre2_real_code_8* code_ = nullptr;
};

// Finds which of a fixed set of byte strings occur in a text (Aho-Corasick over
// bytes, dense transition table). Immutable after construction; thread-safe.
class LiteralSet {
  public:
    explicit LiteralSet(const std::vector<std::string>& literals);

    std::size_t size() const { return literal_count_; }
    // hit[i] becomes 1 for every literal i found in text; other entries are left
    // as they are, so several texts can be scanned into one vector. `hit` is
    // resized to size() when smaller.
    void scan(std::string_view text, std::vector<char>& hit) const;

  private:
    std::size_t literal_count_ = 0;
    std::vector<std::size_t> always_;  // empty literals: found in every text
    std::uint8_t byte_class_[256] = {};
    std::size_t class_count_ = 1;
    std::vector<std::uint32_t> delta_;      // state * class_count_ + class
    std::vector<std::uint32_t> out_link_;   // nearest state on the failure chain with outputs, 0 = none
    std::vector<std::uint32_t> entry_;      // first state of the output chain seen from a state
    std::vector<std::uint32_t> out_begin_;  // outputs of state s: out_ids_[out_begin_[s] .. out_begin_[s+1])
    std::vector<std::uint32_t> out_ids_;
};

}  // namespace discovery

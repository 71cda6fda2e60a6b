#include "discovery/text_scan.h"

#include <algorithm>
#include <deque>

// The multi-literal scanners: byte and compact-letter Aho-Corasick automata.

namespace discovery {
namespace {

// Adds literal `id`, given as its sequence of classes, to a trie (next: state
// x class -> child, NONE where absent; outputs per state).
void trie_insert(std::vector<std::uint32_t>& next, std::vector<std::vector<std::uint32_t>>& outputs,
                 std::size_t cc, const std::vector<std::uint32_t>& classes, std::uint32_t id) {
    constexpr std::uint32_t NONE = 0xFFFFFFFF;
    std::uint32_t s = 0;
    for (std::uint32_t c : classes) {
        if (next[s * cc + c] == NONE) {
            next[s * cc + c] = static_cast<std::uint32_t>(outputs.size());
            outputs.emplace_back();
            next.resize(outputs.size() * cc, NONE);
        }
        s = next[s * cc + c];
    }
    outputs[s].push_back(id);
}

// Turns a trie (next: state x class -> child, NONE where absent; outputs per
// state) into the dense Aho-Corasick tables both literal sets scan with.
void build_automaton(const std::vector<std::uint32_t>& next,
                     const std::vector<std::vector<std::uint32_t>>& outputs, std::size_t cc,
                     std::vector<std::uint32_t>& delta, std::vector<std::uint32_t>& out_link,
                     std::vector<std::uint32_t>& entry, std::vector<std::uint32_t>& out_begin,
                     std::vector<std::uint32_t>& out_ids) {
    constexpr std::uint32_t NONE = 0xFFFFFFFF;
    constexpr std::uint32_t OUTPUT_FLAG = 0x80000000u;
    const std::size_t states = outputs.size();
    if (states * cc >= OUTPUT_FLAG) throw std::length_error("literal set too large");
    std::vector<std::uint32_t> transitions(states * cc, 0);  // plain state numbers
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
    while (!queue.empty()) {
        const std::uint32_t s = queue.front();
        queue.pop_front();
        out_link[s] = outputs[fail[s]].empty() ? out_link[fail[s]] : fail[s];
        for (std::size_t c = 0; c < cc; ++c) {
            const std::uint32_t t = next[s * cc + c];
            if (t != NONE) {
                fail[t] = transitions[fail[s] * cc + c];
                transitions[s * cc + c] = t;
                queue.push_back(t);
            } else {
                transitions[s * cc + c] = transitions[fail[s] * cc + c];
            }
        }
    }
    out_begin.assign(states + 1, 0);
    for (std::size_t s = 0; s < states; ++s) {
        out_begin[s + 1] = out_begin[s] + static_cast<std::uint32_t>(outputs[s].size());
        for (auto id : outputs[s]) out_ids.push_back(id);
    }
    entry.assign(states, 0);
    for (std::size_t s = 0; s < states; ++s)
        entry[s] = outputs[s].empty() ? out_link[s] : static_cast<std::uint32_t>(s);
    delta.resize(states * cc);
    for (std::size_t k = 0; k < transitions.size(); ++k) {
        const std::uint32_t t = transitions[k];
        delta[k] = static_cast<std::uint32_t>(t * cc) | (entry[t] != 0 ? OUTPUT_FLAG : 0);
    }
}

}  // namespace

LiteralSet::LiteralSet(const std::vector<std::string>& literals) : literal_count_(literals.size()) {
    // Byte classes: every byte used by some literal gets its own class; all
    // others share class 0, which keeps the table small.
    for (const auto& lit : literals) {
        lengths_.push_back(lit.size());
        max_length_ = std::max(max_length_, lit.size());
        for (char ch : lit) {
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
            always_.push_back(id);
            continue;
        }
        std::vector<std::uint32_t> classes;
        for (char ch : lit) classes.push_back(byte_class_[static_cast<unsigned char>(ch)]);
        trie_insert(next, outputs, cc, classes, static_cast<std::uint32_t>(id));
    }
    build_automaton(next, outputs, cc, delta_, out_link_, entry_, out_begin_, out_ids_);
}

void LiteralSet::scan(std::string_view text, std::vector<char>& hit) const {
    if (hit.size() < literal_count_) hit.resize(literal_count_, 0);
    for (auto id : always_) hit[id] = 1;
    for_each_hit(text, [&](std::uint32_t id, std::size_t) { hit[id] = 1; });
}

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
    constexpr std::uint32_t NONE = 0xFFFFFFFF;
    constexpr std::size_t cc = SYMBOLS;
    std::vector<std::uint32_t> next(cc, NONE);
    std::vector<std::vector<std::uint32_t>> outputs(1);
    for (std::size_t id = 0; id < literals.size(); ++id) {
        const std::string& lit = literals[id];
        std::vector<std::uint32_t> syms;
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
            if (sym == 0) ok = false;
            syms.push_back(sym);
        }
        lengths_.push_back(syms.size());
        if (!ok) continue;
        max_length_ = std::max(max_length_, syms.size());
        trie_insert(next, outputs, cc, syms, static_cast<std::uint32_t>(id));
    }
    build_automaton(next, outputs, cc, delta_, out_link_, entry_, out_begin_, out_ids_);
}

std::size_t CompactLiteralSet::collect_endings(const CompactLetters& letters,
                                               std::vector<Ending>& out) const {
    return collect_endings(letters.symbol.data(), letters.count, out);
}

std::size_t CompactLiteralSet::collect_endings(const std::uint8_t* sym, std::size_t n,
                                               std::vector<Ending>& out) const {
    const std::uint32_t* delta = delta_.data();
    if (out.size() < n + 4) out.resize(n + 4);
    Ending* e = out.data();
    std::size_t found = 0;
    // Every step writes its ending and keeps it only when a literal ends
    // there: on-topic text ends terms often enough that a branch would
    // mispredict.
    auto run = [&](std::uint32_t s, std::size_t from, std::size_t to, std::size_t report_from) {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint32_t v = delta[s + sym[i]];
            s = v & ~OUTPUT_FLAG;
            e[found] = {s, static_cast<std::uint32_t>(i)};
            found += (v >> 31) & static_cast<std::uint32_t>(i >= report_from);
        }
    };
    // Each scan is one chain of dependent loads, so long texts are cut into
    // four stretches scanned in step. A stretch's scan starts max_length_ - 1
    // letters early, so that by its first own letter the automaton is in the
    // state a scan from the start would be in for every literal ending there.
    const std::size_t warm = max_length_ - 1;
    const std::size_t part = n / 4;
    if (part <= warm || part < 64) {
        run(0, 0, n, 0);
        return found;
    }
    // Stream j covers letters [j * part, (j + 1) * part), the last one the
    // rest as well. First phase: stream 0 scans its first `warm` letters
    // while the others warm up without recording.
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const std::uint8_t* p = sym + part - warm;  // stream 1; streams 2 and 3 are part and 2 * part further
    const std::size_t part2 = 2 * part;
    for (std::size_t t = 0; t < warm; ++t) {
        const std::uint32_t v0 = delta[s0 + sym[t]];
        s1 = delta[s1 + p[t]] & ~OUTPUT_FLAG;
        s2 = delta[s2 + p[t + part]] & ~OUTPUT_FLAG;
        s3 = delta[s3 + p[t + part2]] & ~OUTPUT_FLAG;
        s0 = v0 & ~OUTPUT_FLAG;
        e[found] = {s0, static_cast<std::uint32_t>(t)};
        found += v0 >> 31;
    }
    // Second phase: all four record, stream 0 at letter t, stream j at
    // t - warm + j * part.
    const auto shift1 = static_cast<std::uint32_t>(part - warm);
    const auto part32 = static_cast<std::uint32_t>(part);
    for (std::size_t t = warm; t < part; ++t) {
        const std::uint32_t v0 = delta[s0 + sym[t]];
        const std::uint32_t v1 = delta[s1 + p[t]];
        const std::uint32_t v2 = delta[s2 + p[t + part]];
        const std::uint32_t v3 = delta[s3 + p[t + part2]];
        s0 = v0 & ~OUTPUT_FLAG;
        s1 = v1 & ~OUTPUT_FLAG;
        s2 = v2 & ~OUTPUT_FLAG;
        s3 = v3 & ~OUTPUT_FLAG;
        const auto t32 = static_cast<std::uint32_t>(t);
        e[found] = {s0, t32};
        found += v0 >> 31;
        e[found] = {s1, t32 + shift1};
        found += v1 >> 31;
        e[found] = {s2, t32 + shift1 + part32};
        found += v2 >> 31;
        e[found] = {s3, t32 + shift1 + 2 * part32};
        found += v3 >> 31;
    }
    // Streams 1 to 3 are `warm` letters short of their stretch's end, and
    // stream 3 has the rest of the text as well.
    run(s1, 2 * part - warm, 2 * part, 0);
    run(s2, 3 * part - warm, 3 * part, 0);
    run(s3, 4 * part - warm, n, 0);
    return found;
}

}  // namespace discovery

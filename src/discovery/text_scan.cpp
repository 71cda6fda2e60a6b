#include "discovery/text_scan.h"

#include "base/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <deque>
#include <stdexcept>

namespace discovery {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The same decoding rules as base/text.cpp: an ill-formed sequence yields
// U+FFFD and consumes exactly one byte, so both normalisers agree byte for byte.
char32_t decode_slow(std::string_view s, std::size_t& i) {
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
    thread_local Holder holder;
    return holder.md;
}

}  // namespace

std::string fast_normalize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto emit2 = [&](char32_t cp) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    };
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            if (ascii_space(b)) {
                pending_space = !out.empty();
                continue;
            }
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            continue;
        }
        char32_t cp;
        if ((b == 0xD0 || b == 0xD1) && i + 1 < n && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            cp = (static_cast<char32_t>(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            i += 2;
        } else {
            cp = decode_slow(s, i);
            if (base::is_space(cp)) {
                pending_space = !out.empty();
                continue;
            }
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        if (cp == 0x130) {
            // The one full lower-case mapping that is not a single code point.
            out += "i\xCC\x87";
            continue;
        }
        cp = lower_cp(cp);
        if (cp == 0x451) cp = 0x435;
        if (cp >= 0x80 && cp < 0x800) {
            emit2(cp);
        } else {
            base::append_utf8(out, cp);
        }
    }
    return out;
}

std::string compact_normalized(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
            out.push_back(static_cast<char>(b));
        } else if (i + 1 < t.size()) {
            const auto c = static_cast<unsigned char>(t[i + 1]);
            // а–п are D0 B0…BF, р–я are D1 80…8F.
            if ((b == 0xD0 && c >= 0xB0 && c <= 0xBF) || (b == 0xD1 && c >= 0x80 && c <= 0x8F)) {
                out.push_back(static_cast<char>(b));
                out.push_back(static_cast<char>(c));
                ++i;
            }
        }
    }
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
    other.code_ = nullptr;
}

bool Regex::search(std::string_view text) const {
    std::string repaired;
    if (!base::is_valid_utf8(text)) {
        repaired = base::valid_utf8(text);
        text = repaired;
    }
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_NO_UTF_CHECK, thread_match_data(), nullptr);
    // 0 means "matched, ovector too small", which is all we ask. A resource
    // error on a pathological text counts as no match rather than a failure.
    return rc >= 0;
}

LiteralSet::LiteralSet(const std::vector<std::string>& literals) : literal_count_(literals.size()) {
    // Byte classes: every byte used by some literal gets its own class; all
    // others share class 0, which keeps the table small.
    for (const auto& lit : literals)
        for (char ch : lit) {
            auto& cls = byte_class_[static_cast<unsigned char>(ch)];
            if (cls == 0) {
                if (class_count_ == 256) break;
                cls = static_cast<std::uint8_t>(class_count_++);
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
        std::uint32_t s = 0;
        for (char ch : lit) {
            const std::size_t c = byte_class_[static_cast<unsigned char>(ch)];
            if (next[s * cc + c] == NONE) {
                next[s * cc + c] = static_cast<std::uint32_t>(outputs.size());
                outputs.emplace_back();
                next.resize(outputs.size() * cc, NONE);
            }
            s = next[s * cc + c];
        }
        outputs[s].push_back(static_cast<std::uint32_t>(id));
    }
    const std::size_t states = outputs.size();
    delta_.assign(states * cc, 0);
    out_link_.assign(states, 0);
    std::vector<std::uint32_t> fail(states, 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t c = 0; c < cc; ++c) {
        const std::uint32_t t = next[c];
        if (t != NONE) {
            delta_[c] = t;
            queue.push_back(t);
        }
    }
    while (!queue.empty()) {
        const std::uint32_t s = queue.front();
        queue.pop_front();
        out_link_[s] = outputs[fail[s]].empty() ? out_link_[fail[s]] : fail[s];
        for (std::size_t c = 0; c < cc; ++c) {
            const std::uint32_t t = next[s * cc + c];
            if (t != NONE) {
                fail[t] = delta_[fail[s] * cc + c];
                delta_[s * cc + c] = t;
                queue.push_back(t);
            } else {
                delta_[s * cc + c] = delta_[fail[s] * cc + c];
            }
        }
    }
    out_begin_.assign(states + 1, 0);
    for (std::size_t s = 0; s < states; ++s) {
        out_begin_[s + 1] = out_begin_[s] + static_cast<std::uint32_t>(outputs[s].size());
        for (auto id : outputs[s]) out_ids_.push_back(id);
    }
    entry_.assign(states, 0);
    for (std::size_t s = 0; s < states; ++s)
        entry_[s] = outputs[s].empty() ? out_link_[s] : static_cast<std::uint32_t>(s);
}

void LiteralSet::scan(std::string_view text, std::vector<char>& hit) const {
    if (hit.size() < literal_count_) hit.resize(literal_count_, 0);
    for (auto id : always_) hit[id] = 1;
    if (out_ids_.empty()) return;
    const std::size_t cc = class_count_;
    const std::uint32_t* delta = delta_.data();
    const std::uint32_t* entry = entry_.data();
    std::uint32_t s = 0;
    for (char ch : text) {
        s = delta[s * cc + byte_class_[static_cast<unsigned char>(ch)]];
        for (std::uint32_t t = entry[s]; t != 0; t = out_link_[t])
            for (std::uint32_t k = out_begin_[t]; k < out_begin_[t + 1]; ++k) hit[out_ids_[k]] = 1;
    }
}

}  // namespace discovery

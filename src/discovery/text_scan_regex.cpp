#include "discovery/text_scan.h"

#include "base/text.h"
#include "base/thread_scratch.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace discovery {
namespace {

pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    return base::thread_scratch<Holder>([] {}).md;
}

}  // namespace

Regex::Regex(std::string_view pattern, bool anchored) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | (anchored ? PCRE2_ANCHORED : 0u), &error,
                          &offset, nullptr);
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
    return search_valid(text);
}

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
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), to, from, PCRE2_NO_UTF_CHECK,
                               md, nullptr);
    if (rc < 0) return std::nullopt;
    return static_cast<std::size_t>(pcre2_get_ovector_pointer(md)[1]);
}

}  // namespace discovery

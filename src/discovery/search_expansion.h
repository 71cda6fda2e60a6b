// Search term expansion: from the user's niche keywords to the search map of
// one discovery call — channel queries for title search, compound hashtags,
// and target terms for the classifier — built by a chat model when one is
// configured, else from the keywords alone. The expansion never fails: every
// failure of the model path ends in the basic map with the reason in its note.
//
// Thread-safety: no shared state; the blocking model request runs on the
// calling thread (discovery calls this on a worker thread).
#pragma once

#include "base/chat_client.h"
#include "base/json_fwd.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace discovery {

inline constexpr std::size_t MAX_CHANNEL_QUERIES = 24;
inline constexpr std::size_t MAX_HASHTAGS = 16;
inline constexpr std::size_t MAX_TARGET_TERMS = 60;
inline constexpr std::size_t MAX_STOP_TERMS = 40;
inline constexpr std::size_t MAX_SERVICE_CHANNEL_QUERIES = 8;
inline constexpr std::size_t MAX_NOTE_STOP_TERMS = 12;
inline constexpr std::size_t MAX_GENERATION_NOTE = 1000;

// Never accepted from the model as a channel query or a hashtag; the user's
// own keywords are not checked against them.
inline constexpr std::array<std::string_view, 30> GENERIC_ONE_WORDS{
    "бизнес",       "деньги",  "депрессия",  "дети",         "детьми",  "жизнь",     "занятия", "здоровье",
    "консультация", "кризис",  "любовь",     "люди",         "мама",    "отношения", "папа",    "помощь",
    "ребенок",      "речь",    "самооценка", "саморазвитие", "семья",   "советы",    "страх",   "стресс",
    "травма",       "тревога", "упражнения", "успех",        "человек", "эмоции"};

// Keys in insertion order; each key's sources in the order first recorded.
using SourceMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
const std::vector<std::string>* find_sources(const SourceMap& map, std::string_view key);

struct SearchExpansion {
    std::vector<std::string> user_keywords;
    std::vector<std::string> channel_queries;
    std::vector<std::string> hashtags;  // without "#"
    std::vector<std::string> target_terms;
    SourceMap query_sources;
    SourceMap hashtag_sources;
    std::vector<std::string> matched_profiles;
    std::string generated_by = "basic";
    std::string generation_note;
};

// Plays create_ai_client(): a ready client and model name, or an exception
// (for example "Не указан API ключ ИИ." when no key is stored).
using AiClientFactory = std::function<base::AiClientHandle()>;

SearchExpansion expand_search_terms(const std::vector<std::string>& user_keywords,
                                    const AiClientFactory& create_ai_client, bool use_ai = true);
SearchExpansion build_basic_expansion(const std::vector<std::string>& user_keywords,
                                      const std::string& note = "");
// Throws on any failure of the provider or the reply.
SearchExpansion generate_ai_search_expansion(const std::vector<std::string>& user_keywords,
                                             const AiClientFactory& create_ai_client);

std::string normalize_search_text(std::string_view text);
std::string compact_hashtag(std::string_view text);
std::vector<std::string> hashtag_variants(std::string_view text);

// The system prompt sent with every expansion request.
const std::string& expansion_system_prompt();
// The request of one attempt; the second attempt leaves out the JSON format.
base::ChatRequest build_expansion_request(const std::string& model,
                                          const std::vector<std::string>& user_keywords, bool json_object);
// The JSON object of a model reply: fences and surrounding text tolerated.
// Throws std::runtime_error when there is none.
base::Json extract_reply_object(std::string_view reply);

enum class ListKind { Plain, Query, Hashtag };

bool _append_unique(std::vector<std::string>& items, std::string_view value,
                    std::optional<std::size_t> limit = std::nullopt);
void _append_source(SourceMap& map, std::string_view key, std::string_view source);
bool _bad_channel_query(std::string_view text);
bool _bad_hashtag(std::string_view text);
std::vector<std::string> _clean_string_list(const base::Json& value, std::size_t limit, ListKind kind);
std::vector<std::string> _remove_context_allowed_excludes(const std::vector<std::string>& stop_terms,
                                                          const std::vector<std::string>& user_keywords);

struct SelectionSummary;  // candidates.h
// The summary's form in the "selected" event's details.
base::Json to_json(const SelectionSummary& summary);

}  // namespace discovery

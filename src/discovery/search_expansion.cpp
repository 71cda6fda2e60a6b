#include "discovery/search_expansion.h"

#include "base/chat_client.h"
#include "base/json.h"
#include "discovery/candidates.h"
#include "discovery/source_filter.h"
#include "discovery/text_scan.h"

#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace discovery {
namespace {

// One line feed before the first line and one after the last.
const char* const SYSTEM_PROMPT =
    "\n"
    "Ты — генератор строгой поисковой карты для desktop-приложения Zentrik.\n"
    "Zentrik ищет публичные Telegram-каналы и посты, где могут находиться потенциальные клиенты под нишу "
    "пользователя.\n"
    "\n"
    "Главная задача: не расширить нишу как можно шире, а собрать ЧИСТОЕ поисковое ядро.\n"
    "Не анализируй лидов. Не продавай. Не объясняй лишнее.\n"
    "\n"
    "Универсальная логика для любой ниши:\n"
    "1. Сначала определи основную нишу пользователя и конечного клиента.\n"
    "2. Не расширяйся в соседние профессии, если пользователь не указал их явно.\n"
    "   Пример: \"психолог\" не означает \"коуч\", \"таролог\", \"логопед\", \"юрист\", \"нутрициолог\".\n"
    "   Пример: \"юрист\" не означает \"бухгалтер\", \"психолог\", \"кадровик\".\n"
    "3. Разделяй:\n"
    "   - прямое ядро услуги/профессии;\n"
    "   - боли и ситуации клиента;\n"
    "   - фразы намерения купить или обратиться;\n"
    "   - хэштеги;\n"
    "   - стоп-темы и нерелевантные соседние ниши.\n"
    "4. Если пользователь прямо написал нишу \"крипта\", \"трейдинг\", \"вакансии\", \"работа\", \"HR\" или "
    "похожую, НЕ запрещай эту тему.\n"
    "   Но если пользователь ищет другую нишу, крипта/трейдинг/вакансии/работа должны считаться мусорной "
    "примесью.\n"
    "5. Adult/18+, казино, ставки, откровенный спам, мемы и розыгрыши не добавляй никогда, если пользователь "
    "прямо не запросил такую запрещенную тему.\n"
    "6. Новости, политика, магазины, товары и вакансии не добавляй как примесь, если пользователь не "
    "запросил именно эти рынки.\n"
    "7. Не добавляй города, если пользователь не указал город.\n"
    "8. Не генерируй слишком общие слова вроде \"жизнь\", \"деньги\", \"помощь\", \"советы\", если они не "
    "привязаны к нише.\n"
    "\n"
    "Как формировать поля:\n"
    "- channel_queries: короткие фразы 1-4 слова, которые могут встречаться в названии Telegram-канала.\n"
    "  Не пиши длинные вопросы в стиле поисковика.\n"
    "- hashtags: реальные Telegram-хэштеги без #. Для русского языка чаще слитно: паническиеатаки, "
    "личныеграницы, семейныйпсихолог.\n"
    "  Нижнее подчеркивание используй редко. Минимум 70% hashtags должны быть составными словами или "
    "устойчивыми нишевыми терминами.\n"
    "  Не делай все hashtags от одного корня.\n"
    "- target_terms: слова и фразы для проверки релевантности названия, описания и постов.\n"
    "  Здесь должны быть core/service/pain термины, но без запрещенных соседних ниш.\n"
    "- exclude_terms: темы, которые нужно отбрасывать для этой конкретной ниши.\n"
    "  Сюда добавляй соседние профессии и мусорные темы. Не добавляй крипту или вакансии, если они являются "
    "прямой нишей пользователя.\n"
    "\n"
    "Источник считается приоритетным:\n"
    "A — тема явно в названии канала;\n"
    "B — тема явно в описании;\n"
    "C — тема часто встречается в постах;\n"
    "D — совпал только одиночный хэштег или случайное слово, такой источник только резерв.\n"
    "\n"
    "Верни только валидный JSON без markdown:\n"
    "{\n"
    "  \"niche\": \"короткое название ниши на русском\",\n"
    "  \"client_profile\": \"кто потенциальный клиент\",\n"
    "  \"core_queries\": [\"прямое ядро услуги/профессии\"],\n"
    "  \"pain_queries\": [\"боли и ситуации клиента\"],\n"
    "  \"service_queries\": [\"фразы намерения обратиться или купить\"],\n"
    "  \"channel_queries\": [\"фразы для поиска каналов по названию\"],\n"
    "  \"hashtags\": [\"хэштеги без #, только буквы/цифры/подчеркивание\"],\n"
    "  \"target_terms\": [\"слова и фразы для проверки релевантности названия, описания и постов\"],\n"
    "  \"exclude_terms\": [\"стоп-темы и нерелевантные соседние ниши\"],\n"
    "  \"source_priority_rules\": [\"краткие правила приоритета источников\"],\n"
    "  \"note\": \"коротко почему выбраны такие направления\"\n"
    "}\n";

// The closing line feed puts the JSON payload that build_expansion_request appends on a line of
// its own.
const char* const USER_MESSAGE_INTRO =
    "Сгенерируй поисковое ядро для Telegram по этим словам пользователя:\n";
constexpr double TEMPERATURE = 0.75;

// Takes a-z, 0-9 and а-я (U+0430 to U+044F), lower case alone, so the text must be normalised
// first. The letter ё is U+0451 and lies outside the range.
bool is_hashtag_cp(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || (cp >= 0x430 && cp <= 0x44F);
}

// Compares the whole text with the list: "деньги" is generic, "деньги в семье" is not.
bool is_generic(std::string_view text) {
    return std::find(GENERIC_ONE_WORDS.begin(), GENERIC_ONE_WORDS.end(), text) != GENERIC_ONE_WORDS.end();
}

// Built on the first call and reused; the language guarantees one initialisation even if several
// threads arrive together.
const Regex& question_words() {
    static const Regex r(R"(\b(как|что делать|почему|зачем|куда обратиться|где найти)\b)");
    return r;
}

// Counts the steps from blank to non-blank, so repeated, leading and trailing blanks add nothing:
// "  семейный  психолог " gives 2.
std::size_t word_count(std::string_view text) {
    std::size_t n = 0;
    bool in_word = false;
    for (char32_t cp : base::to_u32(text)) {
        if (base::is_space(cp)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++n;
        }
    }
    return n;
}

// A list item of any JSON type as text. Strings are taken as they are; other
// scalars are written as JSON; null is no item at all.
std::optional<std::string> item_text(const base::Json& item) {
    if (item.is_string()) return base::valid_utf8(item.get<std::string>());
    if (item.is_null()) return std::nullopt;
    return base::dump_json(item);
}

// A key that is absent or null reads as an empty string, and a number or nested value as its JSON
// text, so a reply with an odd type in this field does not throw here.
std::string text_field(const base::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return base::valid_utf8(it->get<std::string>());
    return base::dump_json(*it);
}

// The limit counts items, not characters; the rest is left out without a mark. With limit 2, {"a",
// "b", "c"} gives "a, b".
std::string join(const std::vector<std::string>& items, std::string_view sep, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// _append_unique does the work: it normalises, skips what becomes empty and keeps the first of
// equal keywords, so the user's order survives.
std::vector<std::string> normalized_keywords(const std::vector<std::string>& user_keywords) {
    std::vector<std::string> out;
    for (const auto& k : user_keywords) _append_unique(out, k);
    return out;
}

// Returns a reference into `object`, which must outlive it. An absent key yields a shared null
// value, and _clean_string_list turns that, like anything else that is no array, into an empty
// list.
const base::Json& list_field(const base::Json& object, const char* key) {
    static const base::Json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

}  // namespace

// Compares the key as given, while _append_source stores keys normalised, so pass a normalised
// one. The pointer is into the map and may dangle once the map grows.
const std::vector<std::string>* find_sources(const SourceMap& map, std::string_view key) {
    for (const auto& [k, v] : map)
        if (k == key) return &v;
    return nullptr;
}

std::string normalize_search_text(std::string_view text) {
    return fast_normalize(text);
}

// Keeps underscores, unlike the compact form in hashtag_variants; _clean_string_list removes them
// afterwards to get its duplicate key.
std::string compact_hashtag(std::string_view text) {
    std::string out;
    for (char32_t cp : base::to_u32(fast_normalize(text)))
        if (is_hashtag_cp(cp) || cp == '_') base::append_utf8(out, cp);
    return out;
}

// Gives up to two spellings, the joined one first. "#семейный_психолог" gives "семейныйпсихолог"
// and "семейный_психолог"; "семейный психолог" gives just the joined form, since the second needs
// an underscore in the text itself.
std::vector<std::string> hashtag_variants(std::string_view text) {
    std::string norm = fast_normalize(text);
    const auto p = norm.find_first_not_of('#');
    norm = p == std::string::npos ? std::string() : norm.substr(p);
    if (norm.empty()) return {};
    std::u32string compact;
    std::u32string underscored;
    bool in_gap = false;
    for (char32_t cp : base::to_u32(norm)) {
        if (is_hashtag_cp(cp)) {
            // The gap is written when the next kept character arrives, not when the gap starts:
            // "_семья__дом_" becomes "семья_дом".
            if (in_gap && !underscored.empty()) underscored.push_back('_');
            in_gap = false;
            compact.push_back(cp);
            underscored.push_back(cp);
        } else {
            in_gap = true;
        }
    }
    // `underscored` replaced each inner run by "_" and left out the runs at
    // either end, which is the same as trimming "_" there.
    std::vector<std::string> forms;
    // Sizes here count code points, so three Cyrillic letters are enough although they take six
    // bytes.
    if (compact.size() >= 3) forms.push_back(base::to_utf8(compact));
    // The last test stops a repeat when the underscores stood at the ends alone: "_психолог" gives
    // "психолог" in both forms.
    if (norm.find('_') != std::string::npos && underscored.size() >= 3 && underscored != compact)
        forms.push_back(base::to_utf8(underscored));
    return forms;
}

// Returns true just when an item was added; an empty value, a full list and a duplicate all give
// false. The duplicate check expects the items already in the list to be normalised. Callers use
// the result to decide whether to record a source.
bool _append_unique(std::vector<std::string>& items, std::string_view value,
                    std::optional<std::size_t> limit) {
    std::string v = fast_normalize(value);
    if (v.empty()) return false;
    if (limit && items.size() >= *limit) return false;
    if (std::find(items.begin(), items.end(), v) != items.end()) return false;
    items.push_back(std::move(v));
    return true;
}

// Adds a source to its key, creating the key at the end of the map when it is new. A pair with
// either side empty after normalising is ignored, and a repeated source is not stored twice.
void _append_source(SourceMap& map, std::string_view key, std::string_view source) {
    std::string k = fast_normalize(key);
    std::string s = fast_normalize(source);
    if (k.empty() || s.empty()) return;
    for (auto& [mk, sources] : map) {
        // Keys are unique because new ones are added after this loop finds none, so the first
        // equal key ends the search.
        if (mk != k) continue;
        if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(std::move(s));
        return;
    }
    map.emplace_back(std::move(k), std::vector<std::string>{std::move(s)});
}

// Expects normalised text, since the word lists it compares with are lower case. Five words still
// pass, six do not.
bool _bad_channel_query(std::string_view text) {
    if (text.find('?') != std::string_view::npos) return true;
    if (question_words().search(text)) return true;
    if (word_count(text) > 5) return true;
    return is_generic(text);
}

// Rejects a lone word of 3 to 10 letters as too broad for a tag. "психолог" (8) is rejected;
// "паническиеатаки" (15) passes, and so does a form with a digit or an underscore. Shorter text
// returns false, so the minimum length is the caller's to check.
bool _bad_hashtag(std::string_view text) {
    if (is_generic(text)) return true;
    if (text.find('_') != std::string_view::npos) return false;
    const std::u32string u = base::to_u32(text);
    const bool plain_word =
        u.size() >= 3 && u.size() <= 10 && std::all_of(u.begin(), u.end(), [](char32_t cp) {
            return (cp >= 'a' && cp <= 'z') || (cp >= 0x430 && cp <= 0x44F);
        });
    return plain_word;
}

// Cleans one list of the reply. The limit counts accepted items, so rejected ones do not use up
// places, and a value that is not an array gives an empty list instead of an error.
std::vector<std::string> _clean_string_list(const base::Json& value, std::size_t limit, ListKind kind) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    std::set<std::string> seen_keys;
    for (const auto& item : value) {
        if (out.size() >= limit) break;
        const auto text = item_text(item);
        if (!text) continue;
        if (kind == ListKind::Hashtag) {
            for (const auto& form : hashtag_variants(*text)) {
                // Tests the form before its key is recorded, so a rejected joined form does not
                // block the underscored one: for "мой_дом" the joined "мойдом" fails as a short
                // word, and "мой_дом" is kept.
                if (base::length(form) < 3 || _bad_hashtag(form)) continue;
                std::string key = compact_hashtag(form);
                // Without underscores, "семейный_психолог" and "семейныйпсихолог" share a key, and
                // the spelling met first wins.
                std::erase(key, '_');
                if (!seen_keys.insert(key).second) continue;
                _append_unique(out, form, limit);
            }
            continue;
        }
        const std::string norm = fast_normalize(*text);
        if (base::length(norm) < 2) continue;
        // Plain lists skip this test, so pains and target terms may be long phrases or single
        // broad words.
        if (kind == ListKind::Query && _bad_channel_query(norm)) continue;
        _append_unique(out, norm, limit);
    }
    return out;
}

// Drops a stop term when all the topics it touches are ones the user's keywords allow. A term that
// also touches another topic stays, and so does one that matches no topic, such as "коуч".
std::vector<std::string> _remove_context_allowed_excludes(const std::vector<std::string>& stop_terms,
                                                          const std::vector<std::string>& user_keywords) {
    const auto allowed = allowed_stop_topics(user_keywords);
    if (allowed.empty()) return stop_terms;
    std::vector<std::string> kept;
    for (const auto& term : stop_terms) {
        const auto topics = stop_topic_matches(term);
        // std::all_of is true for an empty range; without the emptiness test, terms with no topic
        // would be dropped as soon as the user allowed any topic.
        const bool all_allowed =
            !topics.empty() &&
            std::all_of(topics.begin(), topics.end(), [&](const auto& t) { return allowed.count(t) > 0; });
        if (!all_allowed) kept.push_back(term);
    }
    return kept;
}

// Uses the keywords alone: each one is a query and a target term, and its spellings become
// hashtags. Keywords beyond the query limit still stay in user_keywords and target_terms, which
// have no cap here.
SearchExpansion build_basic_expansion(const std::vector<std::string>& user_keywords,
                                      const std::string& note) {
    SearchExpansion e;
    e.user_keywords = normalized_keywords(user_keywords);
    for (const auto& keyword : e.user_keywords) {
        // The source is recorded just for a query that got in, so query_sources holds no key that
        // the list lacks.
        if (_append_unique(e.channel_queries, keyword, MAX_CHANNEL_QUERIES))
            _append_source(e.query_sources, keyword, keyword);
        for (const auto& form : hashtag_variants(keyword)) {
            // One character stricter than hashtag_variants: "лор" stays a channel query but gives
            // no tag.
            if (base::length(form) < 4) continue;
            // A tag that two keywords produce is credited to the first: after "семейный психолог",
            // the keyword "семейныйпсихолог" adds neither a tag nor a source.
            if (_append_unique(e.hashtags, form, MAX_HASHTAGS))
                _append_source(e.hashtag_sources, form, keyword);
        }
    }
    e.target_terms = e.user_keywords;
    e.generated_by = "basic";
    e.generation_note = note;
    return e;
}

const std::string& expansion_system_prompt() {
    static const std::string prompt(SYSTEM_PROMPT);
    return prompt;
}

// The user message is a fixed sentence followed by a JSON object with the keywords, the list
// limits and the output language.
base::ChatRequest build_expansion_request(const std::string& model,
                                          const std::vector<std::string>& user_keywords, bool json_object) {
    base::Json payload;
    payload["user_keywords"] = user_keywords;
    // These are the same constants that later cap the cleaned lists, so the model is told what
    // will be kept.
    payload["limits"] = {{"channel_queries", MAX_CHANNEL_QUERIES},
                         {"hashtags", MAX_HASHTAGS},
                         {"target_terms", MAX_TARGET_TERMS}};
    payload["output_language"] = "ru";
    base::ChatRequest request;
    request.model = model;
    request.messages.push_back({"system", expansion_system_prompt()});
    request.messages.push_back({"user", std::string(USER_MESSAGE_INTRO) + base::dump_json(payload)});
    // The gpt-5 family accepts only its default temperature.
    if (!base::starts_with(model, "gpt-5")) request.temperature = TEMPERATURE;
    request.json_object = json_object;
    return request;
}

// Tries the whole text without its fences first, then the part from the first "{" to the last "}",
// so "Вот: {...} готово" still works. Valid JSON of another type, such as an array, does not reach
// the second attempt and throws at the end.
base::Json extract_reply_object(std::string_view reply) {
    std::string text = base::trim(base::valid_utf8(reply));
    // The longer fence must be tried first; removing the bare one before it would leave "json" in
    // front of the object and spoil the first parse.
    if (base::starts_with(text, "```json")) text.erase(0, 7);
    if (base::starts_with(text, "```")) text.erase(0, 3);
    if (base::ends_with(text, "```")) text.erase(text.size() - 3);
    text = base::trim(text);
    base::Json data = base::parse_json(text);
    if (data.is_discarded()) {
        const auto first = text.find('{');
        const auto last = text.rfind('}');
        if (first == std::string::npos || last == std::string::npos || last < first)
            throw std::runtime_error("ИИ вернул ответ не в формате JSON");
        data = base::parse_json(std::string_view(text).substr(first, last - first + 1));
        if (data.is_discarded()) throw std::runtime_error("ИИ вернул ответ не в формате JSON");
    }
    if (!data.is_object()) throw std::runtime_error("ИИ вернул JSON не в виде объекта");
    return data;
}

SearchExpansion generate_ai_search_expansion(const std::vector<std::string>& user_keywords,
                                             const AiClientFactory& create_ai_client) {
    const SearchExpansion basic = build_basic_expansion(user_keywords);
    if (basic.user_keywords.empty()) return basic;
    if (!create_ai_client) throw std::runtime_error("ИИ-провайдер не настроен");
    base::AiClientHandle handle = create_ai_client();
    if (!handle.client) throw std::runtime_error("ИИ-провайдер не настроен");

    std::string reply;
    try {
        reply = handle.client->complete(build_expansion_request(handle.model, basic.user_keywords, true));
    } catch (const base::AiError& first) {
        // A service that did not answer in time would not answer the second
        // request either: the basic expansion is used at once.
        if (first.kind() == base::AiErrorKind::Timeout || first.kind() == base::AiErrorKind::Unreachable)
            throw;
        // Some services refuse response_format; the second attempt goes without it.
        ZK_LOG_DEBUG("Запрос поискового ядра с форматом JSON не удался: {}", first.what());
        reply = handle.client->complete(build_expansion_request(handle.model, basic.user_keywords, false));
    } catch (const std::exception& first) {
        ZK_LOG_DEBUG("Запрос поискового ядра с форматом JSON не удался: {}", first.what());
        reply = handle.client->complete(build_expansion_request(handle.model, basic.user_keywords, false));
    }
    const base::Json data = extract_reply_object(reply);

    const auto core =
        _clean_string_list(list_field(data, "core_queries"), MAX_CHANNEL_QUERIES, ListKind::Query);
    const auto pain = _clean_string_list(list_field(data, "pain_queries"), MAX_TARGET_TERMS, ListKind::Plain);
    const auto service =
        _clean_string_list(list_field(data, "service_queries"), MAX_TARGET_TERMS, ListKind::Plain);
    auto channel_queries =
        _clean_string_list(list_field(data, "channel_queries"), MAX_CHANNEL_QUERIES, ListKind::Query);
    auto hashtags = _clean_string_list(list_field(data, "hashtags"), MAX_HASHTAGS, ListKind::Hashtag);
    auto target_terms =
        _clean_string_list(list_field(data, "target_terms"), MAX_TARGET_TERMS, ListKind::Plain);
    auto stop_terms = _clean_string_list(list_field(data, "exclude_terms"), MAX_STOP_TERMS, ListKind::Plain);
    stop_terms = _remove_context_allowed_excludes(stop_terms, basic.user_keywords);

    for (const auto& q : core) _append_unique(channel_queries, q, MAX_CHANNEL_QUERIES);
    for (std::size_t i = 0; i < service.size() && i < MAX_SERVICE_CHANNEL_QUERIES; ++i)
        _append_unique(channel_queries, service[i], MAX_CHANNEL_QUERIES);
    for (const auto* group : {&core, &pain, &service})
        for (const auto& t : *group) _append_unique(target_terms, t, MAX_TARGET_TERMS);
    for (const auto& keyword : basic.user_keywords) {
        _append_unique(channel_queries, keyword, MAX_CHANNEL_QUERIES);
        _append_unique(target_terms, keyword, MAX_TARGET_TERMS);
    }
    if (channel_queries.empty()) channel_queries = basic.channel_queries;
    if (hashtags.empty()) hashtags = basic.hashtags;
    if (target_terms.empty()) target_terms = basic.target_terms;

    SearchExpansion e;
    e.user_keywords = basic.user_keywords;
    for (const auto& q : channel_queries)
        for (const auto& k : e.user_keywords) _append_source(e.query_sources, q, k);
    for (const auto& h : hashtags)
        for (const auto& k : e.user_keywords) _append_source(e.hashtag_sources, h, k);

    const std::string niche = fast_normalize(text_field(data, "niche"));
    std::string note = base::trim(text_field(data, "note"));
    if (!niche.empty()) note = base::trim(niche + ". " + note);
    if (!stop_terms.empty()) {
        if (!note.empty()) note += ' ';
        note += "Стоп-темы: " + join(stop_terms, ", ", MAX_NOTE_STOP_TERMS);
    }

    channel_queries.resize(std::min(channel_queries.size(), MAX_CHANNEL_QUERIES));
    hashtags.resize(std::min(hashtags.size(), MAX_HASHTAGS));
    target_terms.resize(std::min(target_terms.size(), MAX_TARGET_TERMS));
    e.channel_queries = std::move(channel_queries);
    e.hashtags = std::move(hashtags);
    e.target_terms = std::move(target_terms);
    if (!niche.empty()) e.matched_profiles.push_back(niche);
    e.generated_by = "ai";
    e.generation_note = base::cut(note, MAX_GENERATION_NOTE);
    return e;
}

// A model failure is logged and put into the note instead of being thrown. With use_ai false the
// note stays empty and the factory is not called.
SearchExpansion expand_search_terms(const std::vector<std::string>& user_keywords,
                                    const AiClientFactory& create_ai_client, bool use_ai) {
    if (!use_ai) return build_basic_expansion(user_keywords);
    std::string error;
    try {
        return generate_ai_search_expansion(user_keywords, create_ai_client);
    } catch (const std::exception& e) {
        // Copied, because the exception object is gone once the handler ends.
        error = e.what();
    } catch (...) {
        // Reached by exceptions that do not derive from std::exception and so carry no text to
        // show.
        error = "неизвестная ошибка";
    }
    ZK_LOG_WARN("Не удалось сгенерировать поисковое ядро через ИИ: {}", error);
    return build_basic_expansion(user_keywords,
                                 base::cut("ИИ-генерация недоступна: " + error, MAX_GENERATION_NOTE));
}

// The selection's summary as the run records it, written here with the
// discovery's other JSON so that the candidates compile without the library.
base::Json to_json(const SelectionSummary& summary) {
    return {{"selected_take", summary.selected_take},
            {"selected_reserve", summary.selected_reserve},
            {"available_take", summary.available_take},
            {"available_reserve", summary.available_reserve},
            {"available_drop", summary.available_drop},
            {"available_reserve_high", summary.available_reserve_high},
            {"available_reserve_medium", summary.available_reserve_medium},
            {"available_reserve_low", summary.available_reserve_low},
            {"unused_reserve", summary.unused_reserve}};
}

}  // namespace discovery

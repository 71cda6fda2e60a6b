#!/usr/bin/env python3
"""Peer of classify_source: the classification rules of source discovery
written plainly in Python (re and str), for the benchmark only.

    classify_source.py CASES.json ROUNDS

CASES.json: {"groups": [[term, ...], ...], "candidates": [{"title", "username",
"description", "posts", "members_count"}, ...]}. Builds the filter terms from
the groups, classifies every candidate ROUNDS times and prints one JSON object:
the median time of one classification in microseconds (filter terms built once,
outside the timing, as ours) and every decision of the last round.
"""
import json
import re
import sys
import time

F = re.IGNORECASE

ADULT_HARD = [
    ("18+", r"\b(?:18|21)\s*\+"), ("NSFW", r"\bnsfw\b"), ("XXX", r"\bxxx\b"),
    ("porn", r"\bporn(?:o|hub)?\b|порно"),
    ("sex adult", r"\bsex\b|\bsexy\b|секс\s*(?:чат|знакомств|услуг|фото|видео)"),
    ("erotic", r"\berotic(?:a)?\b|эротик"), ("nude", r"\bnudes?\b|нюдс|ню(?:д|дсы)"),
    ("onlyfans", r"\bonly\s*fans\b|\bonlyfans\b|онлифанс"), ("webcam", r"\bwebcam\b|вебкам"),
    ("escort", r"\bescort\b|эскорт|проститут"), ("hentai", r"\bhentai\b|хентай"), ("BDSM", r"\bbdsm\b"),
    ("интим", r"интим\s*(?:фото|видео|досуг|услуг|знакомств)"), ("для взрослых", r"для\s+взрослых"),
]
ADULT_SOFT = [
    ("dating", r"\bdating\b|знакомств"), ("flirt", r"\bflirt(?:ing)?\b|флирт"), ("horny", r"\bhorny\b"),
    ("hot girls", r"\bhot\s+(?:girls?|women|chat|night|date)\b"),
    ("private", r"\bprivate\s+(?:chat|photo|video)\b"), ("naughty", r"\bnaughty\b"),
    ("passion", r"\bpassion\b|страст[ьи]"), ("kiss", r"\bkiss\b|поцелу[ий]"),
]
STOP_TOPICS = [
    ("крипта/трейдинг", r"крипт|crypto|трейд|trading|бирж|exchange|forex|форекс|binance|арбитраж"),
    ("заработок", r"заработ|доход|инвест|invest|passive\s*income|пассивн|удаленк|онлайн\s*работ"),
    ("казино/ставки", r"казино|casino|ставк[иа]|bets?|betting|беттинг|букмекер|слот[ыа]?|slots?"),
    ("новости/политика", r"новост|news|политик|politic|войн[аы]|war|сводк|происшеств"),
    ("магазин/товары", r"скидк|sale|распродаж|купить|заказать|маркетплейс|marketplace|товар"),
    ("вакансии", r"ваканси|job|jobs|hiring|резюме|работодатель"),
    ("мемы/развлечения", r"\bмем[ыа]?\b|memes?|юмор|прикол"),
]
CONTEXT_ALLOWED = [
    ("крипта/трейдинг", r"крипт|crypto|трейд|trading|инвестиц|бирж|exchange|forex|форекс|binance|арбитраж"),
    ("вакансии", r"ваканси|работ[ауы]|job|jobs|hiring|hr|карьер|резюме|работодатель|подбор персонала|рекрут"),
]
BAIT_EMOJI = {chr(c) for c in (0x1F48B, 0x1F618, 0x1F608, 0x1F445, 0x1F4A6, 0x1F351, 0x1F346, 0x1F51E, 0x1F459)}
BAIT_TITLE_WORDS = {"attention", "dating", "fast", "girl", "hot", "kiss", "late", "midnight", "night", "reply",
                    "signal", "soft", "wants", "yours"}

TABLES = {name: [(label, re.compile(p, F)) for label, p in table]
          for name, table in (("hard", ADULT_HARD), ("soft", ADULT_SOFT), ("stop", STOP_TOPICS),
                              ("allowed", CONTEXT_ALLOWED))}
SPACES = re.compile(r"\s+")
NOT_COMPACT = re.compile(r"[^a-z0-9а-я]")
RUN4 = re.compile(r"[a-z0-9а-я]{4,}")
LATIN3 = re.compile(r"[a-z]{3,}")
AUTO_USERNAME = re.compile(r"[a-z]{7,}\d{2,}$")
BAIT_USERNAME = re.compile(r"(?:personal|private|night|kiss|hot|sexy|love|girl|dating|xxx|nude)")


def normalize_text(text):
    if not text:
        return ""
    return SPACES.sub(" ", text.lower().replace("ё", "е")).strip()


def compact_text(text):
    return NOT_COMPACT.sub("", normalize_text(text))


def term_variants(term):
    t = normalize_text(str(term)).lstrip("#")
    if not t:
        return set()
    out = {t}
    c = compact_text(t)
    if c:
        out.add(c)
    out.update(RUN4.findall(t))
    return {v for v in out if len(v) >= 3}


def build_filter_terms(groups):
    terms = set()
    for group in groups:
        for item in group:
            terms |= term_variants(item)
    return sorted(terms, key=lambda t: (-len(t), t))


def find_terms(text, terms):
    nt = normalize_text(text)
    if not nt:
        return []
    ct = compact_text(nt)
    found = []
    for term in terms:
        if normalize_text(term) in nt:
            found.append(term)
            continue
        c = compact_text(term)
        if len(c) >= 4 and c in ct:
            found.append(term)
    return found


def regex_matches(text, table):
    nt = normalize_text(text)
    if not nt:
        return []
    out = []
    for label, pattern in TABLES[table]:
        if label not in out and pattern.search(nt):
            out.append(label)
    return out


def allowed_stop_topics(terms):
    if not terms:
        return set()
    return set(regex_matches(" ".join(terms), "allowed"))


def stop_topic_matches(text, terms=()):
    allowed = allowed_stop_topics(list(terms))
    return [label for label in regex_matches(text, "stop") if label not in allowed]


def latin_ratio(text):
    latin = cyrillic = 0
    for ch in normalize_text(text):
        if "a" <= ch <= "z":
            latin += 1
        elif "а" <= ch <= "я":
            cyrillic += 1
    return latin / (latin + cyrillic) if latin + cyrillic else 0.0


def suspicious_username(username):
    n = normalize_text(username).lstrip("@")
    if not n:
        return []
    out = []
    if AUTO_USERNAME.search(n):
        out.append("username похож на автосозданный аккаунт")
    if BAIT_USERNAME.search(n):
        out.append("username содержит adult/bait-маркер")
    return out


def evaluate_adult_filter(title, username, description, posts, strong):
    full = "\n".join([title or "", username or "", description or ""] + [p or "" for p in posts[:8]])
    hard = regex_matches(full, "hard")
    if hard:
        return "reject", ["явный 18+ / adult-маркер: " + ", ".join(hard[:6])]
    soft = regex_matches(full, "soft")
    score = 3 * len(soft)
    reasons = []
    title_emoji = sum(1 for ch in (title or "") if ch in BAIT_EMOJI)
    full_emoji = sum(1 for ch in full if ch in BAIT_EMOJI)
    if title_emoji:
        score += 3 * title_emoji
        reasons.append(f"adult/bait emoji в названии: {title_emoji}")
    elif full_emoji >= 2:
        score += 2
        reasons.append("несколько adult/bait emoji в тексте")
    words = set(LATIN3.findall(normalize_text(title)))
    bait = len(words & BAIT_TITLE_WORDS)
    ratio = latin_ratio(title)
    if ratio >= 0.75 and bait >= 2:
        score += 7
        reasons.append("англоязычное bait-название")
    elif ratio >= 0.85 and bait >= 1 and not strong:
        score += 5
        reasons.append("англоязычное название с bait-маркером")
    signals = suspicious_username(username)
    score += 2 * len(signals)
    reasons.extend(signals)
    if soft:
        reasons.append("мягкие adult/bait-маркеры: " + ", ".join(soft[:6]))
    if score >= 7 and not strong:
        return "reject", reasons or ["подозрительный adult/bait-профиль"]
    if score >= 10:
        return "suspicious", reasons
    if score >= 5 and not strong:
        return "suspicious", reasons
    return "clean", []


CAUTION = "Есть тематическое совпадение, но источник требует осторожности из-за adult/bait-признаков."


def classify_source(title, username, description="", posts=None, terms=(), members_count=0):
    posts = list(posts or [])
    posts_text = "\n".join(posts[:8])
    tm, um, dm, pm = (find_terms(t, terms) for t in (title, username, description, posts_text))
    strong = bool(tm or um or dm)
    level, reasons = evaluate_adult_filter(title, username, description, posts, strong)
    stops = stop_topic_matches("\n".join([title, username, description, posts_text]), terms)
    bonus = 3 if members_count >= 1000 else 0

    def decision(status, score, reason, level_text="", rank=0):
        return {"status": status, "score": max(0, min(100, score)), "reason": reason, "reserve_level": level_text,
                "reserve_rank": rank, "adult_level": level, "adult_reasons": reasons, "stop_topics": stops,
                "title_matches": tm, "username_matches": um, "description_matches": dm, "post_matches": pm}

    if level == "reject":
        return decision("drop", 0, "Отброшен: adult/18+ или bait-контент.")
    if stops and not strong:
        return decision("drop", 0, "Отброшен: источник похож на неподходящую тему: " + ", ".join(stops))
    if level == "suspicious":
        return decision("reserve", 55, CAUTION, "Слабый", 3) if strong else decision("drop", 0, CAUTION)
    if stops:
        return decision("reserve", 60, "Резерв: тематика совпала, но есть спорные признаки источника: " +
                        ", ".join(stops), "Средний", 2)
    if tm:
        return decision("take", 92 + bonus, "Берем: тема подтверждена названием канала.")
    if um:
        return decision("take", 88 + bonus, "Берем: тема подтверждена username канала.")
    if dm:
        return decision("take", 82 + bonus, "Берем: тема подтверждена описанием канала.")
    if len(pm) >= 3:
        return decision("reserve", 68, "Резерв: тема часто встречается в найденных постах, но не подтверждена "
                        "названием или описанием.", "Высокий", 1)
    if pm:
        return decision("reserve", 52, "Резерв: совпадение есть только в постах. Добираем, если надежных "
                        "источников не хватило.", "Слабый", 3)
    return decision("drop", 0, "Отброшен: тематика не подтвердилась в названии, username, описании или "
                    "найденных постах.")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    rounds = int(sys.argv[2])
    terms = build_filter_terms(cases["groups"])
    per_round = []
    decisions = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        decisions = [classify_source(c["title"], c["username"], c["description"], c["posts"], terms,
                                     c["members_count"]) for c in cases["candidates"]]
        per_round.append((time.perf_counter() - t0) * 1e6 / len(cases["candidates"]))
    per_round.sort()
    print(json.dumps({"us_per_candidate": per_round[len(per_round) // 2], "filter_terms": len(terms),
                      "decisions": decisions}, ensure_ascii=False))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a telegram-sandbox world of many channels for discovery tests and
benchmarks: niche channels found by title and by hashtag posts, groups that
discovery must drop, small channels, channels whose subscriber count Telegram
leaves out, min channels in post search, pinned posts (long texts, media
captions), descriptions that are empty, huge or in another script.

The same arguments always give the same file.

    make_world.py --channels 300 --out world.json [--seed 7]
"""

import argparse
import json
import random

# The niche words: the first is what a user types, the rest of a title.
NICHES = [
    "психолог", "коуч", "юрист", "логопед", "нутрициолог", "психотерапевт",
    "наставник", "ментор", "диетолог", "адвокат", "астролог", "тренер",
    "педагог", "репетитор", "бухгалтер", "маркетолог", "стилист", "дизайнер",
    "риелтор", "нейропсихолог", "дефектолог", "сексолог", "гештальт", "психиатр",
]
TITLE_WORDS = ["онлайн", "практика", "школа", "клуб", "заметки", "блог", "помощь",
               "консультации", "канал", "сообщество", "разбор", "вопросы"]
CITIES = ["Москва", "Казань", "Сочи", "Пермь", "Омск", "Тула", "Уфа", "Самара"]
OTHER_SCRIPT = "ψυχολόγος συμβουλές 心理咨询 مستشار نفسي "

READER = {"id": 7101, "phone": "+79161234567", "code": "12345", "home_dc": 2,
          "first_name": "Анна", "username": "anna_reader", "access_hash": 880001}


def about_for(rng, niche, i):
    kind = i % 17
    if kind == 3:
        return ""
    if kind == 5:
        return (OTHER_SCRIPT * 40).strip()
    if kind == 7:
        return ("Очень длинное описание про " + niche + ". ") * 400
    if kind == 11:
        return "\u0000\u00a0\u200b  \t" + niche + " \ud7ff"
    return (f"Канал о том, как {niche} помогает людям. Консультации, разборы, "
            f"вопросы подписчиков. Город: {rng.choice(CITIES)}.")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channels", type=int, required=True)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    channels = []
    next_id = 100000
    base_date = 1765000000
    for i in range(args.channels):
        niche = NICHES[i % len(NICHES)]
        cid = next_id
        next_id += 1
        title = f"{niche.capitalize()} {rng.choice(TITLE_WORDS)} {i}"
        c = {"id": cid, "title": title, "about": about_for(rng, niche, i)}
        if i % 9 != 4:
            c["username"] = f"{niche_latin(niche)}_{i}"
        if i % 13 == 6:
            c["kind"] = "supergroup"
        if i % 19 == 2:
            c["members"] = 0  # Telegram leaves the count out
        elif i % 10 == 8:
            c["members"] = rng.randint(20, 190)  # too small to keep
        else:
            c["members"] = rng.randint(300, 90000)
        if i % 23 == 9:
            c["min"] = True
        posts = []
        for k in range(1, 4):
            tag = "#" + niche
            text = f"Пост {k}: {niche} отвечает на вопросы. {tag} #помощь"
            if k == 2:
                text = f"Разбор случая {k}\n\n  {tag}   подробнее в комментариях"
            posts.append({"id": k, "date": base_date + i * 10 + k, "text": text,
                          "replies": rng.randint(0, 60)})
        if i % 5 == 0:
            long_pin = ("Закреплённый пост о консультациях " + niche + ". ") * 60
            media = i % 10 == 0
            posts.append({"id": 10, "date": base_date + i * 10, "text": long_pin, "media": media})
            c["pinned"] = 10
        elif i % 7 == 1:
            c["pinned"] = 2  # the pinned post is also a found post
        c["posts"] = posts
        if c.get("kind") != "supergroup" and i % 3 == 0:
            group = {"id": next_id, "kind": "supergroup", "title": title + " — обсуждение",
                     "members": 50}
            next_id += 1
            c["linked_chat"] = group["id"]
            channels.append(group)
        channels.append(c)

    world = {"dcs": 2, "users": [READER], "channels": channels}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(world, f, ensure_ascii=False)


LATIN = {"а": "a", "б": "b", "в": "v", "г": "g", "д": "d", "е": "e", "ж": "zh", "з": "z",
         "и": "i", "й": "y", "к": "k", "л": "l", "м": "m", "н": "n", "о": "o", "п": "p",
         "р": "r", "с": "s", "т": "t", "у": "u", "ф": "f", "х": "h", "ц": "c", "ч": "ch",
         "ш": "sh", "щ": "sch", "ъ": "", "ы": "y", "ь": "", "э": "e", "ю": "yu", "я": "ya"}


def niche_latin(word):
    return "".join(LATIN.get(ch, ch) for ch in word)


if __name__ == "__main__":
    main()

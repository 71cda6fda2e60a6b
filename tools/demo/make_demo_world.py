#!/usr/bin/env python3
"""Writes the demo's Telegram for telegram-sandbox: public channels in six
advisory niches and the noise real discovery meets (adult channels, casinos,
crypto signals, job boards, news, channels with comments off, private
channels), city groups and a forum per niche where people ask for
specialists among the usual talk, with Russian titles, descriptions with contact usernames, pinned
posts, hashtags in posts and commenters who ask, thank, react, advertise or
are bots, over the last 30 days before --now.

The same seed, size and --now always give the same file.

    make_demo_world.py --out world.json [--seed 2026] [--size full|small] [--now EPOCH]
"""

import argparse
import json
import random
import time

DEMO_USER = {"id": 9001, "phone": "+79995550001", "code": "22222", "home_dc": 2,
             "first_name": "Демо", "last_name": "Пользователь", "username": "zentrik_demo",
             "access_hash": 4242001}

# niche: (title words, hashtags, questions, stories)
NICHES = {
    "психолог": (
        ["Психолог онлайн", "Психология отношений", "Заметки психолога", "Психолог рядом",
         "Кабинет психолога", "Психолог о тревоге", "Семейный психолог", "Психолог для мам"],
        ["психолог", "психология", "психологонлайн", "психологпомощь", "тревога", "отношения"],
        ["Посоветуйте, пожалуйста, психолога, который работает с тревогой?",
         "Сколько стоит консультация у вас? Хочу записаться на следующей неделе.",
         "Ищу психолога для подростка, к кому обратиться в Москве?",
         "Подскажите, как записаться к вам на консультацию?",
         "Нужен специалист по паническим атакам, можете кого-то порекомендовать?",
         "Работаете ли вы с парами? Хотим прийти вдвоём.",
         "Как понять, что пора идти к психологу?"],
        ["У меня то же самое, уже полгода не справляюсь с тревогой и не понимаю, что делать.",
         "Я тоже так жила много лет, боюсь, что сама не выберусь.",
         "Со мной такое было после развода, до сих пор не могу прийти в себя.",
         "Муж не понимает, что мне плохо, я уже не справляюсь одна."],
    ),
    "юрист": (
        ["Юрист онлайн", "Юридическая помощь", "Юрист по семейным делам", "Заметки юриста",
         "Юрист для бизнеса", "Адвокат и юрист", "Юрист по недвижимости"],
        ["юрист", "юридическаяпомощь", "юристонлайн", "право", "адвокат"],
        ["Посоветуйте юриста по разделу имущества, очень нужно.",
         "Сколько стоит ваша консультация по наследству?",
         "Нужен специалист по трудовым спорам, к кому обратиться?",
         "Подскажите, можно ли записаться к вам на консультацию онлайн?",
         "Ищу юриста, чтобы составить договор аренды."],
        ["У меня похожая ситуация с арендодателем, не понимаю, что делать дальше.",
         "Я тоже попала на штраф, боюсь, что суд не выиграть."],
    ),
    "бухгалтер": (
        ["Бухгалтер онлайн", "Бухгалтерия для ИП", "Заметки бухгалтера", "Бухгалтер и налоги",
         "Налоги без паники", "Бухгалтер для самозанятых"],
        ["бухгалтер", "бухгалтерия", "налоги", "бухгалтеронлайн", "ип"],
        ["Посоветуйте бухгалтера на аутсорс для ИП на УСН?",
         "Сколько стоит сдать декларацию через вас?",
         "Ищу бухгалтера для небольшого интернет-магазина, есть свободные места?",
         "Нужен специалист по 3-НДФЛ, подскажите, к кому обратиться."],
        ["У меня то же самое, налоговая прислала требование, не понимаю, что отвечать."],
    ),
    "фитнес тренер": (
        ["Фитнес тренер онлайн", "Фитнес дома", "Тренер по фитнесу", "Фитнес после родов",
         "Фитнес тренер Анна", "Спорт и фитнес для начинающих"],
        ["фитнес", "фитнестренер", "тренировки", "фитнесдома", "похудение"],
        ["Посоветуйте тренера для онлайн-тренировок после травмы колена?",
         "Сколько стоит ваше ведение на месяц? Хочу записаться.",
         "Ищу тренера, который составит программу для дома.",
         "Подскажите, как попасть к вам на персональные тренировки?"],
        ["У меня тоже болит спина после тренировок, боюсь продолжать сама."],
    ),
    "карьерный консультант": (
        ["Карьерный консультант", "Карьера и работа", "Карьерный коуч", "Заметки карьерного консультанта",
         "Резюме и собеседования", "Карьерный консультант онлайн"],
        ["карьера", "карьерныйконсультант", "резюме", "собеседование", "поискработы"],
        ["Посоветуйте карьерного консультанта, хочу сменить профессию в 35.",
         "Сколько стоит разбор резюме у вас?",
         "Ищу специалиста, который поможет подготовиться к собеседованию.",
         "Как записаться к вам на карьерную консультацию?"],
        ["У меня то же самое: полгода без работы, не понимаю, куда двигаться.",
         "Я тоже выгорела на работе и боюсь уходить в никуда."],
    ),
    "детский психолог": (
        ["Детский психолог", "Воспитание без крика", "Мама и ребёнок", "Детский психолог онлайн",
         "Родителям о детях", "Подростки и родители"],
        ["детскийпсихолог", "воспитание", "родителям", "детскийпсихологонлайн", "подростки"],
        ["Посоветуйте детского психолога, у сына истерики каждый вечер.",
         "Сколько стоит консультация для родителей подростка?",
         "Ищу специалиста по адаптации ребёнка к саду, к кому обратиться?",
         "Подскажите, вы принимаете детей 5 лет?"],
        ["У меня дочь так же себя ведёт, я уже не справляюсь и не понимаю, что делать.",
         "Со мной такое было в детстве, боюсь повторить с сыном."],
    ),
}

THANKS = ["Спасибо большое за пост!", "Очень полезно, спасибо", "Благодарю, сохранила себе.",
          "Как всегда в точку, спасибо автору", "Спасибо, очень откликается"]
REACTIONS = ["👍", "+", "🔥🔥🔥", "❤️", "Класс", "Согласна", "ок", "💯"]
OPINIONS = ["Интересная мысль, но не со всем согласна.", "Хорошо написано, узнала себя в третьем пункте.",
            "А если человек сам не хочет ничего менять, это вообще работает?",
            "Думаю, многое зависит от ситуации."]
SPAM = ["Заработок от 5000 в день без вложений, пишите в личку!",
        "Мои услуги: раскрутка каналов, подписчики дёшево, пишите мне в лс",
        "Подписывайтесь на мой канал про крипту, там сигналы каждый день"]

FEMALE = ["Анна", "Мария", "Елена", "Ольга", "Наталья", "Ирина", "Светлана", "Татьяна", "Юлия", "Ксения",
          "Екатерина", "Дарья", "Полина", "Виктория", "Алина", "Вера", "Галина", "Людмила", "Марина"]
MALE = ["Дмитрий", "Алексей", "Сергей", "Андрей", "Иван", "Михаил", "Павел", "Артём", "Никита", "Роман", "Олег"]
SURNAMES = ["Иванов", "Смирнов", "Кузнецов", "Попов", "Соколов", "Лебедев", "Козлов", "Новиков", "Морозов",
            "Волков", "Алексеев", "Семенов", "Егоров", "Павлов", "Степанов", "Николаев"]
FIRST = FEMALE + MALE


def person(rng):
    """A first name and a surname of the same gender."""
    if rng.random() < 0.65:
        return rng.choice(FEMALE), rng.choice(SURNAMES) + "а"
    return rng.choice(MALE), rng.choice(SURNAMES)


TRANSLIT = str.maketrans({"а": "a", "б": "b", "в": "v", "г": "g", "д": "d", "е": "e", "ё": "e", "ж": "zh",
                          "з": "z", "и": "i", "й": "y", "к": "k", "л": "l", "м": "m", "н": "n", "о": "o",
                          "п": "p", "р": "r", "с": "s", "т": "t", "у": "u", "ф": "f", "х": "h", "ц": "c",
                          "ч": "ch", "ш": "sh", "щ": "sch", "ъ": "", "ы": "y", "ь": "", "э": "e", "ю": "yu",
                          "я": "ya", " ": "_", "-": "_", "|": "", ".": "", ",": "", "ё": "e"})

NOISE = [
    # (title, about, kind)
    ("Горячие знакомства 18+", "Только для взрослых 18+. Реклама: @adult_ads", "adult"),
    ("Казино Вулкан: бонусы", "Казино, ставки, фриспины каждый день. Пиши @casino_bonus_bot", "casino"),
    ("Крипто сигналы PRO", "Сигналы по крипте, памп, x10. VIP: @crypto_signals_admin", "crypto"),
    ("Вакансии удалённо", "Работа и вакансии каждый день. Разместить вакансию: @jobs_admin", "jobs"),
    ("Новости сегодня", "Главные новости дня. Связь: @news_today_admin", "news"),
    ("Ставки на спорт 24/7", "Прогнозы и ставки. Пиши @bets_master", "casino"),
    ("Заработок в интернете", "Заработок без вложений, схемы, арбитраж. @money_fast", "crypto"),
    ("Мемы и приколы", "Смешные картинки каждый день", "news"),
]


def translit(text):
    return text.lower().translate(TRANSLIT)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--size", choices=["full", "small"], default="full")
    ap.add_argument("--now", type=int, default=None, help="Unix time the posts lead up to (default: now)")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    now = args.now if args.now is not None else int(time.time())
    small = args.size == "small"
    per_niche = 6 if small else 40
    noise_copies = 1 if small else 8
    posts_range = (4, 6) if small else (10, 22)
    max_comments = 12 if small else 30

    users = [dict(DEMO_USER)]
    next_user = 20000
    taken_usernames = {DEMO_USER["username"]}

    def new_user(bot=False, with_username=True):
        nonlocal next_user
        next_user += 1
        first, last = person(rng)
        u = {"id": next_user, "phone": f"+7900{next_user:07d}", "first_name": first,
             "access_hash": 500000000 + next_user * 7}
        if rng.random() < 0.6:
            u["last_name"] = last
        if with_username:
            name = f"{translit(first)}_{translit(last)}{next_user - 20000}"
            if bot:
                name = f"helper{next_user}_bot"
            taken_usernames.add(name)
            u["username"] = name
        if bot:
            u["bot"] = True
        users.append(u)
        return u["id"]

    # A crowd of people per niche who come back under several posts, as real commenters do.
    crowds = {n: [new_user(with_username=rng.random() > 0.12) for _ in range(15 if small else 420)] for n in NICHES}
    bots = [new_user(bot=True) for _ in range(3 if small else 12)]
    spammers = [new_user() for _ in range(3 if small else 20)]

    channels = []
    next_channel = 1500000000

    def add_channel(entry):
        nonlocal next_channel
        next_channel += 1
        entry["id"] = next_channel
        entry["access_hash"] = 7000000000 + next_channel * 13
        channels.append(entry)
        return entry

    def comment_text(niche, questions, stories):
        r = rng.random()
        if r < 0.16:
            return rng.choice(questions)
        if r < 0.26:
            return rng.choice(stories)
        if r < 0.48:
            return rng.choice(THANKS)
        if r < 0.68:
            return rng.choice(REACTIONS)
        return rng.choice(OPINIONS)

    def make_posts(niche, titles_tags, questions, stories, with_comments, channel_id):
        posts = []
        n = rng.randint(*posts_range)
        dates = sorted(now - rng.randint(3600, 30 * 86400) for _ in range(n))
        comment_id = 1
        for i, date in enumerate(dates, start=1):
            tags = " ".join("#" + t for t in rng.sample(titles_tags, k=min(2, len(titles_tags))))
            text = (f"{rng.choice(POST_OPENERS)} {niche}: {rng.choice(POST_TOPICS)}. "
                    f"Пишите в комментариях, что думаете. {tags}")
            post = {"id": i, "date": date, "text": text}
            if rng.random() < 0.15:
                post["media"] = True
            if with_comments:
                count = int(rng.random() ** 2 * max_comments)
                comments = []
                crowd = crowds[niche]
                for _ in range(count):
                    c_date = min(now - 60, date + rng.randint(60, 3 * 86400))
                    r = rng.random()
                    entry = {"id": comment_id, "date": c_date}
                    if r < 0.04:
                        entry["from_user"] = rng.choice(bots)
                        entry["text"] = "Я бот, подпишитесь на рассылку: нажмите /start"
                    elif r < 0.08:
                        entry["from_user"] = rng.choice(spammers)
                        entry["text"] = rng.choice(SPAM)
                    elif r < 0.10:
                        entry["from_channel"] = channel_id
                        entry["text"] = "Спасибо всем за вопросы! Отвечу каждому в личных сообщениях."
                    else:
                        entry["from_user"] = rng.choice(crowd)
                        entry["text"] = comment_text(niche, questions, stories)
                        if rng.random() < 0.05:
                            entry["min"] = True
                    comments.append(entry)
                    comment_id += 1
                post["comments"] = comments
            posts.append(post)
        return posts

    for niche, (titles, tags, questions, stories) in NICHES.items():
        for i in range(per_niche):
            owner_first = rng.choice(FIRST)
            owner_name = f"{translit(owner_first)}_{translit(niche)}_{i}"
            title = f"{titles[i % len(titles)]} | {owner_first}" if i >= len(titles) else titles[i]
            username = f"{translit(titles[i % len(titles)])[:24].strip('_')}_{i}"
            comments_on = rng.random() > 0.15
            about = (f"{niche.capitalize()} с опытом {rng.randint(3, 20)} лет. "
                     f"Консультации онлайн и очно. Запись: @{owner_name}")
            if rng.random() < 0.3:
                about += f" Бот для записи: @{owner_name}_bot"
            if rng.random() < 0.2:
                about += f" Сайт и отзывы: t.me/{owner_name}_reviews"
            channel = add_channel({"title": title, "username": username, "about": about,
                                   "members": rng.randint(300, 60000)})
            if rng.random() < 0.1:
                del channel["members"]  # Telegram leaves the count out at times
            if comments_on:
                group = add_channel({"title": f"{title} — обсуждение", "kind": "supergroup",
                                     "members": rng.randint(50, 5000)})
                channel["linked_chat"] = group["id"]
            channel["posts"] = make_posts(niche, tags, questions, stories, comments_on, channel["id"])
            pinned = rng.choice(channel["posts"])
            pinned["text"] = (f"Закреплено. Я — {niche}, помогаю разобраться в себе и своей ситуации. "
                              f"Запись на консультацию: @{owner_name}. " + pinned["text"])
            channel["pinned"] = pinned["id"]

    def group_messages(niche, questions, stories, admins, first_id, count, days, asking=0.3):
        crowd = crowds[niche]
        dates = sorted(now - rng.randint(600, days * 86400) for _ in range(count))
        out = []
        for n, date in enumerate(dates):
            r = rng.random()
            entry = {"id": first_id + n, "date": date}
            if r < 0.06:
                entry["from_user"] = rng.choice(bots)
                entry["text"] = "Я бот чата: правила в закрепе, ссылки без разрешения удаляю"
            elif r < 0.12:
                entry["from_user"] = rng.choice(admins)
                entry["text"] = rng.choice(ADMIN_NOTES)
            elif r < 0.16:
                entry["from_user"] = rng.choice(spammers)
                entry["text"] = rng.choice(SPAM)
            else:
                entry["from_user"] = rng.choice(crowd)
                entry["text"] = rng.choice(questions) if rng.random() < asking else comment_text(niche, questions, stories)
            out.append(entry)
        return out

    # Public groups: a few city chats and one forum per niche, where people ask
    # for specialists among the usual talk.
    for niche, (titles, tags, questions, stories) in NICHES.items():
        stem = translit(niche)
        for k, city in enumerate(CITIES[:2 if small else 4]):
            admins = [new_user(), new_user()]
            group = add_channel({"title": f"{city}: ищу специалиста — {niche}, чат", "kind": "supergroup",
                                 "username": f"{stem}_{translit(city)}_chat", "members": rng.randint(800, 20000),
                                 "about": f"Городской чат {city}: советы, отзывы, поиск специалистов",
                                 "admins": admins})
            group["posts"] = group_messages(niche, questions, stories, admins, 1, 12 if small else 60, 13)
        admins = [new_user()]
        forum = add_channel({"title": f"Форум: {niche} и клиенты", "kind": "supergroup", "forum": True,
                             "username": f"{stem}_forum", "members": rng.randint(2000, 30000),
                             "about": f"Форум по темам: поиск специалиста ({niche}), отзывы, вопросы", "admins": admins})
        forum["posts"] = group_messages(niche, questions, stories, admins, 1, 3, 13)
        topics = []
        next_id = len(forum["posts"]) + 1
        for title in ("Ищу специалиста", "Отзывы и рекомендации", "Болталка"):
            asking = 0.7 if title == "Ищу специалиста" else 0.2
            msgs = group_messages(niche, questions, stories, admins, next_id + 1, 8 if small else 30, 13, asking)
            topics.append({"id": next_id, "title": title, "date": now - 60 * 86400, "messages": msgs})
            next_id += len(msgs) + 1
        forum["topics"] = topics

    for copy in range(noise_copies):
        for j, (title, about, kind) in enumerate(NOISE):
            t = title if copy == 0 else f"{title} {copy + 1}"
            channel = add_channel({"title": t, "username": f"{translit(title)[:24].strip('_')}_{copy}",
                                   "about": about, "members": rng.randint(1000, 200000)})
            channel["posts"] = make_posts("новости", ["новости", "заработок", "ставки"], OPINIONS, OPINIONS, False,
                                          channel["id"])
        # Private channels and channels with comments off in the niches.
        for niche in NICHES:
            add_channel({"title": f"{NICHES[niche][0][0]} закрытый клуб {copy + 1}",
                         "username": f"{translit(niche)}_private_{copy}", "private": True,
                         "about": "Закрытый канал по подписке"})

    world = {
        "dcs": 2,
        "users": users,
        "channels": channels,
        "login_token_seconds": 60,
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(world, f, ensure_ascii=False, indent=None, separators=(",", ":"))


CITIES = ["Москва", "Казань", "Екатеринбург", "Новосибирск"]
ADMIN_NOTES = ["Напоминаю правила чата: реклама только по согласованию с админами.",
               "Коллеги, ищите специалиста в профильной ветке, пожалуйста.",
               "Закрепил список проверенных специалистов, смотрите в закрепе."]

POST_OPENERS = ["Сегодня о важном:", "Разбираем вопрос подписчицы —", "Короткий пост про то, как работает",
                "Частая ситуация, с которой приходят к специалисту, если вы", "Три мысли на тему"]
POST_TOPICS = ["с чего начать, если всё навалилось", "как понять, что нужна помощь",
               "что делать, когда не хватает сил", "почему откладывать решение дороже",
               "как выбрать специалиста и не ошибиться", "что мешает попросить о помощи"]

if __name__ == "__main__":
    main()

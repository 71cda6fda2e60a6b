#!/usr/bin/env python3
"""Expands a short recipe into a sandbox world file (see world.h for the format).

    make_world.py RECIPE.json > world.json      (or the recipe on standard input)

Recipe:
  {"now": unix seconds (default: the current time), "seed": 1,
   "reader": {"id", "phone", "code"}       the signed-in account (defaults below),
   "people": {"anna": {"first_name", "last_name", "username", "bot", "min"}},
   "channels": [{"key"*, "title", "username", "about", "pinned_text", "members",
                 "private", "invalid", "comments": true (a linked discussion group),
                 "posts": [{"age_hours" (default: 1 + index), "text", "media",
                            "replies" (the counter, default: the comments),
                            "comments": N | [author or {"by", "text", "text_hex", "media"}]}]}],
                 "group_username" (the discussion group's, so a search can meet it directly),
   "groups": [{"key"*, "title", "username", "about", "members", "admins": [author, ...],
               "messages": [author or {"by", "text", "age_hours"}],
               "forum": false, "topics": [{"title"*, "messages": [as above]}]}]   public groups,
   "bulk": {"channels", "posts", "comments"}   that many more channels of posts of comments,
   "channel_search": {"query": ["channel key", ...]}}

Authors: a people key (a person; unknown keys become people with that username),
"bot:NAME", "nousername:N", "min:KEY" (a person seen as a min user), "channel" (the
channel itself) and "anonymous" (an anonymous admin of the discussion group).
A comment given as a number N is N comments by N distinct generated people.
"""
import json
import random
import sys
import time

READER = {"id": 1000, "phone": "+79990001000", "code": "24680"}


class Builder:
    def __init__(self, recipe):
        self.now = int(recipe.get("now", time.time()))
        self.rng = random.Random(recipe.get("seed", 1))
        reader = dict(READER, **recipe.get("reader", {}))
        self.users = [{"id": reader["id"], "phone": reader["phone"], "code": reader["code"],
                       "first_name": "Reader", "username": "sandbox_reader", "home_dc": 1}]
        self.people = {}
        self.recipe_people = recipe.get("people", {})
        self.next_user = 2000
        # Far above the people, whose ids grow with the world.
        self.next_channel = 1000000
        self.channels = []
        self.by_key = {}

    def person(self, key, **extra):
        if key in self.people:
            return self.people[key]
        props = dict(self.recipe_people.get(key, {}), **extra)
        uid = self.next_user
        self.next_user += 1
        user = {"id": uid, "phone": "+7999%07d" % uid, "first_name": props.get("first_name", key.capitalize())}
        for field in ("last_name", "first_name_hex"):
            if field in props:
                user[field] = props[field]
        if props.get("username", key) is not None:
            user["username"] = props.get("username", key)
        if props.get("bot"):
            user["bot"] = True
        self.users.append(user)
        self.people[key] = uid
        return uid

    def comment(self, author, channel_id, group_id, index):
        props = author if isinstance(author, dict) else {"by": author}
        by = props.get("by", "person%d" % index)
        out = {}
        if by == "channel":
            out["from_channel"] = channel_id
        elif by == "anonymous":
            out["from_channel"] = group_id
        elif by.startswith("bot:"):
            out["from_user"] = self.person(by, username=by[4:], bot=True)
        elif by.startswith("nousername:"):
            out["from_user"] = self.person(by, username=None)
        elif by.startswith("min:"):
            out["from_user"] = self.person(by[4:])
            out["min"] = True
        else:
            out["from_user"] = self.person(by)
        if "text_hex" in props:
            out["text_hex"] = props["text_hex"]
        else:
            out["text"] = props.get("text", "Спасибо, очень полезный пост номер %d" % index)
        if props.get("media"):
            out["media"] = True
        return out

    def channel(self, props):
        cid, gid = self.next_channel, self.next_channel + 1
        self.next_channel += 2
        key = props["key"]
        discussion = props.get("comments", True)
        ch = {"id": cid, "title": props.get("title", "Канал " + key), "username": props.get("username", key),
              "about": props.get("about", ""), "members": props.get("members", 1500)}
        if ch["username"] is None:
            del ch["username"]
        for flag in ("private", "invalid"):
            if props.get(flag):
                ch[flag] = True
        posts = []
        for i, p in enumerate(props.get("posts", [])):
            post = {"id": i + 1, "date": self.now - int(p.get("age_hours", 1 + i) * 3600),
                    "text": p.get("text", "Пост %d канала %s о том, как справиться с тревогой" % (i + 1, key))}
            if p.get("media"):
                post["media"] = True
            comments = p.get("comments", 0)
            if isinstance(comments, int):
                comments = ["%s_reader%d" % (key, n) for n in range(comments)]
            post["comments"] = [self.comment(a, cid, gid, n) for n, a in enumerate(comments)] if discussion else []
            if "replies" in p:
                post["replies"] = p["replies"]
            posts.append(post)
        if "pinned_text" in props:
            posts.append({"id": len(posts) + 1, "date": self.now - 400 * 86400, "text": props["pinned_text"]})
            ch["pinned"] = len(posts)
        ch["posts"] = posts
        if discussion:
            ch["linked_chat"] = gid
            group = {"id": gid, "title": ch["title"] + " — обсуждение", "kind": "supergroup"}
            if props.get("group_username"):
                group["username"] = props["group_username"]
                group["members"] = ch["members"]
            self.channels.append(group)
        self.channels.append(ch)
        self.by_key[key] = cid

    def messages(self, authors, gid, first_id, default_age):
        out = []
        for n, a in enumerate(authors):
            m = self.comment(a, gid, gid, n)
            age = a.get("age_hours", default_age) if isinstance(a, dict) else default_age
            m["id"] = first_id + n
            m["date"] = self.now - int(age * 3600) + n * 60
            out.append(m)
        return out

    def group(self, props):
        gid = self.next_channel
        self.next_channel += 2
        key = props["key"]
        g = {"id": gid, "title": props.get("title", "Группа " + key), "kind": "supergroup",
             "username": props.get("username", key), "about": props.get("about", ""),
             "members": props.get("members", 3000)}
        g["admins"] = [self.person(a) for a in props.get("admins", [])]
        g["posts"] = self.messages(props.get("messages", []), gid, 1, 2)
        next_id = len(g["posts"]) + 1
        if props.get("forum"):
            g["forum"] = True
            g["topics"] = []
            for t in props.get("topics", []):
                msgs = self.messages(t.get("messages", []), gid, next_id + 1, 3)
                g["topics"].append({"id": next_id, "title": t["title"], "date": self.now - 30 * 86400,
                                    "messages": msgs})
                next_id += len(msgs) + 1
        self.channels.append(g)
        self.by_key[key] = gid

    def bulk(self, props):
        for c in range(props.get("channels", 0)):
            self.channel({"key": "bulk%03d" % c,
                          "posts": [{"comments": props.get("comments", 0)} for _ in range(props.get("posts", 0))]})


def main():
    recipe = json.load(open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin)
    b = Builder(recipe)
    for props in recipe.get("channels", []):
        b.channel(props)
    for props in recipe.get("groups", []):
        b.group(props)
    b.bulk(recipe.get("bulk", {}))
    world = {"dcs": 2, "users": b.users, "channels": b.channels}
    if "channel_search" in recipe:
        world["channel_search"] = {q: [b.by_key[k] for k in keys] for q, keys in recipe["channel_search"].items()}
    json.dump(world, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()

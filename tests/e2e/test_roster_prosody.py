"""The roster of an account through the stand-in against a real Prosody: a
roster seeded in the server's store arrives as groups, contacts and entries
in the order the interface relies on; a slixmpp client of the same user
(another resource) edits the server roster and its pushes add, change and
remove entries; the interface's own edits reach the server and come back as
pushes; a metacontact order regroups entries and is stored in private
storage; removing the account drops its model without touching the server.
"""
import json
import os
import subprocess
import sys

from e2ecase import SETTLE, LoginCase, main
from testbed import prosody, stop
from testbed.backend import BackendError

USERS = {"alice": "alice-Pw-81", "ann": "ann-Pw-82", "bob": "bob-Pw-83", "cat": "cat-Pw-84",
         "dave": "dave-Pw-85", "eve": "eve-Pw-86"}

# alice's roster as the server holds it before the first login:
# (contact, name, groups, subscription). Two items share name and group.
SEEDED = [("ann@localhost", "Ann", ["Friends"], "both"),
          ("ann2@localhost", "Ann", ["Friends"], "both"),
          ("bob@localhost", "", [], "to"),
          ("cat@localhost", "Cat", ["Work"], "from")]

EDITOR = r'''
import asyncio, json, sys
from testbed.peer import client
from slixmpp.xmlstream import ET

jid, password, ops = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
c = client(jid, password)
NS = "jabber:iq:roster"
loop = asyncio.get_event_loop()
result = {"ok": False}

async def run():
    try:
        for op in (ops if isinstance(ops, list) else []):
            iq = c.make_iq_set()
            q = ET.SubElement(iq.xml, "{%s}query" % NS)
            item = ET.SubElement(q, "{%s}item" % NS, jid=op["jid"])
            if op.get("remove"):
                item.set("subscription", "remove")
            if op.get("name"):
                item.set("name", op["name"])
            for g in op.get("groups", []):
                ET.SubElement(item, "{%s}group" % NS).text = g
            await iq.send(timeout=10)
        if ops == []:
            got = await c.get_roster(timeout=10)
            result["roster"] = sorted(str(j) for j in got["roster"]["items"])
        if ops == "private":
            iq = c.make_iq_get()
            q = ET.SubElement(iq.xml, "{jabber:iq:private}query")
            ET.SubElement(q, "{storage:metacontacts}storage")
            r = await iq.send(timeout=10)
            result["meta"] = [dict(m.attrib) for m in r.xml.iter("{storage:metacontacts}meta")]
        result["ok"] = True
    finally:
        print(json.dumps(result), flush=True)
        c.disconnect()

c.add_event_handler("session_start", lambda _: asyncio.ensure_future(run()))
c.add_event_handler("disconnected", lambda *_: loop.stop())
c.connect(address=("127.0.0.1", 5222))
loop.call_later(30, loop.stop)
loop.run_forever()
'''


def _lua(s):
    return '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')


def seed_roster(info, user, items):
    """Writes the user's roster straight into Prosody's store (read when a
    session starts)."""
    d = os.path.join(info["dir"], "data", info["domain"].replace(".", "%2e"), "roster")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, user + ".dat"), "w") as f:
        f.write('return {\n\t[false] = { ["version"] = 1; };\n')
        for jid, name, groups, sub in items:
            g = "".join("[%s] = true; " % _lua(x) for x in groups)
            n = ' ["name"] = %s;' % _lua(name) if name else ""
            f.write('\t[%s] = { ["subscription"] = %s; ["groups"] = { %s};%s };\n'
                    % (_lua(jid), _lua(sub), g, n))
        f.write("};\n")


def props(value):
    """A map as the stand-in writes it: an object, or {"map": [[k, v], ...]}."""
    if isinstance(value, dict) and list(value) == ["map"]:
        return {k: v for k, v in value["map"]}
    return value


ROSTER = ("notify_rosterGroupAdded", "notify_rosterGroupChanged", "notify_rosterGroupRemoved",
          "notify_rosterContactAdded", "notify_rosterContactChanged",
          "notify_rosterContactGroupAdded", "notify_rosterContactGroupChanged",
          "notify_rosterContactGroupRemoved", "notify_rosterContactRemoved",
          "notify_rosterEntryAdded", "notify_rosterEntryChanged",
          "notify_rosterEntryContactChanged", "notify_rosterEntryRemoved")


class Roster(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody.start(users=USERS, trust=True, modules=["private"])
        seed_roster(cls.server, "alice", SEEDED)
        cls.start_backend()
        cls.uuid = cls.account("alice@localhost", "127.0.0.1", USERS["alice"], "tovi", True)
        cls.login_mark = cls.backend.mark()
        cls.backend.login(cls.uuid)

    @classmethod
    def tearDownClass(cls):
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        assert not problems, problems

    def wait_roster_events(self, since, n):
        """Waits until ``n`` roster notifications have come from ``since`` on."""
        seen = []

        def count(e):
            if e.get("kind") == "notify" and e.get("method") in ROSTER:
                seen.append(e)
            return len(seen) >= n
        self.backend.wait(count, since=since, what="%d roster notifications" % n)

    def roster_events(self, since):
        self.backend.settle(SETTLE)
        out = []
        for e in self.backend.notify_events(since):
            if e["method"] in ROSTER:
                a = {k: props(v) for k, v in
                     ((p[0], p[1]) for p in e["args"])}
                out.append((e["method"][len("notify_roster"):], a))
        return out

    def edit(self, ops):
        """Runs the editor as alice/editor; its roster when ops is empty."""
        env = dict(os.environ, PYTHONPATH=os.path.join(
            os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testbed"))
        p = subprocess.run([sys.executable, "-c", EDITOR, "alice@localhost/editor",
                            USERS["alice"], json.dumps(ops)], env=env, capture_output=True,
                           text=True, timeout=60)
        lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
        self.assertTrue(lines and json.loads(lines[-1])["ok"], p.stdout + p.stderr)
        return json.loads(lines[-1])

    def entry_of(self, evs, address):
        added = [a for m, a in evs if m == "EntryAdded"
                 and a["entry_props"]["address"] == address]
        self.assertEqual(len(added), 1, evs)
        return added[0]

    def call(self, method, *args):
        since = self.backend.request(method, *args)
        ev = self.backend.wait(lambda e: e.get("kind") == "reply"
                               and e.get("method") == method + "_ret", since=since)
        return props(dict((p[0], p[1]) for p in ev["args"])["ret"])

    def test_a_seeded_roster_arrives_in_order(self):
        evs = self.roster_events(self.login_mark)
        names = [m for m, _ in evs]
        self.assertNotIn("GroupRemoved", names)
        groups = {a["props"]["name"]: (i, a) for i, (m, a) in enumerate(evs)
                  if m == "GroupAdded"}
        self.assertEqual(sorted(groups), ["Friends", "Work"])
        for _, a in groups.values():
            self.assertEqual(a["props"]["type"], "User")
            self.assertGreaterEqual(a["group_id"], 2)
        contacts = {a["contact_id"]: (i, a) for i, (m, a) in enumerate(evs)
                    if m == "ContactAdded"}
        # Ann's two items share one contact; Bob (no groups, no name) is in
        # "General" under his address.
        self.assertEqual(sorted(a["contact_props"]["name"] for _, a in contacts.values()),
                         ["Ann", "Cat", "bob@localhost"])
        for address, name, groups_, sub in SEEDED:
            with self.subTest(address):
                e = self.entry_of(evs, address)
                p = e["entry_props"]
                self.assertEqual((p["accountUUID"], p["sub"], p["ask"]), (self.uuid, sub, False))
                i_added = next(i for i, (m, a) in enumerate(evs) if m == "EntryAdded"
                               and a["entry_id"] == e["entry_id"])
                changed = [i for i, (m, a) in enumerate(evs) if m == "EntryChanged"
                           and a["entry_id"] == e["entry_id"]]
                self.assertTrue(changed and changed[0] > i_added, evs)
                ci, c = contacts[e["contact_id"]]
                self.assertLess(ci, i_added)
                want_group = groups[groups_[0]][1]["group_id"] if groups_ else 0
                self.assertEqual(c["group_id"], want_group)
                if groups_:
                    self.assertLess(groups[groups_[0]][0], ci)
                # The getter agrees with what was posted.
                self.assertEqual(self.call("rosterEntryGetProps", ("entry_id", e["entry_id"])),
                                 p)
        ann = self.entry_of(evs, "ann@localhost")
        ann2 = self.entry_of(evs, "ann2@localhost")
        self.assertEqual(ann["contact_id"], ann2["contact_id"])
        self.assertEqual(sorted([ann["entry_props"]["pos"], ann2["entry_props"]["pos"]]), [0, 1])
        # Everything before the status: the account goes online after its roster.
        status = max(i for i, e in enumerate(self.backend.notify_events(self.login_mark))
                     if e["method"] == "notify_statusUpdated")
        last = max(i for i, e in enumerate(self.backend.notify_events(self.login_mark))
                   if e["method"] in ROSTER)
        self.assertLess(last, status)

    def test_b_pushes_add_change_remove(self):
        since = self.backend.mark()
        self.edit([{"jid": "dave@localhost", "name": "Dave", "groups": ["Work"]}])
        self.backend.wait_notify("notify_rosterEntryChanged", since=since)
        evs = self.roster_events(since)
        self.assertEqual([m for m, _ in evs], ["ContactAdded", "EntryAdded", "EntryChanged"], evs)
        work = evs[0][1]["group_id"]
        self.assertEqual(self.call("rosterGroupGetProps", ("group_id", work))["name"], "Work")
        entry = evs[1][1]["entry_id"]
        old_contact = evs[1][1]["contact_id"]
        self.assertEqual(evs[1][1]["entry_props"]["sub"], "none")

        # Another group: a new group and contact, the entry moves, the old
        # contact goes.
        since = self.backend.mark()
        self.edit([{"jid": "dave@localhost", "name": "Dave", "groups": ["Family"]}])
        self.backend.wait_notify("notify_rosterEntryChanged", since=since, entry_id=entry)
        evs = self.roster_events(since)
        self.assertEqual([m for m, _ in evs], ["GroupAdded", "ContactAdded", "EntryContactChanged",
                                               "ContactRemoved", "EntryChanged"], evs)
        self.assertEqual(evs[0][1]["props"]["name"], "Family")
        new_contact = evs[1][1]["contact_id"]
        self.assertEqual(evs[2][1], {"entry_id": entry, "contact_old_id": old_contact,
                                     "contact_new_id": new_contact})
        self.assertEqual(evs[3][1], {"contact_id": old_contact})

        # A new name only: the entry changes where it is.
        since = self.backend.mark()
        self.edit([{"jid": "dave@localhost", "name": "David", "groups": ["Family"]}])
        self.backend.wait_notify("notify_rosterEntryChanged", since=since, entry_id=entry)
        self.assertEqual([m for m, _ in self.roster_events(since)], ["EntryChanged"])

        # Removed: the entry and its contact; the empty group stays until a fetch.
        since = self.backend.mark()
        self.edit([{"jid": "dave@localhost", "remove": True}])
        self.backend.wait_notify("notify_rosterContactRemoved", since=since)
        evs = self.roster_events(since)
        self.assertEqual(evs, [("EntryRemoved", {"entry_id": entry}),
                               ("ContactRemoved", {"contact_id": new_contact})])

    def test_c_interface_edits_reach_the_server(self):
        evs = self.roster_events(self.login_mark)
        cat = self.entry_of(evs, "cat@localhost")
        # A new entry in another spelling: stored prepared, so the server's
        # push for it finds it.
        since = self.backend.mark()
        eid = self.call("rosterEntryAdd", ("contact_id", cat["contact_id"]),
                        ("accountUUID", self.uuid), ("address", "EVE@LocalHost/desk"),
                        ("myNick", "Alice"), ("reason", "hi"), ("pos", -1))
        self.assertGreaterEqual(eid, 0)
        self.backend.wait_notify("notify_rosterEntryChanged", since=since, entry_id=eid)
        evs = self.roster_events(since)
        self.assertEqual([m for m, _ in evs][:2], ["EntryAdded", "EntryChanged"], evs)
        self.assertEqual(evs[0][1]["entry_props"]["address"], "eve@localhost")
        self.assertNotIn("EntryRemoved", [m for m, _ in evs])
        out = self.xml_out(self.uuid, since)
        self.assertIn("eve@localhost", out)
        self.assertIn("subscribe", out)
        # Renaming the contact writes both entries; the server keeps the name.
        self.backend.request("rosterContactRename", ("contact_id", cat["contact_id"]),
                             ("name", "Cathy"))
        self.backend.wait_notify("notify_rosterContactChanged", since=since)
        self.backend.settle(1.0)
        roster = self.edit([])["roster"]
        self.assertIn("eve@localhost", roster)
        # The entry goes from the server roster too.
        since = self.backend.mark()
        self.backend.request("rosterEntryRemove", ("entry_id", eid), ("modify_server_roster", True))
        self.backend.wait_notify("notify_rosterEntryRemoved", since=since, entry_id=eid)
        self.backend.settle(1.0)
        self.assertNotIn("eve@localhost", self.edit([])["roster"])

    def test_d_metacontact_order_is_stored(self):
        evs = self.roster_events(self.login_mark)
        ann, ann2, cat = (self.entry_of(evs, a) for a in
                          ("ann@localhost", "ann2@localhost", "cat@localhost"))
        since = self.backend.mark()
        self.backend.request("rosterContactSetMetacontactOrder",
                             ("contact_id", ann["contact_id"]),
                             ("entry_ids", [cat["entry_id"], ann["entry_id"]]))
        # The last two changes follow the removal: wait for all six.
        self.wait_roster_events(since, 6)
        evs = self.roster_events(since)
        after = self.backend.mark()
        # The new tag goes to the contact's entries in their order, which is
        # the order the server listed them in.
        first, second = sorted((ann, ann2), key=lambda e: e["entry_props"]["pos"])
        self.assertEqual(evs, [
            ("EntryChanged", {"entry_id": first["entry_id"],
                              "entry_props": first["entry_props"]}),
            ("EntryChanged", {"entry_id": second["entry_id"],
                              "entry_props": second["entry_props"]}),
            ("EntryContactChanged", {"entry_id": cat["entry_id"],
                                     "contact_old_id": cat["contact_id"],
                                     "contact_new_id": ann["contact_id"]}),
            ("ContactRemoved", {"contact_id": cat["contact_id"]}),
            ("EntryChanged", {"entry_id": cat["entry_id"], "entry_props": dict(
                cat["entry_props"], pos=2)}),
            ("EntryChanged", {"entry_id": ann["entry_id"],
                              "entry_props": ann["entry_props"]})], evs)
        # Written 4 s after the last change; the saved entries are then
        # written to the roster again, and the server pushes them back.
        self.backend.wait_notify("notify_rosterEntryChanged", since=after, timeout=15,
                                 entry_id=cat["entry_id"])
        metas = {m["jid"]: m for m in self.edit("private")["meta"]}
        self.assertEqual(sorted(metas), ["ann2@localhost", "ann@localhost", "cat@localhost"])
        self.assertEqual(len({m["tag"] for m in metas.values()}), 1)
        self.assertEqual((metas["cat@localhost"]["order"], metas["ann@localhost"]["order"]),
                         ("2", "1"))

    def test_e_remove_account_keeps_the_server_roster(self):
        since = self.backend.mark()
        self.backend.remove_account(self.uuid)
        self.backend.wait_notify("notify_rosterGroupRemoved", since=since)
        evs = self.roster_events(since)
        names = [m for m, _ in evs]
        self.assertEqual(names.count("EntryRemoved"), len(SEEDED))
        removed = [a["entry_id"] for m, a in evs if m == "EntryRemoved"]
        self.assertEqual(removed, sorted(removed))
        # Ann's metacontact (with Cat's entry since test_d) and Bob's.
        self.assertEqual(names.count("ContactRemoved"), 2)
        self.assertIn("GroupRemoved", names)
        self.assertFalse(self.backend.notifies("notify_statusUpdated", since))
        roster = self.edit([])["roster"]
        for address, *_ in SEEDED:
            self.assertIn(address, roster)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Crash safety of the state file: the real service is killed (SIGKILL) at random moments while
state updates run (Basic credential changes through the console API and employee sign-ins through
the simulated cloud gateway), a few hundred times. After each kill the state file must parse and
hold either the old or the new values of each update, never a mix, and nothing acknowledged may be
lost; a temporary ".state-" file left behind (or planted) is never read back and is gone after the
next start.

Runs in a network namespace of its own (see harness.py). About 30 to 60 seconds.
Tunables: TAVO_CRASH_ROUNDS (default 300), TAVO_CRASH_SECONDS (time cap, default 90).
"""
import json
import os
import random
import stat
import sys
import threading
import time

import harness
from harness import Checks, Store, basic, request

ROUNDS = int(os.environ.get("TAVO_CRASH_ROUNDS", "300"))
TIME_CAP = float(os.environ.get("TAVO_CRASH_SECONDS", "90"))
LOGINS_PER_ROUND = 6  # the sign-in limiter allows 10 a minute per address; a restart forgets it


def read_state(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def temp_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".state-"))


class Updater(threading.Thread):
    """Sign-ins and credential changes one after another, as fast as the service takes them, until
    the service dies. Each credential change k sets user u<k> with password p<k>-<random>, recorded
    before it is sent; acknowledged changes and sign-ins are counted."""

    def __init__(self, store, passwords, counter):
        super().__init__(daemon=True)
        self.store, self.passwords, self.counter = store, passwords, counter
        self.acked_index = -1      # highest k whose change was answered 200
        self.acked_logins = 0
        self.refused = []          # unexpected answers (not a connection failure)

    def run(self):
        cookie = None
        logins = 0
        for step in range(200):
            try:
                if cookie is None or (step % 5 == 4 and logins < LOGINS_PER_ROUND):
                    logins += 1
                    cookie = self.store.sign_in()
                    if cookie is None:
                        self.refused.append("sign-in refused")
                        return
                    self.acked_logins += 1
                    continue
                k = self.counter[0]
                self.counter[0] += 1
                user, password = f"u{k}", f"p{k}-{random.getrandbits(40):x}"
                self.passwords[user] = password
                status, _, body = request(self.store.port, "PUT", "/api/basic-auth",
                                          json.dumps({"username": user, "password": password}),
                                          {"Cookie": cookie, "Content-Type": "application/json"}, timeout=5)
                if status != 200:
                    self.refused.append(f"PUT /api/basic-auth: {status} {body[:120]!r}")
                    return
                self.acked_index = k
            except (OSError, ValueError):
                return  # the service was killed


def user_index(user):
    return int(user[1:]) if user.startswith("u") and user[1:].isdigit() else -1


def main():
    harness.enter_private_network()
    checks = Checks()
    store = Store()
    try:
        store.bind()
        store.start_sim()
        store.start_service()
        cookie = store.sign_in()
        checks.check(cookie is not None, "the simulated employee signs in")
        first_user, first_password = store.basic_credentials(cookie)
        passwords = {first_user: first_password}
        store.stop_service()

        before = read_state(store.state)
        device_sn, binding = before["deviceSN"], before.get("binding")
        counter = [0]
        started = time.monotonic()
        kills = leftovers = planted = changes = 0
        problems = []

        def problem(text):
            if len(problems) < 20:
                print("FAIL " + text, flush=True)
            problems.append(text)

        for round_no in range(ROUNDS):
            if time.monotonic() - started > TIME_CAP:
                break
            # A leftover from the last kill, or else now and then a planted one that would change
            # everything if it were read: neither may be read, both must be gone after the start.
            left = temp_files(store.state_dir)
            leftovers += bool(left)
            if not left and round_no % 4 == 1:
                decoy = dict(before, deviceSN="d" * 64, basicUsername="decoy", password="decoy-password",
                             credentialVersion=10 ** 9)
                with open(os.path.join(store.state_dir, ".state-Zq9x1a"), "w") as f:
                    json.dump(decoy, f)
                planted += 1
                left = temp_files(store.state_dir)

            store.start_service()
            if temp_files(store.state_dir):
                problem(f"round {round_no}: temporary files {temp_files(store.state_dir)} still there after the start")
            _, _, body = request(store.port, "GET", "/api/status")
            if json.loads(body)["data"]["deviceSN"] != device_sn:
                problem(f"round {round_no}: the service reads another deviceSN")
            # The user and password the service holds belong together (a mix would be refused).
            user = before["basicUsername"]
            status, _, _ = request(store.port, "GET", "/openapi/openapi.json",
                                   headers={"Authorization": basic(user, passwords.get(user, "?"))})
            if status != 200:
                problem(f"round {round_no}: Basic {user} with its password answers {status}")

            updater = Updater(store, passwords, counter)
            updater.start()
            time.sleep(random.uniform(0.0, 0.06))
            store.kill_service()
            kills += 1
            updater.join(timeout=30)
            for r in updater.refused:
                problem(f"round {round_no}: {r}")

            try:
                after = read_state(store.state)
            except (OSError, ValueError) as e:
                problem(f"round {round_no}: the state file does not parse after the kill: {e}")
                break
            mode = stat.S_IMODE(os.stat(store.state).st_mode)
            if mode != 0o600:
                problem(f"round {round_no}: state file mode {oct(mode)}")
            if after.get("deviceSN") != device_sn or after.get("binding") != binding:
                problem(f"round {round_no}: deviceSN or binding changed")
            user, old_user = after.get("basicUsername"), before.get("basicUsername")
            if user not in passwords:
                problem(f"round {round_no}: unknown Basic user {user!r} in the file")
            cv, old_cv = after.get("credentialVersion", -1), before.get("credentialVersion", -1)
            if (user == old_user and cv != old_cv) or (user != old_user and cv <= old_cv):
                problem(f"round {round_no}: user {old_user}->{user} but credentialVersion {old_cv}->{cv}")
            if user_index(user) < updater.acked_index:
                problem(f"round {round_no}: acknowledged change u{updater.acked_index} lost (file has {user})")
            ev, old_ev = after.get("employeeVersion", -1), before.get("employeeVersion", -1)
            if ev < old_ev + updater.acked_logins or not after.get("employee"):
                problem(f"round {round_no}: employeeVersion {old_ev}->{ev} after {updater.acked_logins} acknowledged sign-ins")
            changes += (user != old_user) + (ev != old_ev)
            before = after

        # The state is still usable after the last kill: a start and an orderly stop.
        left = temp_files(store.state_dir)
        leftovers += bool(left)
        store.start_service()
        checks.check(not temp_files(store.state_dir), "no temporary state file after the last start")
        user = before["basicUsername"]
        status, _, _ = request(store.port, "GET", "/openapi/openapi.json",
                               headers={"Authorization": basic(user, passwords[user])})
        checks.check(status == 200, "the last credentials written are the ones in force")
        checks.check(store.stop_service() == 0, "the service stops cleanly after all the kills")

        elapsed = time.monotonic() - started
        print(f"{kills} kills in {elapsed:.1f} s; {changes} updates reached the file; "
              f"{leftovers} starts found a leftover temporary file, {planted} were planted")
        checks.check(kills >= min(ROUNDS, 100), f"at least {min(ROUNDS, 100)} kills ({kills})")
        checks.check(not problems, f"after every kill the state file is whole and consistent ({len(problems)} problems)")
    finally:
        store.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

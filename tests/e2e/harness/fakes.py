"""Scripted stand-ins for outside tools (systemctl, firewall-cmd, the credential tool, ...).

A fake is a small executable that appends each invocation (arguments, and standard input when asked)
to a calls file and answers with the first matching rule the test gave it: standard output, standard
error, exit status, an optional delay. Rules are glob patterns over the arguments joined by single
spaces; a rule with `times` answers that many calls and then gives way to the next match.
"""
import json
from pathlib import Path

_SCRIPT = r'''#!/usr/bin/python3
import fcntl, fnmatch, json, os, sys, time
STATE = {state!r}
with open(os.path.join(STATE, "lock"), "w") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    with open(os.path.join(STATE, "rules.json")) as f:
        conf = json.load(f)
    args = sys.argv[1:]
    line = " ".join(args)
    answer = {{"exit": conf["default_exit"]}}
    for rule in conf["rules"]:
        if fnmatch.fnmatchcase(line, rule["match"]) and rule.get("times", 1) != 0:
            answer = rule
            if "times" in rule:
                rule["times"] -= 1
                with open(os.path.join(STATE, "rules.json"), "w") as f:
                    json.dump(conf, f)
            break
    call = {{"argv": args, "time": time.time()}}
    if conf["record_stdin"]:
        call["stdin"] = sys.stdin.read()
    with open(os.path.join(STATE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(call) + "\n")
time.sleep(answer.get("sleep", 0))
while answer.get("wait_for") and not os.path.exists(answer["wait_for"]):
    time.sleep(0.01)
sys.stdout.write(answer.get("stdout", "")); sys.stdout.flush()
sys.stderr.write(answer.get("stderr", "")); sys.stderr.flush()
sys.exit(answer.get("exit", 0))
'''


class Fake:
    def __init__(self, where, state, default_exit=0):
        """where: host path of the executable; state: host dir for its rules and calls."""
        self.where = Path(where)
        self.state = Path(state)
        self.state.mkdir(parents=True, exist_ok=True)
        self._conf = {"default_exit": default_exit, "rules": [], "record_stdin": False}
        self._save()
        (self.state / "calls.jsonl").touch()
        self.where.parent.mkdir(parents=True, exist_ok=True)
        self.where.write_text(_SCRIPT.format(state=str(self.state)))
        self.where.chmod(0o755)

    def _save(self):
        (self.state / "rules.json").write_text(json.dumps(self._conf))

    def on(self, match="*", stdout="", stderr="", exit=0, sleep=0.0, times=None, wait_for=None):
        """Adds a rule: calls whose joined arguments match the glob get this answer. Earlier rules win.
        wait_for: a path; the call (already recorded) answers only once that file exists."""
        rule = {"match": match, "stdout": stdout, "stderr": stderr, "exit": exit, "sleep": sleep}
        if wait_for is not None:
            rule["wait_for"] = str(wait_for)
        if times is not None:
            rule["times"] = times
        self._conf["rules"].append(rule)
        self._save()
        return self

    def record_stdin(self, on=True):
        self._conf["record_stdin"] = on
        self._save()
        return self

    @property
    def calls(self):
        """The argument lists of every call so far, oldest first."""
        return [c["argv"] for c in self.call_records]

    @property
    def call_records(self):
        text = (self.state / "calls.jsonl").read_text()
        return [json.loads(line) for line in text.splitlines() if line]

#!/usr/bin/env python3
# The window benchmarks' room: the page fixture's configuration with 10 projects of 40 members each.
# Usage: bench/room_config.py FIXTURE OUT [LANG]
import json
import sys

base = json.load(open(sys.argv[1]))
member = base["teams"][0]["agents"][0]
providers = ["claude", "codex", "gemini", "opencode"]
teams = []
for t in range(10):
    agents = []
    for a in range(40):
        m = dict(member)
        m.update(id=f"m{a}", name=f"Member {t}.{a}", role=f"Works on part {a}", provider=providers[a % 4],
                 color=f"#{(t * 40 + a) * 2654435761 % 0xffffff:06x}")
        agents.append(m)
    teams.append({"id": f"p{t}", "name": f"Project {t}", "cwd": f"/home/owner/code/project-{t}",
                  "boss_id": "m0", "agents": agents})
base["teams"] = teams
if len(sys.argv) > 3:
    base["settings"]["lang"] = sys.argv[3]
json.dump(base, open(sys.argv[2], "w"), ensure_ascii=False, indent=1)

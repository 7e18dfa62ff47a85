#!/usr/bin/env python3
"""How fast the program reads large replies, beside what the wire allows.

A loopback server of preloaded bodies (static_server.c, built here with cc) serves 100,000 agents
and 100,000 audit events in pages of 1,000, one target of about 50 MB, and three downloads that go
to files: a diagnostics bundle, a plug-in module (bytes that are no module, so `vector-vrl` stores
them and stops at their first bytes) and a revision archive (gzipped spec files that `spec pull`
unpacks into a fresh folder, then again into the working copy it made; the files are streamed from
the archive to the disk, so the memory a pull takes stays flat whatever the revision's size).
Each round runs, interleaved and pinned to one core: the program, `curl` fetching the same pages
over one connection (the floor), and `curl | jq -r ... @tsv` (what a user would script). Prints the
median wall time and peak RSS of each, and the ratios to the floor and to the reply size.

  bench/reply_reading_bench.py [--program build/corvalctl/corvalctl] [--rounds 7] [--bundle-mib 200]
                               [--archive-mib 200] [--core 3]
                               [--only agents,json,audit,target,bundle,module,archive]

Several --program options measure several builds side by side (a before and an after).
"""
import argparse
import gzip
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ITEMS = 100_000
PAGE = 1000


def agent(i):
    return {
        "id": f"ag-{i:07d}", "host_name": f"host-{i:07d}.eu-west.example.internal", "host_id": f"h-{i:07d}",
        "kind": ["telegraf", "vector", "elastic-agent", "otel-collector"][i % 4],
        "version": f"1.{i % 40}.{i % 7}", "health": ["healthy", "degraded", "unhealthy"][i % 3],
        "sync": "in_sync" if i % 5 else "drifted", **({"sync_reason": "config_rejected"} if i % 10 == 5 else {}),
        "desired": {"revision": 1200 + i % 50, "hash": f"{i * 2654435761 % 2**32:08x}"},
        "applied": {"revision": 1200 + i % 49, "hash": f"{i * 40503 % 2**32:08x}"},
        "pending_approval": i % 97 == 0, "quarantined": i % 113 == 0,
        "labels": {"env": ["prod", "stage"][i % 2], "zone": f"eu-{i % 3}", "team": f"team-{i % 17}"},
        "owner": f"team-{i % 17}", "last_seen_at": "2024-05-01T12:00:00.123456+02:00",
        "enrolled_at": "2023-11-02T08:15:42Z", "note": "x" * 40,
    }


def event(i):
    return {
        "seq": i, "ts": "2024-05-01T12:00:00.123456Z", "actor_id": f"user-{i % 300:04d}",
        "action": ["agent.update", "changeset.merge", "rollout.start", "token.create"][i % 4],
        "object_kind": "agent", "object_id": f"ag-{i:07d}",
        "details": {"field": "labels", "from": f"team-{i % 17}", "to": f"team-{(i + 1) % 17}", "reason": "y" * 150},
        "request_id": f"{i * 2654435761 % 2**64:016x}", "source_ip": f"10.{i % 256}.{i // 256 % 256}.7",
        "tenant": "acme", "user_agent": "corvalctl/1.0.0-rc.11",
    }


def pages(path, make):
    out = []
    for p in range(ITEMS // PAGE):
        body = {"items": [make(p * PAGE + k) for k in range(PAGE)],
                "next_cursor": f"c{p + 1}" if p + 1 < ITEMS // PAGE else None, "total": ITEMS}
        target = f"{path}?limit=1000" + (f"&cursor=c{p}" if p else "")
        out.append((target, json.dumps(body, separators=(",", ":"))))
    return out


def write_archive(path, mib):
    """A gzipped tar of spec files of hard-to-compress text, about `mib` MiB compressed."""
    rnd = os.urandom
    with open(path, "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=1, mtime=0) as gz:
            with tarfile.open(fileobj=gz, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                n = 0
                while raw.tell() < mib << 20:
                    lines = "".join(f"k{i} = \"{rnd(48).hex()}\"\n" for i in range(4000))
                    data = lines.encode()
                    info = tarfile.TarInfo(f"layers/f{n:05d}.toml")
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
                    n += 1
    return n


def write_data(root, bundle_mib, archive_mib):
    bodies = []
    bodies += pages("/api/v1/agents", agent)
    bodies += pages("/api/v1/audit/events", event)
    targets = [{"key": f"t-{i:07d}", "attrs": {"address": f"10.0.{i % 256}.{i // 256 % 256}:9100", "job": "node",
                                                "rack": f"r{i % 40}", "pad": "z" * 120}} for i in range(280_000)]
    bodies.append(("/api/v1/targets/big", json.dumps(
        {"name": "big", "owner": "team-a", "source": "inventory.csv", "connection": "db", "version": {"version": 7},
         "total": len(targets), "uses": 3, "targets": targets}, separators=(",", ":"))))
    bodies.append(("/api/v1/hosts/ea", json.dumps({"agents": [{"id": "e1", "kind": "elastic-agent"}]})))
    bodies.append(("/api/v1/agents/e1/diagnostics", json.dumps({"items": [{"action_id": "d1", "file_name": "b.zip"}]})))
    manifest = []
    for n, (target, text) in enumerate(bodies):
        f = os.path.join(root, f"body{n}")
        with open(f, "w") as out:
            out.write(text)
        manifest.append(f"{target}\t{f}")
    bundle = os.path.join(root, "bundle")
    with open(bundle, "wb") as out:
        chunk = os.urandom(1 << 20)
        for _ in range(bundle_mib):
            out.write(chunk)
    manifest.append(f"/api/v1/agents/e1/diagnostics/d1/bundle\t{bundle}")
    # The module: the bundle's bytes again (no WebAssembly), so the run ends once they are stored.
    manifest.append(f"/api/v1/catalog/vector/0.40.0/wasm/vrl\t{bundle}")
    with open(os.path.join(root, "prog.vrl"), "w") as out:
        out.write(".")
    with open(os.path.join(root, "events.json"), "w") as out:
        out.write("[{}]")
    archive = os.path.join(root, "archive")
    if archive_mib:
        write_archive(archive, archive_mib)
        manifest.append(f"/api/v1/spec/revisions/1/archive\t{archive}")
    with open(os.path.join(root, "manifest"), "w") as out:
        out.write("\n".join(manifest) + "\n")
    sizes = {"agents": sum(len(t) for p, t in bodies if p.startswith("/api/v1/agents?")),
             "audit": sum(len(t) for p, t in bodies if p.startswith("/api/v1/audit")),
             "target": len(bodies[200][1]), "bundle": bundle_mib << 20, "module": bundle_mib << 20,
             "archive": os.path.getsize(archive) if archive_mib else 1}
    return sizes


def run(cmd, env, core, shell=False, statuses=(0,)):
    """Wall seconds and peak RSS (KiB) of one command, its output thrown away."""
    report = tempfile.NamedTemporaryFile(delete=False)
    report.close()
    timed = ["/usr/bin/time", "-o", report.name, "-f", "%M", "taskset", "-c", str(core)]
    timed += ["sh", "-c", cmd] if shell else cmd
    start = time.perf_counter()
    done = subprocess.run(timed, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    with open(report.name) as f:
        rss = int(f.read().split()[-1])
    os.unlink(report.name)
    if done.returncode not in statuses:
        sys.exit(f"failed ({done.returncode}): {cmd}\n{done.stderr.decode(errors='replace')}")
    return wall, rss


def http_module(program):
    """The HTTP module the program loads: beside the program itself (links resolved), else in
    ../lib/corvalctl/; None when neither holds one."""
    where = os.path.dirname(os.path.realpath(program))
    for folder in (where, os.path.join(where, "..", "lib", "corvalctl")):
        module = os.path.normpath(os.path.join(folder, "libcv-http.so"))
        if os.path.isfile(module):
            return module
    return None


def labels_of(programs):
    """A short name for each program: the last folder of its path where the programs' paths differ
    (build/corvalctl/corvalctl of two clones: the clones' folders), else the program's folder."""
    parts = [os.path.normpath(p).split(os.sep) for p in programs]
    for back in range(1, min(len(q) for q in parts) + 1):
        names = [q[-back] for q in parts]
        if len(set(names)) == len(names):
            return dict(zip(programs, names))
    return {p: os.path.basename(os.path.dirname(p)) or p for p in programs}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", action="append")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--bundle-mib", type=int, default=200)
    ap.add_argument("--core", type=int, default=3)
    ap.add_argument("--archive-mib", type=int, default=200)
    ap.add_argument("--only", default="agents,json,audit,target,bundle,module,archive")
    args = ap.parse_args()
    programs = [os.path.abspath(p) for p in (args.program or [os.path.join(HERE, "..", "build/corvalctl/corvalctl")])]
    for p in programs:
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not a program")
        if http_module(p) is None:
            sys.exit(f"{p}: no libcv-http.so beside it or in ../lib/corvalctl/, where it loads its HTTP module")
    labels = labels_of(programs)
    only = set(args.only.split(","))
    work = tempfile.mkdtemp(prefix="reply-bench-")
    server = None
    try:
        sizes = write_data(work, args.bundle_mib, args.archive_mib if "archive" in only else 0)
        exe = os.path.join(work, "static_server")
        subprocess.run(["cc", "-O2", "-pthread", "-o", exe, os.path.join(HERE, "static_server.c")], check=True)
        port_file = os.path.join(work, "port")
        server = subprocess.Popen([exe, port_file, os.path.join(work, "manifest")])
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            time.sleep(0.05)
        base = f"http://127.0.0.1:{open(port_file).read().strip()}"
        env = dict(os.environ, HOME=work, CORVALCTL_SERVER=base, CORVALCTL_TOKEN="crv_bench", LC_ALL="C.UTF-8")
        out_file = os.path.join(work, "saved.zip")

        def urls(path):
            return " ".join(f"'{base}{path}?limit=1000" + (f"&cursor=c{p}'" if p else "'") for p in range(100))

        agent_cols = ".host_name, .kind, .version, .health, .sync, (.desired.revision|tostring), " \
                     "(.applied.revision|tostring)"
        event_cols = "(.seq|tostring), .ts, .actor_id, .action, .object_kind, .object_id, (.details|tostring)"
        cases = []  # (name, size key, program args, floor command, jq command[, options])
        if "agents" in only:
            cases.append(("agents (table)", "agents", ["agents"], f"curl -s {urls('/api/v1/agents')}",
                          f"curl -s {urls('/api/v1/agents')} | jq -r '.items[] | [{agent_cols}] | @tsv'"))
        if "json" in only:
            cases.append(("agents -o json", "agents", ["agents", "-o", "json"], f"curl -s {urls('/api/v1/agents')}",
                          None))
        if "audit" in only:
            cases.append(("audit events (table)", "audit", ["audit", "events"], f"curl -s {urls('/api/v1/audit/events')}",
                          f"curl -s {urls('/api/v1/audit/events')} | jq -r '.items[] | [{event_cols}] | @tsv'"))
        if "target" in only:
            cases.append(("targets show (one reply)", "target", ["targets", "show", "big"],
                          f"curl -s '{base}/api/v1/targets/big'",
                          f"curl -s '{base}/api/v1/targets/big' | jq -r '.targets[] | [.key, (.attrs|tostring)] | @tsv'"))
            cases.append(("targets show -o json", "target", ["targets", "show", "big", "-o", "json"],
                          f"curl -s '{base}/api/v1/targets/big'", None))
        if "bundle" in only:
            cases.append(("diagnostics bundle", "bundle",
                          ["agent", "diagnostics", "download", "ea", "d1", "--out", out_file],
                          f"curl -s -o '{out_file}' '{base}/api/v1/agents/e1/diagnostics/d1/bundle' && sync '{out_file}'",
                          None))
        if "module" in only:
            # Exit status 1: the bytes are stored, then refused as no module.
            cases.append(("plug-in module", "module",
                          ["vector-vrl", "--version", "0.40.0", "--program", os.path.join(work, "prog.vrl"),
                           os.path.join(work, "events.json")],
                          f"curl -s -o '{out_file}' '{base}/api/v1/catalog/vector/0.40.0/wasm/vrl' && sync '{out_file}'",
                          None, {"statuses": (1,)}))
        if "archive" in only:
            pulled = os.path.join(work, "wc")
            cases.append(("revision archive", "archive", ["spec", "pull", pulled, "--revision", "1"],
                          f"curl -s -o '{out_file}' '{base}/api/v1/spec/revisions/1/archive' && sync '{out_file}'",
                          None, {"before": lambda: shutil.rmtree(pulled, ignore_errors=True)}))
            # The same revision again into the working copy the last run made: its files are compared
            # with the base copy before anything is written.
            cases.append(("revision archive, again", "archive", ["spec", "pull", pulled, "--revision", "1"],
                          f"curl -s -o '{out_file}' '{base}/api/v1/spec/revisions/1/archive' && sync '{out_file}'",
                          None))

        print(f"load average before: {os.getloadavg()}")
        print(f"{'case':28} {'program':14} {'wall s':>8} {'RSS MiB':>8} {'floor s':>8} {'jq s':>7} "
              f"{'x floor':>8} {'RSS/reply':>9}")
        for name, size_key, prog_args, floor_cmd, jq_cmd, *extra in cases:
            opts = extra[0] if extra else {}
            results = {p: [] for p in programs}
            floors, jqs = [], []
            for _ in range(args.rounds):
                for p in programs:
                    if "before" in opts:
                        opts["before"]()
                    results[p].append(run([p] + prog_args, env, args.core, statuses=opts.get("statuses", (0,))))
                floors.append(run(floor_cmd, env, args.core, shell=True))
                if jq_cmd:
                    jqs.append(run(jq_cmd, env, args.core, shell=True)[0])
            floor = statistics.median(w for w, _ in floors)
            jq = f"{statistics.median(jqs):7.2f}" if jqs else f"{'':7}"
            for p in programs:
                wall = statistics.median(w for w, _ in results[p])
                rss = statistics.median(r for _, r in results[p]) / 1024
                label = labels[p]
                print(f"{name:28} {label[:14]:14} {wall:8.3f} {rss:8.1f} {floor:8.3f} {jq} "
                      f"{wall / floor:7.1f}x {rss * 1048576 / sizes[size_key]:8.2f}x")
            print(f"{'':28} {'floor RSS':14} {'':8} {statistics.median(r for _, r in floors) / 1024:8.1f}")
        print(f"reply sizes (MB): " + ", ".join(f"{k} {v / 1e6:.1f}" for k, v in sizes.items()))
        print(f"load average after: {os.getloadavg()}")
    finally:
        if server:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

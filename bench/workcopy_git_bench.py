#!/usr/bin/env python3
"""The working copy beside git, through the binary, as a user's server answers it.

A 10,000-file revision in 200 folders is served by a small HTTP server written here in Python (as
a user's own server would answer: the standard library's http.server, the archive made in memory
once). The program pulls it into a working copy, and git holds the same tree in a repository beside
it. Each round runs, in turn: `status` beside `git status --short`, `diff` beside `git diff` (clean,
and with 50 files changed in both), and a later pull of 100 changed files beside `git checkout`
between two branches that differ in the same 100 files (the download from the Python server
included). Prints the median wall time of each and its ratio to git's.

  bench/workcopy_git_bench.py [--program build/corvalctl/corvalctl] [--rounds 5] [--cores 0,1]
                              [--strace]

Several --program options measure several builds side by side (a before and an after). --cores pins
every run (the program's, git's and the server's) to those processors with taskset. --strace prints,
for each program, the counts of the calls `strace -c -f` finds in one `status`, one `diff` and one
later pull, per file and per folder of the tree. The working copy lies in TMPDIR, which should be
on a disk: a pull syncs what it writes.
"""
import argparse
import gzip
import http.server
import io
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

FILES = 10_000
FOLDERS = 200
CHANGED = 100


def layer_path(i):
    return f"layers/team-{i % 10:02}/group-{(i // 10) % 20:02}/layer-{i:05}.toml"


def layer_text(i, round_):
    return (f'apiVersion = "v1"\nkind = "Layer"\n\n[metadata]\nname = "layer-{i}"\nround = {round_}\n\n'
            f'[spec]\nprecedence = 10\nagentKind = "telegraf"\nselector = {{}}\n')


def texts(round_):
    """The files of revision round `round_`: the first CHANGED name it, the others round 0."""
    return {layer_path(i): layer_text(i, round_ if i < CHANGED else 0) for i in range(FILES)}


def archive(files):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for path, text in sorted(files.items()):
            data = text.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue(), 6)


class Server:
    """Revision n is the latest once served; its files are those of round n % 2."""

    def __init__(self):
        self.archives = [archive(texts(0)), archive(texts(1))]
        self.latest = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/api/v1/spec/revisions/latest":
                    body, kind = json.dumps({"revision": owner.latest}).encode(), "application/json"
                elif (m := re.fullmatch(r"/api/v1/spec/revisions/(\d+)/archive", path)):
                    body, kind = owner.archives[int(m.group(1)) % 2], "application/gzip"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"


def sync_tree(top):
    """What the previous steps wrote is on the disk: each run pays for its own writes only."""
    for dirpath, dirnames, filenames in os.walk(top):
        for name in filenames + dirnames + ["."]:
            try:
                fd = os.open(os.path.join(dirpath, name), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                os.fdatasync(fd)
            except OSError:
                pass
            os.close(fd)


class Copy:
    """One program's working copy and the git repository of the same tree."""

    def __init__(self, top, program, server, cores):
        self.program = program
        self.server = server
        self.pin = ["taskset", "-c", cores] if cores else []
        self.home = os.path.join(top, "home")
        self.wc = os.path.join(top, "wc")
        self.repo = os.path.join(top, "git")
        os.makedirs(self.wc)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "CORVALCTL_"))}
        self.env.update(HOME=self.home, CORVALCTL_SERVER=server.url, CORVALCTL_TOKEN="crv_bench")
        for path, text in texts(0).items():
            os.makedirs(os.path.dirname(os.path.join(self.repo, path)), exist_ok=True)
            with open(os.path.join(self.repo, path), "w") as f:
                f.write(text)
        git = self.git_args()
        subprocess.run(git + ["init", "-q", "-b", "r0"], check=True)
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "r0"], check=True)
        subprocess.run(git + ["checkout", "-qb", "r1"], check=True)
        for i in range(CHANGED):
            with open(os.path.join(self.repo, layer_path(i)), "w") as f:
                f.write(layer_text(i, 1))
        subprocess.run(git + ["commit", "-qam", "r1"], check=True)
        subprocess.run(git + ["checkout", "-q", "r0"], check=True)
        self.branch = 0
        self.round = None
        # The working copy at round 0, and a `status` that fills the stat cache as git's index is.
        self.pull(round_=0)
        self.run(["status"])

    def git_args(self):
        return ["git", "-C", self.repo, "-c", "user.name=b", "-c", "user.email=b@b"]

    def run(self, args, prefix=()):
        r = subprocess.run(list(prefix) + self.pin + [self.program] + args, cwd=self.wc, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode not in (0,):
            sys.exit(f"{' '.join(args)}: status {r.returncode}: {r.stderr.decode()}")
        return r

    def timed(self, argv, cwd=None, env=None):
        start = time.perf_counter()
        subprocess.run(self.pin + argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start

    def pull(self, round_=None, prefix=()):
        """A later pull of the next revision of round `round_`, else of the round this copy lacks: 100
        files change."""
        round_ = 1 - self.round if round_ is None else round_
        latest = self.server.latest + 1
        if latest % 2 != round_:
            latest += 1
        self.server.latest = latest
        self.round = round_
        sync_tree(os.path.dirname(self.wc))
        start = time.perf_counter()
        self.run(["spec", "pull"], prefix)
        return time.perf_counter() - start

    def checkout(self):
        self.branch ^= 1
        sync_tree(os.path.dirname(self.wc))
        return self.timed(self.git_args() + ["checkout", "-q", f"r{self.branch}"])

    def edit(self, changed):
        """50 files changed in both trees, or put back (none of those a pull changes)."""
        for i in range(50):
            n = CHANGED + i * 197
            text = layer_text(n, 0) + ("# local\n" if changed else "")
            for top in (self.wc, self.repo):
                with open(os.path.join(top, layer_path(n)), "w") as f:
                    f.write(text)


def strace_counts(copy, args, pull=False):
    """The calls `strace -c -f` counts in one run of `args` (a later pull with `pull`)."""
    out = os.path.join(os.path.dirname(copy.wc), "strace.txt")
    prefix = ["strace", "-c", "-f", "-o", out]
    if pull:
        copy.pull(prefix=prefix)
    else:
        copy.run(args, prefix)
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    threads = counts.get("clone3", 0) + counts.get("clone", 0)
    return counts, threads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", default="")
    parser.add_argument("--strace", action="store_true")
    options = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    programs = options.program or [os.path.join(here, "..", "build", "corvalctl", "corvalctl")]
    server = Server()
    top = tempfile.mkdtemp(prefix="workcopy-git-bench-")
    try:
        copies = [Copy(os.path.join(top, str(k)), os.path.abspath(p), server, options.cores)
                  for k, p in enumerate(programs)]
        if options.strace:
            for copy in copies:
                print(f"== {copy.program}: strace -c -f, per file ({FILES}) and per folder ({FOLDERS})")
                for what, args, pull in (("status", ["status"], False), ("diff", ["diff"], False),
                                         ("later pull", None, True)):
                    if pull:
                        # As the timed pulls find it: after a pull (whose base files the stat cache
                        # then knows) and a status.
                        copy.pull()
                        copy.run(["status"])
                    counts, threads = strace_counts(copy, args, pull)
                    shown = ", ".join(f"{name} {n} ({n / FILES:.2f}/file, {n / FOLDERS:.1f}/folder)"
                                      for name, n in sorted(counts.items(), key=lambda kv: -kv[1])[:6])
                    print(f"{what}: {shown}; threads started {threads}")
        times = {}

        def note(key, seconds):
            times.setdefault(key, []).append(seconds)

        for _ in range(options.rounds):
            for k, copy in enumerate(copies):
                for changed in (False, True):
                    copy.edit(changed)
                    copy.run(["status"])  # the edits' stamps settle, as git's index refresh does
                    subprocess.run(copy.git_args() + ["status", "--short"], stdout=subprocess.DEVNULL)
                    label = "changed" if changed else "clean"
                    note((k, f"status {label}"), copy.timed([copy.program, "status"], copy.wc, copy.env))
                    note((k, f"git status {label}"), copy.timed(copy.git_args() + ["status", "--short"]))
                    note((k, f"diff {label}"), copy.timed([copy.program, "diff"], copy.wc, copy.env))
                    note((k, f"git diff {label}"), copy.timed(copy.git_args() + ["diff"]))
                copy.edit(False)
                copy.run(["status"])
                note((k, "later pull of 100"), copy.pull())
                note((k, "git checkout of 100"), copy.checkout())
                copy.run(["status"])
        for k, copy in enumerate(copies):
            print(f"== p{k} {copy.program} (cores {options.cores or 'any'}, medians of {options.rounds})")
            for ours, theirs in (("status clean", "git status clean"), ("status changed", "git status changed"),
                                 ("diff clean", "git diff clean"), ("diff changed", "git diff changed"),
                                 ("later pull of 100", "git checkout of 100")):
                a = statistics.median(times[(k, ours)]) * 1000
                b = statistics.median(times[(k, theirs)]) * 1000
                print(f"{ours:18} {a:8.1f} ms   {theirs:20} {b:8.1f} ms   {a / b:5.2f}x")
    finally:
        server.httpd.shutdown()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()

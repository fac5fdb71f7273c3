#!/usr/bin/env python3
"""The benchmark behind bench/run: the panel's roles against a bare WebKitGTK host and a bare
cpp-httplib server, all measured in this run, printed as one table.

    bench.py PANEL TOOLS_DIR [RUNS]

PANEL is a kestrun-panel built with the test hooks (the window's page probe answers
KESTRUN_HOST_PROBE=bench); TOOLS_DIR holds bare_host, bare_server, bare_log and http_load.
Everything runs on its own Xvfb display with HOME, TMPDIR and XDG_* in a scratch folder."""
import json, os, queue, re, shutil, signal, statistics, subprocess, sys, tempfile, threading, time, urllib.request

PANEL, TOOLS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
LOAD_AT_START = os.getloadavg()[0]
HERE = os.path.dirname(os.path.abspath(__file__))
PLAYWRIGHT = os.path.join(HERE, "..", "ui", "node_modules", "playwright-core")
DIST = os.path.abspath(os.path.join(HERE, "..", "dist"))

scratch = tempfile.mkdtemp(prefix="kestrun-bench-", dir=os.path.dirname(PANEL))
env = dict(os.environ)
for k in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "KESTRUN_STARTUP_TRACE", "KESTRUN_HOST_PROBE"):
    env.pop(k, None)
env.update(HOME=f"{scratch}/home", TMPDIR=f"{scratch}/tmp", XDG_RUNTIME_DIR=f"{scratch}/run",
           XDG_DATA_HOME=f"{scratch}/home/.local/share", XDG_CONFIG_HOME=f"{scratch}/home/.config",
           XDG_CACHE_HOME=f"{scratch}/home/.cache", NO_AT_BRIDGE="1", GDK_BACKEND="x11",
           WEBKIT_DISABLE_DMABUF_RENDERER="1", KESTRUN_PLAYWRIGHT=PLAYWRIGHT)
for d in ("home/.local/share", "home/.config", "home/.cache", "tmp"):
    os.makedirs(f"{scratch}/{d}", exist_ok=True)
os.makedirs(f"{scratch}/run", mode=0o700, exist_ok=True)

# Our own X server; the display number it picked comes back on a pipe. Other X servers may
# start at the same moment and take the number: try again until ours stays up.
for attempt in range(10):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = os.read(read_fd, 16).decode().strip()
    os.close(read_fd)
    time.sleep(0.5)
    if number and xvfb.poll() is None and subprocess.run(["xdpyinfo", "-display", ":" + number],
                                                         capture_output=True).returncode == 0:
        env["DISPLAY"] = ":" + number
        break
    xvfb.terminate()
    xvfb.wait()
else:
    sys.exit("no X server")


class Run:
    """A started program whose output lines are read with the time they arrived. Its standard
    error goes to a file, read afterwards: a pipe read as lines arrive would wake this script
    for every line a program writes there (the panel's test_invoke writes one per call, the
    baselines none), and the round trips would measure that."""

    runs = 0

    def __init__(self, argv, extra_env=None):
        self.lines = queue.Queue()
        self.seen = []
        e = dict(env, **(extra_env or {}))
        Run.runs += 1
        self.stderr_path = f"{scratch}/stderr-{Run.runs}.log"
        with open(self.stderr_path, "w") as stderr:
            self.start = time.monotonic()
            self.proc = subprocess.Popen(argv, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr, text=True)
        threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def wait_for(self, pattern, timeout=60):
        """Milliseconds from exec to the first line matching, and the match."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                when, line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError(f"no line matching {pattern!r} from {self.proc.args}; saw {self.seen[-20:]}")
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return (when - self.start) * 1000, m

    def stderr_lines(self):
        with open(self.stderr_path, errors="replace") as f:
            return [line.rstrip("\n") for line in f]

    def say(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def end(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        names = {line.split()[-1] for line in f if ".so" in line.split()[-1]}
    return len(names), sum(1 for n in names if re.search(r"libgtk|libwebkit|libjavascriptcore", n))


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def http_load(port, key, clients, calls):
    out = subprocess.run([f"{TOOLS}/http_load", str(port), key, str(clients), str(calls)], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out)


def destroy(port, key):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/__bridge/invoke", method="POST",
                                     data=b'{"cmd":"plugin:window|destroy","args":{}}',
                                     headers={"X-Kestrun-Key": key, "Content-Type": "application/json"})
    try:
        urllib.request.urlopen(request, timeout=10).read()
    except Exception:
        pass


def median(values):
    return statistics.median(values) if values else float("nan")


results = {}


def record(name, **values):
    for k, v in values.items():
        results.setdefault(name, {}).setdefault(k, []).append(v)


def window(name, argv, extra_env, through_watchdog=False):
    run = Run(argv, dict(extra_env, KESTRUN_HOST_PROBE="bench"))
    answered, _ = run.wait_for(r"^host-probe: bench answered")
    _, m = run.wait_for(r"^host-probe: bench (\{.*\})")
    trips = json.loads(m.group(1))
    panel_pid = run.proc.pid
    if through_watchdog:
        kids = children(run.proc.pid)
        panel_pid = kids[0] if kids else panel_pid
        count, toolkit = libraries(run.proc.pid)
        record(name, watchdog_rss=rss_mib(run.proc.pid), watchdog_libs=count, watchdog_toolkit_libs=toolkit)
    record(name, first_answer=answered, round_trip=trips["mean_ms"], rss=rss_mib(panel_pid))
    for line in run.stderr_lines():
        m = re.match(r"\[Panel\] start-up ([\d.]+) ms: (.*)", line)
        if m:
            record(name + " trace", **{m.group(2): float(m.group(1))})
    run.say("close")
    run.end()


def first_log_line(argv):
    """Milliseconds from exec to the first line in the watchdog's log, and the process."""
    log = f"{scratch}/tmp/kestrun-{os.getuid()}/kestrun-watchdog.log"
    if os.path.exists(log):
        os.remove(log)
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    while not (os.path.exists(log) and os.path.getsize(log) > 0):
        time.sleep(0.0002)
    return (time.monotonic() - start) * 1000, proc


def bare_log_line():
    """The floor of the watchdog's first-log-line measure: a bare program writing the same line."""
    floor, bare = first_log_line([f"{TOOLS}/bare_log"])
    bare.wait()
    record("bare log", first_log_line=floor)


def watchdog_first_line():
    when, proc = first_log_line([PANEL, "--serve-ui"])
    record("watchdog", first_log_line=when)
    line = proc.stdout.readline()
    m = re.search(r"127\.0\.0\.1:(\d+)/#key=(\w+)", line)
    time.sleep(0.3)
    count, toolkit = libraries(proc.pid)
    record("watchdog", rss=rss_mib(proc.pid), libs=count, toolkit_libs=toolkit)
    destroy(m.group(1), m.group(2))
    proc.wait(timeout=30)


def server(name, argv, first_run, page=False):
    run = Run(argv)
    ready, m = run.wait_for(r"^ui-server: http://127\.0\.0\.1:(\d+)/#key=(\w+)")
    port, key = m.group(1), m.group(2)
    time.sleep(0.3)
    count, toolkit = libraries(run.proc.pid)
    record(name, ready=ready, idle_rss=rss_mib(run.proc.pid), libs=count, toolkit_libs=toolkit)
    one, sixteen, sixty_four = http_load(port, key, 1, 1000), http_load(port, key, 16, 500), http_load(port, key, 64, 200)
    record(name, round_trip=one["median_ms"], per_second_16=sixteen["per_second"],
           per_second_64=sixty_four["per_second"], slow_16=sixteen["over_500ms"], slow_64=sixty_four["over_500ms"],
           max_16=sixteen["max_ms"], max_64=sixty_four["max_ms"])
    if page and first_run:
        # Chromium's own temporary folder in the system's: its socket's path must stay under
        # 108 bytes, which the scratch folder in a build folder passes in most checkouts.
        browser_tmp = tempfile.mkdtemp(prefix="kb-")
        try:
            out = subprocess.run(["node", f"{HERE}/page_load.mjs", f"http://127.0.0.1:{port}/", "5"],
                                 env=dict(env, TMPDIR=browser_tmp), capture_output=True, text=True, check=True).stdout
        finally:
            shutil.rmtree(browser_tmp, ignore_errors=True)
        record(name, page_load=json.loads(out)["median_ms"], rss_after_load=rss_mib(run.proc.pid))
    if name == "bare server":
        run.proc.send_signal(signal.SIGTERM)
    else:
        destroy(port, key)
    run.end()


def pairs(*steps):
    """RUNS rounds of the given steps, one after the other; every other round in reverse order,
    so a baseline and the panel's run beside it see the same moment of the machine's load."""
    for i in range(RUNS):
        for step in (steps if i % 2 == 0 else steps[::-1]):
            step(i)


def stripped_size(path):
    out = f"{scratch}/stripped"
    subprocess.run(["strip", "-o", out, path], check=True)
    return os.path.getsize(out) / 1e6


try:
    window_steps = [lambda i: window("bare host", [f"{TOOLS}/bare_host"], {})]
    if os.path.exists(DIST):
        window_steps.append(lambda i: window("bare host with the page", [f"{TOOLS}/bare_host"], {"BARE_HOST_DIST": DIST}))
    window_steps += [lambda i: window("window", [PANEL, "--run"], {"KESTRUN_STARTUP_TRACE": "1"}),
                     lambda i: window("window via watchdog", [PANEL], {"KESTRUN_STARTUP_TRACE": "1"},
                                      through_watchdog=True)]
    pairs(*window_steps)
    pairs(lambda i: bare_log_line(), lambda i: watchdog_first_line())
    pairs(lambda i: server("bare server", [f"{TOOLS}/bare_server"], i == 0),
          lambda i: server("serve-ui", [PANEL, "--run", "--serve-ui"], i == 0, page=True))
    sizes = {"executable": stripped_size(PANEL)}
    for label, file in (("panel module", "kestrun-core.so"), ("io module", "kestrun-io.so"),
                        ("window module", "kestrun-window.so")):
        module = os.path.join(os.path.dirname(PANEL), file)
        if os.path.exists(module):
            sizes[label] = stripped_size(module)
finally:
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(scratch, ignore_errors=True)

values = lambda name, key: results.get(name, {}).get(key, [])
total = lambda name, key: sum(values(name, key)) if values(name, key) else float("nan")
W, B = "window", "bare host"
rows = [
    # label, (panel name, key), (baseline name, key) or None
    ("window: bridge round trip, mean of 10,000 (ms)", (W, "round_trip"), (B, "round_trip")),
    ("window: the same, against the bare host with the page", (W, "round_trip"), ("bare host with the page", "round_trip")),
    ("window: exec -> first command answered (ms)", (W, "first_answer"), (B, "first_answer")),
    ("window via watchdog: exec -> first answered (ms)", ("window via watchdog", "first_answer"), (B, "first_answer")),
    ("window: panel process RSS (MiB)", (W, "rss"), (B, "rss")),
    ("watchdog: RSS (MiB)", ("watchdog", "rss"), None),
    ("watchdog: shared libraries mapped", ("watchdog", "libs"), None),
    ("watchdog: GTK/WebKit libraries mapped", ("watchdog", "toolkit_libs"), None),
    ("watchdog: exec -> first log line (ms)", ("watchdog", "first_log_line"), ("bare log", "first_log_line")),
    ("serve-ui: exec -> ready line (ms)", ("serve-ui", "ready"), ("bare server", "ready")),
    ("serve-ui: idle RSS (MiB)", ("serve-ui", "idle_rss"), ("bare server", "idle_rss")),
    ("serve-ui: shared libraries mapped", ("serve-ui", "libs"), ("bare server", "libs")),
    ("serve-ui: GTK/WebKit libraries mapped", ("serve-ui", "toolkit_libs"), None),
    ("serve-ui: RSS after page loads (MiB)", ("serve-ui", "rss_after_load"), None),
    ("loopback: round trip, median of 1,000 (ms)", ("serve-ui", "round_trip"), ("bare server", "round_trip")),
    ("loopback: 16 clients (calls/s)", ("serve-ui", "per_second_16"), ("bare server", "per_second_16")),
    ("loopback: 16 clients, slowest call (ms)", ("serve-ui", "max_16"), ("bare server", "max_16")),
    ("loopback: 64 clients (calls/s)", ("serve-ui", "per_second_64"), ("bare server", "per_second_64")),
    ("loopback: 64 clients, slowest call (ms)", ("serve-ui", "max_64"), ("bare server", "max_64")),
    ("Chromium: first page load, median of 5 (ms)", ("serve-ui", "page_load"), None),
]


def spread(v):
    """median (min-max) of a row's runs."""
    if not v:
        return "-"
    return f"{median(v):.3f} ({min(v):.3f}-{max(v):.3f})"


def pair_ratio(panel, base):
    """The median of the ratios of each run to the baseline's run beside it."""
    if not panel or len(panel) != len(base) or not all(base):
        return ""
    return f"{median([p / b for p, b in zip(panel, base)]):.2f}"


print(f"{'measure':56} {'panel: median (min-max)':>30} {'baseline: median (min-max)':>30} {'ratio':>6}")
for label, (pname, pkey), *rest in rows:
    panel = values(pname, pkey)
    base = values(*rest[0]) if rest[0] else []
    print(f"{label:56} {spread(panel):>30} {spread(base) if rest[0] else '':>30} {pair_ratio(panel, base):>6}")
for clients in (16, 64):
    calls = RUNS * (16 * 500 if clients == 16 else 64 * 200)
    print(f"{f'loopback: {clients} clients, calls over 500 ms (of {calls})':56} "
          f"{total('serve-ui', f'slow_{clients}'):>30.0f} {total('bare server', f'slow_{clients}'):>30.0f}")
for label, size in sizes.items():
    print(f"{f'{label}: stripped size (MB)':56} {size:>30.3f}")
print(f"executable and modules, stripped (MB){sum(sizes.values()):>49.3f}")
print(f"(baselines: the bare WebKitGTK host for the window rows, a bare program writing the log line for the "
      f"watchdog's, the bare cpp-httplib server for the others; {RUNS} rounds, each baseline run beside the "
      f"panel's, every other round in reverse order; ratio: the median of the per-round ratios; "
      f"load average {LOAD_AT_START:.1f} at the start, "
      f"{os.getloadavg()[0]:.1f} at the end)")
for name in ("window trace", "window via watchdog trace"):
    if name in results:
        print(f"{name}: " + ", ".join(f"{k} {median(v):.1f} ms" for k, v in results[name].items()))

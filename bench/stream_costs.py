#!/usr/bin/env python3
"""The rows of bench/stream-costs: the memory backup and the chat stream relay, each beside
its baseline on the same data, the runs of a row's measurements interleaved.

    stream_costs.py TOOL SCRATCH [RUNS [ROWS]]

TOOL is the stream_costs program (bench/stream_costs.cpp); SCRATCH a folder of the bench's
own for the generated tree, the sealed file and the fake gateway's reply (removed by the
caller). ROWS is "all" (the default), "backup", "relay" or "stalled". Prints one table:
median (min-max) of each row, and the load average."""
import json, os, shutil, statistics, subprocess, sys, time

TOOL, SCRATCH = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
ROWS = sys.argv[4] if len(sys.argv) > 4 else "all"
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_GATEWAY = os.path.join(HERE, "..", "tests", "fakes", "fake-gateway", "dist", "index.js")
KEY, IV = "00" * 32, "00" * 16
env = dict(os.environ, HOME=f"{SCRATCH}/home", TMPDIR=f"{SCRATCH}/tmp", XDG_DATA_HOME=f"{SCRATCH}/home/.local/share",
           XDG_CONFIG_HOME=f"{SCRATCH}/home/.config", XDG_CACHE_HOME=f"{SCRATCH}/home/.cache")
os.makedirs(f"{SCRATCH}/tmp", exist_ok=True)


def tool(*args):
    """One measurement of the tool: (ms, peak MiB, count)."""
    out = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True, check=True).stdout.split()
    return float(out[1]), float(out[3]), int(out[5])


def shell(line):
    """One measurement of a shell pipeline: (ms, the largest of its processes' peaks in MiB)."""
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M", "sh", "-c", line], env=env, capture_output=True, text=True,
                       check=True)
    seconds, kib = r.stderr.strip().splitlines()[-1].split()
    return float(seconds) * 1000, int(kib) / 1024


def cell(values, fmt="{:.0f}"):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


rows = []
load_before = os.getloadavg()

# The memory backup: a 312 MB, 3,500-file tree.
def backup_rows():
    subprocess.run([TOOL, "generate", SCRATCH], env=env, check=True)
    tree = f"{SCRATCH}/home/.drumvale"
    files = sum(len(f) for _, _, f in os.walk(tree))
    size = sum(os.path.getsize(os.path.join(d, n)) for d, _, f in os.walk(tree) for n in f)
    sealed = f"{SCRATCH}/baseline.enc"
    unpacked = f"{SCRATCH}/baseline-out"
    m = {k: ([], []) for k in ("backup", "backup-whole", "tar+openssl", "restore", "openssl+tar")}
    for _ in range(RUNS):
        for what in ("backup", "backup-whole"):
            ms, mib, _ = tool(what, SCRATCH)
            m[what][0].append(ms)
            m[what][1].append(mib)
        ms, mib = shell(f"tar czf - -C '{tree}' workspace agents | openssl enc -aes-256-ctr -K {KEY} -iv {IV} -out '{sealed}'")
        m["tar+openssl"][0].append(ms)
        m["tar+openssl"][1].append(mib)
        tool("backup", SCRATCH)  # the sealed file the restore reads
        ms, mib, _ = tool("restore", SCRATCH)
        m["restore"][0].append(ms)
        m["restore"][1].append(mib)
        shutil.rmtree(unpacked, ignore_errors=True)
        os.makedirs(unpacked)
        ms, mib = shell(f"openssl enc -d -aes-256-ctr -K {KEY} -iv {IV} -in '{sealed}' | tar xzf - -C '{unpacked}'")
        m["openssl+tar"][0].append(ms)
        m["openssl+tar"][1].append(mib)
    shutil.rmtree(unpacked, ignore_errors=True)
    for what, label in (("backup", "backup, streamed"), ("backup-whole", "backup, whole-buffer (before)"),
                        ("tar+openssl", "tar czf | openssl enc -aes-256-ctr"), ("restore", "restore, streamed"),
                        ("openssl+tar", "openssl enc -d | tar xzf")):
        rows.append((f"{label}: {files} files, {size / 1e6:.0f} MB", cell(m[what][0]), cell(m[what][1], "{:.1f}")))


def start_gateway(reply_file):
    record = f"{SCRATCH}/record.jsonl"
    if os.path.exists(record):
        os.remove(record)
    proc = subprocess.Popen(["node", FAKE_GATEWAY, "gateway", "run", "--force"],
                            env=dict(env, FAKE_GW_PORT="0", FAKE_GW_RECORD=record, FAKE_GW_AUTH="off",
                                     FAKE_GW_STREAM_RAW_FILE=reply_file),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists(record):
            for line in open(record):
                r = json.loads(line)
                if r.get("kind") == "listen" and r.get("pid") == proc.pid and r.get("role") == "main":
                    return proc, r["port"]
        time.sleep(0.05)
    proc.kill()
    sys.exit("the fake gateway did not listen")


# The stream relay: a reply of 1 and 10 MB in pieces of 1 KiB of text.
def relay_rows(mb):
    steps, text = [], 0
    while text < mb * 1000 * 1000:
        piece = f"{len(steps):07d} " + "x" * 1016
        steps.append("data: " + json.dumps({"choices": [{"delta": {"content": piece}, "finish_reason": None}]}) + "\n")
        text += len(piece)
    steps.append("data: [DONE]\n")
    reply_file = f"{SCRATCH}/reply-{mb}.json"
    with open(reply_file, "w") as f:
        json.dump(steps, f)
    proc, port = start_gateway(reply_file)
    try:
        relay, direct = ([], []), ([], [])
        for _ in range(RUNS):
            for what, into in (("relay", relay), ("direct", direct)):
                ms, mib, _ = tool(what, str(port))
                into[0].append(ms)
                into[1].append(mib)
    finally:
        proc.terminate()
        proc.wait()
    pieces = len(steps) - 1
    per_piece = [(r - d) / pieces for r, d in zip(relay[0], direct[0])]
    rows.append((f"stream relay {mb} MB, {pieces} pieces", cell(relay[0]), cell(relay[1], "{:.1f}")))
    rows.append((f"  read directly (HTTP client alone)", cell(direct[0]), cell(direct[1], "{:.1f}")))
    rows.append((f"  relay's cost per piece over direct (ms)", cell(per_piece, "{:.3f}"), ""))


# Sixteen event streams whose readers never read, beside the same events with nobody
# listening: the transport's peak, and the system's TCP buffers at their highest.
def stalled_rows():
    largest = 8 * 1024 * 1024 - 64  # the text of the largest event that is sent (kLongestEventBytes)
    for label, size, events in (("64 events of 1 MiB", 1024 * 1024, 64), ("8 events of 8 MiB", largest, 8)):
        m = {k: ([], [], []) for k in ("16", "0")}
        for i in range(RUNS):
            for streams in (("16", "0") if i % 2 == 0 else ("0", "16")):
                out = subprocess.run([TOOL, "stalled", streams, str(size), str(events)], env=env, capture_output=True,
                                     text=True, check=True).stdout.split()
                for into, value in zip(m[streams], (out[1], out[3], out[6])):
                    into.append(float(value))
        rows.append((f"16 stalled event streams, {label}", cell(m["16"][0]), cell(m["16"][1], "{:.1f}")))
        rows.append((f"  system's TCP buffers at most (MiB)", cell(m["16"][2], "{:.1f}"), ""))
        rows.append((f"  no event stream, the same events", cell(m["0"][0]), cell(m["0"][1], "{:.1f}")))


if ROWS in ("all", "stalled"):
    stalled_rows()
if ROWS in ("all", "backup"):
    backup_rows()
if ROWS in ("all", "relay"):
    for mb in (1, 10):
        relay_rows(mb)

load_after = os.getloadavg()
print(f"runs {RUNS}, load average {load_before[0]:.1f} at the start, {load_after[0]:.1f} at the end")
print(f"| {'row':<52} | {'ms median (min-max)':<22} | {'peak RSS MiB median (min-max)':<30} |")
print(f"|{'-' * 54}|{'-' * 24}|{'-' * 32}|")
for name, ms, mib in rows:
    print(f"| {name:<52} | {ms:<22} | {mib:<30} |")

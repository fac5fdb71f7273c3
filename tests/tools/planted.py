"""What the checks' own tests share: a scratch folder under the build tree (the first argument),
a tree of files written into it from a table, and a table of cases judged by the check's exit
code and the lines it prints."""
import pathlib
import sys
import tempfile


def scratch_folder():
    return tempfile.TemporaryDirectory(dir=sys.argv[1] if len(sys.argv) > 1 else None)


def write_tree(root, tree):
    for name, text in tree.items():
        path = pathlib.Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def judge(cases, good, run):
    """Each case is (files added to `good`, expected exit code, expected lines); `run` takes the
    whole tree and answers (exit code, lines). Answers the process's exit code."""
    failures = 0
    for added, code, lines in cases:
        got_code, got_lines = run(dict(good, **added))
        if got_code != code or got_lines != lines:
            failures += 1
            print(f"FAIL {sorted(added)}: exit {got_code}, output:\n" + "\n".join(got_lines)
                  + f"\nexpected exit {code}:\n" + "\n".join(lines))
    if failures:
        return 1
    print(f"{len(cases)} cases passed")
    return 0

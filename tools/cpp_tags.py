"""The tags Universal Ctags reads from C++ sources, as the checks use them (one JSON object per
tag; pseudo-tags left out)."""
import json
import shutil
import subprocess
import sys


def cpp_tags(check, root, folders, kinds, fields, langmap="+.h"):
    ctags = shutil.which("ctags")
    if ctags is None:
        sys.exit(f"{check}: Universal Ctags (ctags) is needed")
    command = [ctags, "--languages=C++", f"--langmap=C++:{langmap}", f"--kinds-C++={kinds}",
               f"--fields={fields}", "--extras=-q", "--output-format=json", "-o", "-", "-R", *folders]
    output = subprocess.run(command, cwd=root, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag":
            yield tag

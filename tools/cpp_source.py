"""C++ source text as the checks read it: comments blanked, and string and character literals
blanked too where only the code's own words matter (line breaks and offsets kept, so a match's
offset is its place in the file)."""
import re

TOKEN = re.compile(r'//[^\n]*|/\*.*?(?:\*/|$)|\bR"([^(\s"]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"?|\'(?:[^\'\\\n]|\\.)*\'?',
                   re.S)


def blank_comments(text):
    """The text with comments blanked (line breaks kept), and a copy with string and
    character literals blanked too."""
    blank = lambda part: re.sub(r"[^\n]", " ", part)

    def code(m):
        return blank(m.group(0)) if m.group(0).startswith(("//", "/*")) else m.group(0)

    def bare(m):
        part = m.group(0)
        if part.startswith(("//", "/*")) or part.startswith("R"):
            return blank(part)
        return part[0] + blank(part[1:-1]) + part[-1] if len(part) >= 2 else part

    return TOKEN.sub(code, text), TOKEN.sub(bare, text)

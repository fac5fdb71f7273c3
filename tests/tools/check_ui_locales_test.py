#!/usr/bin/env python3
"""The interface's translation check (ui/scripts/check-locales.mjs) on scratch tables: tables
that hold the fixture's keys in its order, with English's placeholders and texts of their
own, pass. A key missing or unknown, a list key that is no list of texts, placeholders that
differ from English's, a text left in English, a table the fixture does not name and
loaders that do not name the fixture's tables fail, each said with its table."""
import json
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "ui" / "scripts" / "check-locales.mjs"

KEYS = {"tableOrder": ["en", "fr"], "namespaces": {"common": ["save", "items", "nested.title", "steps"]},
        "listKeys": ["common.steps"]}
ENGLISH = {"common": {"save": "Save", "items": "{count} items", "nested": {"title": "Title"}, "steps": ["One", "Two"]}}
FRENCH = {"common": {"save": "Enregistrer", "items": "{count} éléments", "nested": {"title": "Titre"},
                     "steps": ["Un", "Deux"]}}


def loaders(*tables):
    return "".join(f'  ["{t}", () => import("./locales/{t}.json")],\n' for t in tables)


GOOD = {
    "keys.json": json.dumps(KEYS),
    "locales/en.json": json.dumps(ENGLISH),
    "locales/fr.json": json.dumps(FRENCH),
    "languages.ts": "export const LOADERS = [\n" + loaders("en", "fr") + "];\n",
}

RIGHT_TO_LEFT_FR = ("export const LOADERS = [\n" + loaders("en", "fr") + "];\n"
                    'export const LANGUAGES = [{ code: "en" }, { code: "fr", rtl: true }];\n')

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"locales/fr.json": json.dumps({"common": {"save": "Save", "items": "{n} éléments", "extra": "En plus",
                                                "steps": []}})}, 1,
     ['fr: unexpected key "common.extra"', 'fr: missing key "common.nested.title"',
      'fr: "common.steps" must be a non-empty list of texts',
      'fr: "common.save" is the English text unchanged: "Save"',
      'fr: "common.items" has placeholders {n} but English has {count}']),
    ({"languages.ts": "export const LOADERS = [\n" + loaders("en") + "];\n",
      "locales/de.json": json.dumps({"common": {"save": "Speichern"}})}, 1,
     ["languages.ts loads the tables en, not en, fr", "de: not one of the tables en, fr"]),
    # A right-to-left table writes a terminal's words only from a placeholder or isolated.
    ({"languages.ts": RIGHT_TO_LEFT_FR,
      "locales/fr.json": json.dumps({**FRENCH, "common": {**FRENCH["common"],
                                                          "save": "Lancez kestrun-panel --serve-ui (ui-server:)"}})}, 1,
     ['fr: "common.save" writes "--serve-ui" into right-to-left text: use a placeholder or put it between U+2066 and U+2069',
      'fr: "common.save" writes "ui-server:" into right-to-left text: use a placeholder or put it between U+2066 and U+2069']),
    ({"languages.ts": RIGHT_TO_LEFT_FR,
      "locales/fr.json": json.dumps({**FRENCH, "common": {**FRENCH["common"],
                                                          "save": "Lancez \u2066--serve-ui\u2069 (\u2066ui-server:\u2069)"}})}, 0, []),
    ({"locales/ar.json": json.dumps(FRENCH)}, 1,
     ["languages.ts: Arabic is not marked right to left", "ar: not one of the tables en, fr"]),
]


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "i18n", tree)
        done = subprocess.run(["node", str(CHECK), "i18n"], cwd=scratch, capture_output=True, text=True)
        return done.returncode, [line.strip()[2:] for line in done.stderr.splitlines() if line.strip().startswith("- ")]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())

"""The manifest JSON Schema (docs/manifest.schema.json) against the program.

- Every manifest of the corpus (tests/fixtures/schema/valid and invalid, and
  the examples' registration directories) gets the same verdict from the schema
  as from the program's own loading (the manifest_check tool). An invalid
  file named after a validation rule ("<rule>.json" or "<rule>--<case>.json")
  must fail with exactly that rule's warning text.
- The rules a schema cannot express are excluded by name; their files must
  still disagree (so the list stays true) and the reference must name them.
- Every whole manifest that the docs show is valid to both, and every
  cookbook recipe (examples/cookbook, the manifests the apps tier tests) is
  shown in the docs as it is.
- The keys the schema describes are exactly the keys the decoder knows, each
  at its place, and the reference names every one of them.

Run with Debian's interpreter, /usr/bin/python3, which sees python3-jsonschema.
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

import jsonschema

ARGS = None

# The rules the schema leaves to the program, by corpus file name; each with
# the program's verdict ("ok" or "invalid"), the schema giving the other one.
EXCLUDED = {
    "integer-written-with-fraction": "invalid",  # 800.0 is an integer to JSON Schema
    "repeated-key-bad-value": "invalid",  # a JSON reader keeps only the last of a repeated key
    "key-letter-case": "ok",  # the program also matches keys without regard to case
}

# The validation rules' warning texts, as the program writes them.
RULES = [
    "unsupported schemaVersion", "invalid plugin id", "missing name", "missing staticRoot",
    "missing iframe target", "unsupported iframe target scheme",
    "missing fixed iframe target host", "unsupported iframe target host mode",
    "invalid iframe target port", "invalid iframe target path", "unsupported web access scope",
    "missing desktop entry", "missing builtin component", "unsupported desktop mode",
    "invalid window size", "unsupported auth mode", "invalid backend request body limit",
]


def program_verdicts(paths):
    out = subprocess.run([ARGS.tool, *map(str, paths)], check=True, capture_output=True,
                         text=True).stdout
    verdicts = {}
    for line in out.splitlines():
        path, verdict, *message = line.split("\t")
        verdicts[path] = (verdict, message[0] if message else "")
    return verdicts


def load_schema():
    return json.loads(pathlib.Path(ARGS.schema).read_text(encoding="utf-8"))


def schema_verdict(validator, path):
    try:
        document = json.loads(pathlib.Path(path).read_bytes().decode("utf-8"))
    except ValueError:  # not JSON at all (a byte-order mark included)
        return "invalid"
    return "ok" if validator.is_valid(document) else "invalid"


def schema_key_paths(schema):
    """Every key path the schema describes; a map's entries under the ID "p"."""
    defs = schema["$defs"]

    def resolve(node):
        while "$ref" in node:
            node = {**defs[node["$ref"].rsplit("/", 1)[1]],
                    **{k: v for k, v in node.items() if k != "$ref"}}
        return node

    def walk(node, path):
        node = resolve(node)
        for key, sub in node.get("properties", {}).items():
            yield path + (key,)
            yield from walk(sub, path + (key,))
        extra = node.get("additionalProperties")
        if isinstance(extra, dict) and "properties" in resolve(extra):
            yield from walk(extra, path + ("p",))

    return list(walk(schema, ()))


def decoder_keys():
    source = pathlib.Path(ARGS.decoder).read_text(encoding="utf-8")
    found = re.findall(r'(?:TEXT|INTEGER|BOOLEAN|TEXTS|ANY|RECORD|REFERENCE|TEXT_MAP|ANY_MAP|'
                       r'PROVIDER_MAP)\(\s*"(\w+)"|\{\s*"(\w+)",\s*\[\]',
                       source)
    return {a or b for a, b in found}


def doc_manifests(doc):
    """The whole manifests (JSON objects with a schemaVersion) that a page's
    json code blocks show; fragments of a manifest are left out."""
    text = pathlib.Path(doc).read_text(encoding="utf-8")
    found = []
    for block in re.findall(r"^```json\n(.*?)^```", text, re.S | re.M):
        try:
            value = json.loads(block)
        except ValueError:
            continue
        if isinstance(value, dict) and "schemaVersion" in value:
            found.append(value)
    return found


class SchemaAgreement(unittest.TestCase):
    def setUp(self):
        self.schema = load_schema()
        self.validator = jsonschema.Draft202012Validator(self.schema)

    def test_schema_is_a_draft_2020_12_schema(self):
        self.assertEqual(self.schema["$schema"], "https://json-schema.org/draft/2020-12/schema")
        jsonschema.Draft202012Validator.check_schema(self.schema)

    def test_corpus_gets_the_same_verdict_from_both(self):
        corpus = pathlib.Path(ARGS.corpus)
        cases = [(p, "ok") for p in sorted((corpus / "valid").glob("*.json"))]
        cases += [(p, "invalid") for p in sorted((corpus / "invalid").glob("*.json"))]
        cases += [(p, "ok") for d in ARGS.examples for p in sorted(pathlib.Path(d).glob("*.json"))]
        self.assertGreater(len(cases), 40)
        verdicts = program_verdicts(p for p, _ in cases)
        seen = set()
        for path, want in cases:
            name = path.stem
            rule = name.split("--")[0]
            program, message = verdicts[str(path)]
            schema = schema_verdict(self.validator, path)
            with self.subTest(file=str(path), program=message):
                if name in EXCLUDED:
                    seen.add(name)
                    self.assertEqual(program, EXCLUDED[name])
                    self.assertNotEqual(schema, program, "excluded, yet the schema agrees")
                    continue
                self.assertEqual(program, want)
                self.assertEqual(schema, want)
                if want == "invalid" and rule.replace("-", " ") in RULES:
                    self.assertEqual(message, rule.replace("-", " "))
        self.assertEqual(seen, set(EXCLUDED))
        # Every validation rule has at least one invalid case.
        named = {p.stem.split("--")[0].replace("-", " ") for p, want in cases if want == "invalid"}
        self.assertEqual(set(RULES) - named, set())

    def test_schema_keys_are_the_decoder_keys(self):
        paths = schema_key_paths(self.schema)
        in_schema = {p[-1] for p in paths}
        self.assertEqual(in_schema, decoder_keys())

    def test_decoder_reads_every_schema_key_at_its_place(self):
        # A value of the wrong type under a key fails the file naming the
        # key's path only when the decoder reads that key there.
        with tempfile.TemporaryDirectory() as tmp:
            files = {}
            for i, path in enumerate(schema_key_paths(self.schema)):
                # Any JSON value is welcome under "default" and in "props",
                # but a number beyond the double range fails everywhere.
                wrong = "1e400" if path[-1] in ("default",) else "[true]"
                doc = "\"__wrong__\""
                for key in reversed(path):
                    doc = "{%s: %s}" % (json.dumps(key), doc)
                file = pathlib.Path(tmp) / f"{i}.json"
                file.write_text(doc.replace("\"__wrong__\"", wrong), encoding="utf-8")
                files[str(file)] = ".".join(path)
            verdicts = program_verdicts(files)
            for file, dotted in files.items():
                verdict, message = verdicts[file]
                with self.subTest(key=dotted):
                    self.assertEqual(verdict, "invalid")
                    self.assertRegex(message, re.escape('"' + dotted) + r'["\[.]')

    def test_manifests_shown_in_the_docs_are_valid(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = {}
            for doc in ARGS.docs:
                shown = doc_manifests(doc)
                self.assertTrue(shown, f"{doc} shows no whole manifest")
                for i, manifest in enumerate(shown):
                    file = pathlib.Path(tmp) / f"{pathlib.Path(doc).stem}-{i}.json"
                    file.write_text(json.dumps(manifest), encoding="utf-8")
                    files[str(file)] = f"{doc}: manifest of {manifest.get('id')}"
            verdicts = program_verdicts(files)
            for file, where in files.items():
                with self.subTest(manifest=where, program=verdicts[file][1]):
                    self.assertEqual(verdicts[file][0], "ok")
                    self.assertEqual(schema_verdict(self.validator, file), "ok")

    def test_docs_show_every_recipe_as_it_is_tested(self):
        shown = [m for doc in ARGS.docs for m in doc_manifests(doc)]
        recipes = sorted(pathlib.Path(ARGS.recipes).glob("*.json"))
        self.assertTrue(recipes)
        for path in recipes:
            with self.subTest(recipe=path.name):
                self.assertIn(json.loads(path.read_text(encoding="utf-8")), shown)

    def test_reference_names_every_key_and_every_excluded_rule(self):
        reference = pathlib.Path(ARGS.reference).read_text(encoding="utf-8")
        for key in sorted(decoder_keys()):
            with self.subTest(key=key):
                self.assertIn(f"`{key}`", reference)
        for name in EXCLUDED:
            with self.subTest(excluded=name):
                self.assertIn(f"`{name}`", reference)
        for rule in RULES:
            with self.subTest(rule=rule):
                self.assertIn(f'"{rule}"', reference)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("tool", "schema", "corpus", "decoder", "reference", "recipes"):
        parser.add_argument("--" + option, required=True)
    # Registration directories of examples, and the pages that show manifests.
    parser.add_argument("--examples", nargs="+", required=True)
    parser.add_argument("--docs", nargs="+", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)

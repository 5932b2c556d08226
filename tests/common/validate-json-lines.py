#!/usr/bin/env python3
"""Checks korvix-flash --json output against docs/korvix-flash.schema.json.

    validate-json-lines.py SCHEMA < lines

Every non-empty line of standard input must be one JSON object that the schema accepts. A
line may start with a label and a tab ("writeFailures\t{...}"); the label is named in the
message. Prints one message per faulty line. Exit status: 0 all valid, 1 a line is not,
77 the jsonschema module is missing (Debian: python3-jsonschema).
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is missing (scripts/setup.sh --test installs it)")
    sys.exit(77)


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        schema = json.load(file)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    faults = 0
    checked = 0
    for number, line in enumerate(sys.stdin.buffer.read().decode("utf-8").splitlines(), 1):
        label, _, text = line.rpartition("\t")
        if not text.strip():
            continue
        where = f"{label or 'line'} {number}"
        try:
            instance = json.loads(text)
        except json.JSONDecodeError as error:
            print(f"{where}: not JSON ({error}): {text}")
            faults += 1
            continue
        errors = list(validator.iter_errors(instance))
        checked += 1
        if errors:
            faults += 1
            # oneOf hides the cause: name the branch of the object's own event.
            details = "; ".join(best_reasons(errors[0], instance))
            print(f"{where}: {details}: {text}")
    if checked == 0:
        print("no JSON line to check")
        return 1
    return 1 if faults else 0


def best_reasons(error, instance):
    # The branches of oneOf whose "event" fits the object say what is wrong with it.
    branches = {}
    for sub in error.context or []:
        branches.setdefault(sub.schema_path[0], []).append(sub)
    fitting = [subs for subs in branches.values()
               if not any(list(sub.relative_path) == ["event"] for sub in subs)]
    reasons = []
    for subs in fitting:
        for sub in subs:
            path = "/".join(map(str, sub.absolute_path)) or "(object)"
            reasons.append(f"{path}: {sub.message}")
    return reasons or [error.message]


if __name__ == "__main__":
    sys.exit(main())

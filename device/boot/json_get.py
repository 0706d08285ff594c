"""Members of a JSON file, for the boot test's shell checks.

    json_get.py FILE PATH...

prints one value per PATH, separated by blanks, on one line. A PATH is member
names joined by dots; a last name "*" stands for the member names, sorted.
Texts are printed as they are, other values as JSON, a missing member as
<absent>.
"""
import json
import sys


def lookup(value, path):
    names = path.split(".")
    for i, name in enumerate(names):
        if not isinstance(value, dict):
            return "<absent>"
        if name == "*" and i == len(names) - 1:
            return " ".join(sorted(value))
        if name not in value:
            return "<absent>"
        value = value[name]
    return value if isinstance(value, str) else json.dumps(value, sort_keys=True)


def main(argv):
    with open(argv[1], "rb") as source:
        document = json.loads(source.read())
    print(" ".join(lookup(document, path) for path in argv[2:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The costliest request body for a JSON check, for the boot test's memory
figures and its hostile-body check: arrays nested 997 deep, repeated inside
one array, as long as fits in LENGTH bytes (the bus's largest body is
1048576).

    nested_body.py LENGTH
"""
import sys


def main(argv):
    length = int(argv[1])
    item = "[" * 996 + "]" * 996
    count = max(0, (length - 2 + 1) // (len(item) + 1))
    sys.stdout.write("[" + ",".join([item] * count) + "]")


if __name__ == "__main__":
    main(sys.argv)

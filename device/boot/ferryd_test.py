"""Management script of the boot test, installed as ferryd's .pyc.

ferryd runs it as: python ferryd.pyc METHOD TEXT. It answers every call with
"method=" METHOD, a line feed, "body=" TEXT, the bytes exactly as they came,
and records the start-up call, so the checks can see it was made.
"""
import os
import sys

STARTUP_CALLS = "/run/boot-test/startup-calls"


def main(argv):
    method = os.fsencode(argv[1]) if len(argv) > 1 else b""
    text = os.fsencode(argv[2]) if len(argv) > 2 else b""
    if method == b"ipsec.reset_config":
        with open(STARTUP_CALLS, "ab") as calls:
            calls.write(method + b" " + text + b"\n")
    sys.stdout.buffer.write(b"method=" + method + b"\nbody=" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

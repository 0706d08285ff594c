"""Management script of the boot test and the systemd test, installed as
ferryd's .pyc.

ferryd runs it as: python ferryd.pyc METHOD TEXT. It answers every call with
"method=" METHOD, a line feed, "body=" TEXT, the bytes exactly as they came,
and records the start-up call, so the checks can see it was made. "slow"
prints one line, records that it runs, and prints a second line 1.5 s later:
a stop that cut it short would leave its caller the first line only.
"""
import os
import sys
import time

RECORDS = "/run/boot-test"
STARTUP_CALLS = RECORDS + "/startup-calls"
SLOW_STARTED = RECORDS + "/slow-started"


def main(argv):
    method = os.fsencode(argv[1]) if len(argv) > 1 else b""
    text = os.fsencode(argv[2]) if len(argv) > 2 else b""
    out = sys.stdout.buffer
    if method == b"ipsec.reset_config":
        os.makedirs(RECORDS, exist_ok=True)
        with open(STARTUP_CALLS, "ab") as calls:
            calls.write(method + b" " + text + b"\n")
    if method == b"slow":
        out.write(b"first line\n")
        out.flush()
        open(SLOW_STARTED, "w").close()
        time.sleep(1.5)
        out.write(b"second line\n")
        return 0
    out.write(b"method=" + method + b"\nbody=" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Sample management script for ferryd.

ferryd runs it as: python ferryd.pyc METHOD TEXT, where TEXT is the request
body (JSON, or empty). Whatever it prints on standard output is the reply.
This sample answers a few methods and echoes every other request back.
"""
import json
import os
import sys
import time


def reply(value):
    sys.stdout.write(json.dumps(value, sort_keys=True) + "\n")


def main(argv):
    method = argv[1] if len(argv) > 1 else ""
    text = argv[2] if len(argv) > 2 else ""
    try:
        request = json.loads(text) if text else None
    except ValueError:
        # ferryd accepts comments and trailing text that Python's parser does not.
        request = text

    if method == "ipsec.reset_config":
        reply({"result": "ok", "method": method})
    elif method in ("status", "ipsec.status"):
        log = "/var/log/network/ipsec.log"
        size = os.path.getsize(log) if os.path.exists(log) else None
        reply({"result": "ok", "ipsec_log_bytes": size, "time": int(time.time())})
    elif method == "fail":
        sys.stderr.write("sample: asked to fail\n")
        reply({"result": "error", "reason": "asked to fail"})
        return 1
    else:
        reply({"result": "ok", "method": method, "request": request})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

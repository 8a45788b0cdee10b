"""Keeps what update-registers.yml gathered, on the control node, once a wave.

Reads one JSON object on standard input:
  history_root, report_root   folders (made 0700 when missing)
  histories   {host: text}    each written to history_root/<host>/history.jsonl
  report      {...}           report_root/report.json: what the next run merges
  page        text            report_root/index.html

Every file is written whole (a temporary file in the same folder, synced and
renamed over it), readable by its owner only. A host name that cannot be a
folder's name (".", "..", a "/" in it) is skipped with a line on standard
error; the others are written all the same.
"""
import json
import os
import sys
import tempfile


def folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def write(path, text):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".keep-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def usable(host):
    return host not in ("", ".", "..") and "/" not in host and "\0" not in host


def main():
    data = json.load(sys.stdin)
    skipped = 0
    history_root = folder(data["history_root"])
    for host, text in sorted(data.get("histories", {}).items()):
        if not usable(host):
            print("not kept: the history of a host named %r" % host, file=sys.stderr)
            skipped += 1
            continue
        write(os.path.join(folder(os.path.join(history_root, host)), "history.jsonl"),
              text + ("\n" if text and not text.endswith("\n") else ""))
    report_root = folder(data["report_root"])
    write(os.path.join(report_root, "report.json"), json.dumps(data.get("report", {}), ensure_ascii=False, indent=1))
    write(os.path.join(report_root, "index.html"), data.get("page", ""))
    print("kept %d histories and the page%s" % (len(data.get("histories", {})) - skipped,
                                                "" if not skipped else "; %d skipped" % skipped))


if __name__ == "__main__":
    main()

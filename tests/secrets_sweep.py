"""Fails when a recorded secret (tests/fakes/secret_log.py) appears in a log of the test run.

    secrets_sweep.py SECRETS_FILE PATH...

A PATH that is a file is searched whole; in a PATH that is a folder (pytest's base temporary folder) the
servers' logs are searched: the *.log files of every server working folder ("server*").

Prints where each secret was found by its kind, never the secret itself."""
import pathlib
import sys


def main() -> int:
    secrets_file, *roots = sys.argv[1:]
    path = pathlib.Path(secrets_file)
    secrets = {}
    if path.exists():
        for line in path.read_text(encoding="utf-8").splitlines():
            kind, _, value = line.partition("\t")
            if value:
                secrets.setdefault(value.encode(), kind)
    files = []
    for root in map(pathlib.Path, roots):
        if root.is_dir():
            files += [p for p in root.rglob("*.log") if p.parent.name.startswith("server") and p.is_file()]
        elif root.is_file():
            files.append(root)
    found = 0
    for f in sorted(files):
        try:
            data = f.read_bytes()
        except OSError:
            continue
        for value, kind in secrets.items():
            if value in data:
                print(f"secrets sweep: {kind} found in {f}")
                found += 1
    print(f"secrets sweep: {len(secrets)} secrets, {len(files)} files, {found} found")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

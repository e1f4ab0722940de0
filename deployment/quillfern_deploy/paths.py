"""The paths a command line names, checked before the command does any work.

A test and its sweep can run for minutes; a report path under a folder that
cannot be made should not wait for them to fail.  Each command hands its
paths to these checks first, and each check raises ``UserError`` with one
line naming the option, the path and the way out.

``writable_folder`` and ``writable_file`` prove a path can be written by
making (and removing at once) a probe folder in the nearest folder that
exists: permission bits alone would pass ``/proc`` for root.  Nothing the
user asked for is created here.
"""

import os
import tempfile

from quillfern_deploy import db
from quillfern_deploy.errors import UserError

SQLITE_HEADER = b"SQLite format 3\x00"


def _nearest_existing(path):
    path = os.path.abspath(path)
    while not os.path.exists(path):
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return path


def _probe(folder, option, path):
    """``UserError`` unless a folder can be made in the existing ``folder``."""
    if not os.path.isdir(folder):
        raise UserError("%s %s: %s is a file, not a folder; give another path" % (option, path, folder))
    try:
        os.rmdir(tempfile.mkdtemp(prefix=".quillfern-probe-", dir=folder))
    except OSError as exc:
        reason = getattr(exc, "strerror", None) or str(exc)
        raise UserError(
            "%s %s: cannot write in %s (%s); give a folder you can write to" % (option, path, folder, reason)
        ) from None


def writable_folder(path, option):
    """A folder the command may create and write files in ('' or None: none)."""
    if not path:
        return
    if os.path.exists(path) and not os.path.isdir(path):
        raise UserError("%s %s is a file, not a folder; give a folder for the results" % (option, path))
    _probe(_nearest_existing(path), option, path)


def writable_file(path, option):
    """A file the command may create or overwrite (None: none)."""
    if not path:
        return
    if os.path.isdir(path):
        raise UserError("%s %s is a folder; give a file name" % (option, path))
    _probe(_nearest_existing(os.path.dirname(os.path.abspath(path))), option, path)


def readable_file(path, what):
    """A file that must exist and be readable (None: none)."""
    if path is None:
        return
    if not os.path.exists(path):
        raise UserError("%s %s does not exist; check the path" % (what, path))
    if os.path.isdir(path):
        raise UserError("%s %s is a folder, not a file" % (what, path))
    if not os.access(path, os.R_OK):
        raise UserError("%s %s cannot be read (permission denied)" % (what, path))


def readable_files(paths, what):
    for path in paths or ():
        readable_file(path, what)


def _is_sqlite(path):
    if os.path.getsize(path) == 0:
        return True  # SQLite takes an empty file as an empty database
    with open(path, "rb") as handle:
        return handle.read(len(SQLITE_HEADER)) == SQLITE_HEADER


def _sqlite_file(path, option):
    if os.path.isdir(path):
        raise UserError("%s %s is a folder; give the SQLite file" % (option, path))
    if not os.access(path, os.R_OK):
        raise UserError("%s %s cannot be read (permission denied)" % (option, path))
    if not _is_sqlite(path):
        raise UserError(
            "%s %s is not an SQLite file; give the store's file, or a new path for a new store" % (option, path)
        )


def existing_store(path, prog="quillfern-deploy", option="--store"):
    """A store that must be there already: its samples or models are read
    (on a server: one that answers)."""
    if db.is_url(path):
        db.check_reachable(path, option)
        return
    if not os.path.exists(path):
        raise UserError(
            "the store %s does not exist; write the demo plant's samples with `%s seed`, bring a plant's own "
            "data in with `%s import`, or name another file with %s" % (path, prog, prog, option)
        )
    _sqlite_file(path, option)


def store_to_write(path, option="--store"):
    """A store that is made when missing: an SQLite file, or a path that can
    be created (on a server: one that answers)."""
    if db.is_url(path):
        db.check_reachable(path, option)
    elif os.path.exists(path):
        _sqlite_file(path, option)
    else:
        writable_file(path, option)


def existing_sqlite(path, what):
    """An SQLite file of the command's own making, like a batch's results."""
    readable_file(path, what)
    _sqlite_file(path, what)


def store_of(args):
    """The store a command works on, as the command line made it (``store_path``)."""
    return args.store_path


def check(args, prog="quillfern-deploy"):
    """Every path of the parsed command line ``args``, before its command runs.

    Only a request file's absence is told here; its content, the files of
    ``import`` and the settings of ``train`` are read first thing by the
    commands themselves (``train`` checks its store after its settings), and a
    batch's missing results file has its own message."""
    command = args.command
    get = lambda name: getattr(args, name, None)  # noqa: E731
    request = get("request") if command in ("run", "demo", "sweep", "scenarios") else None
    if request and not os.path.exists(request):
        # the request is the user's first word, so its absence is told before the store's
        raise UserError("cannot read request %s: No such file or directory" % request)
    if command in ("models", "run", "sweep", "scenarios", "replay"):
        existing_store(store_of(args), prog)
    elif command in ("seed", "demo", "import"):
        store_to_write(store_of(args))
    elif command == "serve" and db.is_url(store_of(args)):
        db.check_reachable(store_of(args))
    elif command == "serve" and os.path.exists(store_of(args)):
        _sqlite_file(store_of(args), "--store")
    elif command == "example" and get("store"):
        store_to_write(db.absolute(args.store))
    elif command == "batch" and get("store"):
        existing_store(store_of(args), prog)
    if command == "batch export":
        if db.is_url(args.results):
            db.check_reachable(args.results, "results")
        elif os.path.exists(args.results):
            existing_sqlite(args.results, "results file")
        writable_file(args.out, "output file")
    elif command == "batch make-fleet":
        writable_file(args.out, "output file")
    elif command == "batch":
        if not os.path.exists(args.requests):
            raise UserError("requests %s do not exist; give a JSON Lines file or a folder of *.json" % args.requests)
        if db.is_url(args.results):
            db.check_reachable(args.results, "--results")
        else:
            writable_file(args.results, "--results")
    elif command == "replay":
        readable_files(args.files, "data file")
    if command == "scenarios":
        readable_file(get("file"), "scenario file")
    readable_file(get("scenarios") if command == "run" else None, "--scenarios")
    writable_folder(get("out") if command in ("run", "demo", "sweep", "scenarios", "example") else None, "--out")
    writable_file(get("report") if command in ("run", "replay") else None, "--report")
    writable_file(get("json_out") if command == "replay" else None, "--json-out")

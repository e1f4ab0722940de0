"""Recorded data scored with a stored model and its PCA baseline.

A plant's recorded upsets, or a benchmark's labelled faults, are judged the
way the module judges an injected fault: the samples go through the
detection routine the module calls (``AANN_SF_SBSRB`` of ``models.network``)
with the model's weights and control limit, and the record's PCA baseline
through the same routine with its linear network (``models.baseline``).  No
fault magnitude is added: whatever alarms, the recorded data made alarm.

Input: a frame with a naive DatetimeIndex and one float column per tag (what
``cleaning.imports.read_frame`` gives), the model record, and which rows are
faulty -- a label per row (True: faulty), or a fault start time (the rows at
or after it are faulty).  With neither, every row is normal and only the
false alarms count.

Rows
    A row lacking a finite value of any model point, or lacking its label,
    is skipped and counted (``rows_skipped``).  Everything else is over the
    rows used, in time order; the persistence filter and the sample counts
    below run over the rows used, so a gap of skipped rows shortens nothing
    but the count.

Per model (``aann``, ``pca``)
    ``fdr``   share of the faulty rows in alarm (SPE above the model's
              control limit); None without faulty rows.
    ``far``   share of the normal rows in alarm; None without normal rows.
    ``first_alarm``, ``first_alarm_minutes``
              rows (used rows) and minutes (by the clock) from the fault
              start -- the first faulty row -- to the first alarm at or
              after it; None when there is none, or no faulty row.
    ``first_persistent_alarm``, ``first_persistent_alarm_minutes``
              the same for the n-of-m persistence filter of ``timeline``
              (an alarm at a row when n of the last m rows alarm; 3 of 5
              unless given).
    ``false_alarms_per_day``
              alarm onsets among the normal rows per day of normal rows.  An
              onset is a row in alarm whose previous used row is not (the
              first row used, when in alarm, is one): an alarm that stays on
              counts once, however long it lasts.  A day of normal rows is
              86400 s worth of them at the file's sampling step (the median
              step between its rows), so the rate does not depend on how
              many faulty rows the file also holds.  None without normal
              rows, or without a step (a file of one row).
    ``persistent_false_alarms_per_day``
              the same for the persistence filter's alarms.
    ``most_blamed``
              up to three tags the routine's isolation blamed the most
              alarms on, with their counts (an alarm its reconstruction
              could not explain is blamed on no tag).
    ``unexplained_alarms``
              the alarms blamed on no tag: no single sensor's
              reconstruction brings their SPE under the limit (a process
              fault, or several sensors at once, looks so).

Per file, ``views`` reads each statistic beyond its limit (``separation``):
the matched threshold of a file is set on the normal rows of the *other*
files (leave one file out), so no row it reports sets its own threshold;
``threshold_rows`` counts them.  Where the other files hold no normal rows
(one file, or the only file with labelled normal rows), the threshold is
set on every file's normal rows, the file's own among them, and
``threshold_set_on`` says so.

Files (``run``) are read by the import reader (``cleaning.imports``: wide
or long CSV or Parquet, times on the plant's wall clock; a fault start is a
time of that clock).  A file lacking a model point, or the label column, is
one line naming the file and what it lacks, raised before any file is
scored.
"""

import collections
import os
import time
import typing
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from quillfern_deploy import timestamps
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import isolation, preflight, separation, timeline
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import bottleneck
from quillfern_deploy.models import limits
from quillfern_deploy.models import network
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models.record import ModelRecord

DEFAULT_PERSISTENCE = timeline.DEFAULT_PERSISTENCE
SECONDS_PER_DAY = 86400.0
BLAMED_SHOWN = 3

_TRUE_TEXTS = ("1", "1.0", "true")
_FALSE_TEXTS = ("0", "0.0", "false")


def _share(flags, rows):
    count = int(np.count_nonzero(rows))
    return float(np.count_nonzero(flags & rows)) / count if count else None


def _onsets(flags):
    flags = np.asarray(flags, dtype=bool)
    before = np.concatenate([[False], flags[:-1]])
    return flags & ~before


class ModelReplay(typing.NamedTuple):
    """One model's alarms on the rows used of one file (see the module docstring).

    ``spe``, ``alarm`` and ``filtered`` (the persistence filter's alarms) run
    over the rows used; ``first_alarm`` and ``first_persistent`` are
    ``(rows, minutes)`` pairs as ``timeline.delay`` gives them; ``blamed``
    ``[(tag, alarms), ...]``; ``t2`` ``(values over the rows used, control
    limit, fdr, far)`` when the record has T².
    """

    name: str
    limit: float
    spe: np.ndarray
    alarm: np.ndarray
    filtered: np.ndarray
    fdr: Optional[float]
    far: Optional[float]
    first_alarm: Tuple[Optional[int], Optional[float]]
    first_persistent: Tuple[Optional[int], Optional[float]]
    false_alarms_per_day: Optional[float]
    persistent_false_alarms_per_day: Optional[float]
    blamed: List[Tuple[str, int]]
    t2: Optional[Tuple[np.ndarray, float, Optional[float], Optional[float]]] = None
    unexplained: int = 0

    def statistics(self) -> List[Tuple[str, np.ndarray, float]]:
        """``[(name, values over the rows used, control limit), ...]``: SPE, then T2 when scored."""
        out = [("SPE", self.spe, self.limit)]
        if self.t2 is not None:
            out.append(("T2", self.t2[0], self.t2[1]))
        return out

    def to_dict(self) -> Dict[str, Any]:
        return collections.OrderedDict(
            [
                ("limit", self.limit),
                ("alarms", int(np.count_nonzero(self.alarm))),
                ("fdr", self.fdr),
                ("far", self.far),
                ("first_alarm", self.first_alarm[0]),
                ("first_alarm_minutes", self.first_alarm[1]),
                ("first_persistent_alarm", self.first_persistent[0]),
                ("first_persistent_alarm_minutes", self.first_persistent[1]),
                ("false_alarms_per_day", self.false_alarms_per_day),
                ("persistent_false_alarms_per_day", self.persistent_false_alarms_per_day),
                ("most_blamed", [[tag, count] for tag, count in self.blamed]),
                ("unexplained_alarms", self.unexplained),
                (
                    "t2",
                    None if self.t2 is None else collections.OrderedDict(zip(("limit", "fdr", "far"), self.t2[1:])),
                ),
            ]
        )


class FileReplay:
    """One file scored by the model (``aann``) and its baseline (``pca``, None
    for a record without one).

    ``times`` (a DatetimeIndex) and ``faulty`` run over the rows used;
    ``fault_start`` is the position of the first faulty row among them (None
    without one); ``step_seconds`` the file's sampling step.
    """

    def __init__(
        self,
        name: str,
        rows: int,
        times: Any,
        faulty: np.ndarray,
        step_seconds: Optional[float],
        persistence: Tuple[int, int],
        aann: ModelReplay,
        pca: Optional[ModelReplay],
    ) -> None:
        self.name = name
        self.rows = rows
        self.times = times
        self.faulty = faulty
        self.step_seconds = step_seconds
        self.persistence = persistence
        self.aann = aann
        self.pca = pca
        self.duplicates = None  # known when the file was read by the import reader
        self.unused_tags = None  # type: Optional[List[str]]  # the file's tags the model does not read (idem)
        hits = np.flatnonzero(faulty)
        self.fault_start = int(hits[0]) if hits.size else None

    @property
    def rows_used(self) -> int:
        return int(self.faulty.shape[0])

    @property
    def rows_skipped(self) -> int:
        return self.rows - self.rows_used

    @property
    def fault_start_time(self) -> Optional[str]:
        return None if self.fault_start is None else _text(self.times[self.fault_start])

    def scores(self) -> List[Tuple[str, ModelReplay]]:
        """``[(name, ModelReplay), ...]`` of the models that scored the file."""
        return [(name, score) for name, score in (("aann", self.aann), ("pca", self.pca)) if score is not None]

    def to_dict(self) -> Dict[str, Any]:
        faulty = int(np.count_nonzero(self.faulty))
        return collections.OrderedDict(
            [
                ("file", self.name),
                ("rows", self.rows),
                ("rows_used", self.rows_used),
                ("rows_skipped", self.rows_skipped),
                ("duplicates", self.duplicates),
                ("unused_tags", self.unused_tags),
                ("rows_faulty", faulty),
                ("rows_normal", self.rows_used - faulty),
                ("first_time", _text(self.times[0]) if self.rows_used else None),
                ("last_time", _text(self.times[-1]) if self.rows_used else None),
                ("fault_start", self.fault_start_time),
                ("step_minutes", None if self.step_seconds is None else self.step_seconds / 60.0),
                ("persistence", collections.OrderedDict(zip(("n", "m"), self.persistence))),
                ("aann", self.aann.to_dict()),
                ("pca", None if self.pca is None else self.pca.to_dict()),
            ]
        )


class Replay:
    """The replay of one model on several files; ``files``: one ``FileReplay`` each."""

    def __init__(
        self,
        model_id: Optional[str],
        version: Optional[str],
        points: Sequence[str],
        files: Sequence[FileReplay],
        seconds: Any = None,
        far_target: Optional[float] = None,
    ) -> None:
        self.model_id = model_id
        self.version = version
        self.points = list(points)
        self.files = list(files)
        self.seconds = seconds
        self.far_target = 1.0 - limits.DEFAULT_LEVEL if far_target is None else float(far_target)
        self._views: Optional[Dict[str, Dict[str, List[Any]]]] = None
        self._own: Dict[str, Dict[str, List[Optional[float]]]] = {}

    def normal_rows(self) -> int:
        """Normal rows of all files together (what the matched threshold is set on)."""
        return sum(f.rows_used - int(np.count_nonzero(f.faulty)) for f in self.files)

    def views(self) -> Dict[str, Dict[str, List[Any]]]:
        """``{file name: {"aann": [View, ...], "pca": [...]}}`` (see ``separation``).

        One file's normal rows are few (a benchmark's fault file starts with a
        short normal stretch), so a file's matched threshold and ROC area are
        judged against the normal rows of the other files pooled (leave one
        file out): both models at the same false-alarm rate on the same
        normal rows, none of them rows the file reports.  Where the other
        files hold none, the normal rows of every file are the pool.
        """
        if self._views is not None:
            return self._views
        out = collections.OrderedDict((f.name, collections.OrderedDict()) for f in self.files)  # type: dict
        for model in ("aann", "pca"):
            scored = [(f, getattr(f, model)) for f in self.files if getattr(f, model) is not None]
            if not scored:
                continue
            for k, (statistic, _, _) in enumerate(scored[0][1].statistics()):
                normals = [s.statistics()[k][1][~f.faulty] for f, s in scored]
                every = np.concatenate(normals)
                for i, (f, s) in enumerate(scored):
                    held = np.concatenate(normals[:i] + normals[i + 1 :] or [every[:0]])
                    pool = held if held.size else every
                    _, values, limit = s.statistics()[k]
                    threshold = separation.matched_threshold(pool, self.far_target)
                    view = separation.view(statistic, pool, values[f.faulty], limit, self.far_target, threshold)
                    out[f.name].setdefault(model, []).append(view)
                    own = separation.share_above(normals[i], threshold[0])
                    self._own.setdefault(f.name, {}).setdefault(model, []).append(own)
        self._views = out
        return out

    def own_far(self, name: str, model: str) -> List[Optional[float]]:
        """Per statistic of ``model`` (in ``views`` order), the share of file
        ``name``'s own normal rows above its matched threshold (None without
        normal rows): the false-alarm rate a file reports honestly."""
        self.views()
        return self._own.get(name, {}).get(model, [])

    def threshold_rows(self, name: str) -> Tuple[int, bool]:
        """``(normal rows, left out)`` of the pool file ``name``'s matched
        thresholds were set on: ``left out`` is true when they are the other
        files' rows, false when every file's (its own among them)."""
        every = self.normal_rows()
        own = sum(f.rows_used - int(np.count_nonzero(f.faulty)) for f in self.files if f.name == name)
        return (every - own, True) if every - own else (every, False)

    def verdict(self) -> List[str]:
        """:func:`separation.verdict` of the files with faulty rows."""
        views = self.views()
        pairs = [
            (f.name, separation.spe_view(views[f.name].get("aann")), separation.spe_view(views[f.name].get("pca")))
            for f in self.files
            if f.fault_start is not None
        ]
        return separation.verdict(pairs, self.far_target, "file")

    @property
    def persistence(self) -> Tuple[int, int]:
        return self.files[0].persistence if self.files else DEFAULT_PERSISTENCE

    def to_dict(self) -> Dict[str, Any]:
        return collections.OrderedDict(
            [
                ("model_id", self.model_id),
                ("version", self.version),
                ("points", self.points),
                ("far_target", self.far_target),
                ("normal_rows", self.normal_rows()),
                ("files", [self._file_dict(f) for f in self.files]),
            ]
        )

    def _file_dict(self, f):
        entry = f.to_dict()
        entry["views"] = collections.OrderedDict(
            (model, [separation.as_record(v) for v in views]) for model, views in self.views()[f.name].items()
        )
        for model, fars in self._own.get(f.name, {}).items():
            for record, far in zip(entry["views"][model], fars):
                record["own_far"] = far
        rows, left_out = self.threshold_rows(f.name)
        entry["threshold_rows"] = rows
        entry["threshold_set_on"] = "other files" if left_out else "every file"
        return entry


def _text(moment):
    return moment.strftime(timestamps.TIME_FORMAT)


def _seconds(index):
    """Seconds of each time of a DatetimeIndex from its first one (floats)."""
    if len(index) == 0:
        return np.zeros(0)
    return np.asarray((index - index[0]).total_seconds(), dtype=float)


def sampling_step(index: Any) -> Optional[float]:
    """The median step between the times of a DatetimeIndex, in seconds (None under two rows)."""
    if len(index) < 2:
        return None
    return float(np.median(np.diff(_seconds(index))))


def parse_fault_start(text: str, where: str = "--fault-start", timezone: Optional[str] = None) -> Any:
    """The fault start time of ``text`` as a ``pandas.Timestamp`` on the plant's wall clock, in any
    form a file's times may take (``cleaning.imports``); ``UserError`` for a bad text."""
    from quillfern_deploy.cleaning import imports

    return imports.parse_time(text, timezone, where)


def label_flags(values: Any, where: str, times: Any = None) -> Tuple[np.ndarray, np.ndarray]:
    """``(faulty, known)`` boolean arrays of a label column's values: 0/1 or
    true/false (any case); an empty or NaN cell is not known.  ``UserError``
    names the first other value and its row (and time, from ``times``)."""
    values = np.asarray(values)
    if values.dtype.kind in "biuf":
        numbers = values.astype(float)
        known = ~np.isnan(numbers)
        bad = known & (numbers != 0) & (numbers != 1)
        faulty = known & (numbers == 1)
    else:
        texts = np.array(["" if v is None or v != v else str(v).strip().lower() for v in values], dtype=object)
        known = texts != ""
        faulty = np.isin(texts, _TRUE_TEXTS)
        bad = known & ~faulty & ~np.isin(texts, _FALSE_TEXTS)
    if bad.any():
        row = int(np.flatnonzero(bad)[0])
        value = values[row]
        value = value.item() if isinstance(value, np.generic) else value
        at = "row %d" % row if times is None else "row %d (%s)" % (row, _text(times[row]))
        raise UserError("%s: %s holds %r; a label is 0/1 or true/false" % (where, at, value))
    return faulty, known


def missing_points(columns: Any, record: Any) -> List[str]:
    """The model points (in model order) that ``columns`` lacks."""
    have = set(columns)
    return [p for p in ModelRecord.of(record).points or () if p not in have]


def check_frame(frame: Any, record: Any, name: str, label_column: Optional[str] = None) -> None:
    """``UserError`` naming ``name`` and what it lacks: model points, or the label column."""
    record = ModelRecord.of(record)
    lacking = missing_points(frame.columns, record)
    if lacking:
        raise UserError(
            "%s lacks %d of the model's %d points: %s" % (name, len(lacking), len(record.points), ", ".join(lacking))
        )
    if label_column is not None:
        if label_column in record.points:
            raise UserError("--label-column %s is a point of the model, not a label" % label_column)
        if label_column not in frame.columns:
            raise UserError("%s has no label column %s" % (name, label_column))


def _usable(frame, record, label_column, name):
    x = frame.loc[:, record.points].to_numpy(dtype=float)
    usable = np.isfinite(x).all(axis=1)
    faulty = None
    if label_column is not None:
        faulty, known = label_flags(
            frame[label_column].to_numpy(), "%s: label column %s" % (name, label_column), frame.index
        )
        usable &= known
    return x, usable, faulty


class _Rows(typing.NamedTuple):
    # the rows used of one file, as every model scores them
    points: List[str]
    x: np.ndarray
    faulty: np.ndarray
    seconds: np.ndarray
    per_day_rows: Optional[float]
    persistence: Tuple[int, int]


def _score(name, routine_out, limit, t2, rows):
    spe = np.asarray(routine_out[6], dtype=float).reshape(-1)
    recon = np.asarray(routine_out[7], dtype=float)
    faulty, per_day_rows = rows.faulty, rows.per_day_rows
    alarm = spe > limit
    filtered = timeline.persistent(alarm, *rows.persistence)
    normal = ~faulty
    hits = np.flatnonzero(faulty)
    start = int(hits[0]) if hits.size else None

    def delay(flags):
        return (None, None) if start is None else timeline.delay(flags, start, rows.seconds)

    def per_day(flags):
        if per_day_rows is None or not normal.any():
            return None
        return float(np.count_nonzero(_onsets(flags) & normal)) / (np.count_nonzero(normal) / per_day_rows)

    isolated = isolation.isolate(name, rows.points, [], limit, rows.x, recon, spe)
    blamed = isolated.blamed
    ranked = sorted(((count, -j, tag) for j, (tag, count) in enumerate(blamed.items()) if count), reverse=True)
    return ModelReplay(
        name,
        limit,
        spe,
        alarm,
        filtered,
        _share(alarm, faulty),
        _share(alarm, normal),
        delay(alarm),
        delay(filtered),
        per_day(alarm),
        per_day(filtered),
        [(tag, count) for count, _, tag in ranked[:BLAMED_SHOWN]],
        t2,
        isolated.unexplained,
    )


def _t2(values, limit, faulty):
    if values is None or limit is None:
        return None
    alarm = values > limit
    return values, limit, _share(alarm, faulty), _share(alarm, ~faulty)


def score(
    frame: Any,
    record: Any,
    name: str = "data",
    labels: Any = None,
    fault_start: Any = None,
    label_column: Optional[str] = None,
    persistence: Optional[Tuple[int, int]] = None,
    routine: Optional[Callable[..., Any]] = None,
) -> FileReplay:
    """The :class:`FileReplay` of ``frame`` under ``record`` (see the module docstring).

    Which rows are faulty: ``labels`` (one boolean a row), ``fault_start``
    (a ``pandas.Timestamp`` or a time text: rows at or after it), or
    ``label_column`` (a column of ``frame`` holding 0/1 or true/false); at
    most one of them, none for all rows normal.  ``persistence`` ``(n, m)``
    defaults to that of ``timeline``; ``routine`` to the detection routine
    the module calls.
    """
    record = ModelRecord.of(record)
    if sum(given is not None for given in (labels, fault_start, label_column)) > 1:
        raise ValueError("give labels, a fault start or a label column, not several")
    n, m = persistence or DEFAULT_PERSISTENCE
    persistence = timeline.check_persistence(n, m)
    check_frame(frame, record, name, label_column)
    x, usable, faulty = _usable(frame, record, label_column, name)
    if labels is not None:
        faulty = np.asarray(labels, dtype=bool).reshape(-1)
        if faulty.shape[0] != x.shape[0]:
            raise ValueError("%d labels for %d rows" % (faulty.shape[0], x.shape[0]))
    elif fault_start is not None:
        if isinstance(fault_start, str):
            fault_start = parse_fault_start(fault_start)
        faulty = np.asarray(frame.index >= fault_start, dtype=bool)
    elif faulty is None:
        faulty = np.zeros(x.shape[0], dtype=bool)
    step = sampling_step(frame.index)
    x, faulty, times = x[usable], faulty[usable], frame.index[usable]
    seconds = _seconds(times)
    per_day_rows = None if not step else SECONDS_PER_DAY / step
    info = record.model_info
    nothing = np.zeros_like(x)
    if routine is None or routine is network.AANN_SF_SBSRB:
        # the blame reads which variable explains an alarm, not the last
        # digits of its reconstruction: each row stops once it has converged
        out = network.detect(
            x,
            nothing,
            network.network(info["v1"], info["v2"], info["w1"], info["w2"]),
            info["sigma"],
            info["mindata"],
            info["maxdata"],
            reconstruct=network.sbsr_each,
        )
    else:
        out = routine(
            x, nothing, info["v1"], info["v2"], info["w1"], info["w2"], info["sigma"], info["mindata"], info["maxdata"]
        )
    rows = _Rows(record.points, x, faulty, seconds, per_day_rows, persistence)
    t2 = _t2(bottleneck.statistics(record, x)[1], bottleneck.t2_limit_of(record), faulty)
    aann = _score("aann", out, record.sigma, t2, rows)
    base = record.baseline
    pca = None
    if base is not None:
        t2 = _t2(baseline_mod.statistics(base, x)[1], baseline_mod.t2_limit_of(base), faulty)
        pca = _score("pca", baseline_mod.detect(base, x, nothing, network.sbsr_each), base.sigma, t2, rows)
    return FileReplay(name, int(frame.shape[0]), times, faulty, step, persistence, aann, pca)


def load_model(model_id: str, version: str = model_store.TEST_VERSION, prog: str = "quillfern-deploy") -> ModelRecord:
    """The ``ModelRecord`` to replay with; ``UserError`` naming the stored
    models when the store lacks it, or what is wrong with a damaged record."""
    try:
        return model_store.load(model_id, version)
    except LookupError:
        pass
    except (TypeError, ValueError) as exc:
        raise UserError(
            "model %s (%s) in store %s cannot be read: %s" % (model_id, version, model_store.store_path(), exc)
        ) from exc
    raise preflight.unknown_model(model_id, version, prog)


def _names(paths):
    """What each file is called in the results: its base name, or the path
    as given when two files share a base name."""
    bases = [os.path.basename(p) for p in paths]
    return [b if bases.count(b) == 1 else p for b, p in zip(bases, paths)]


def _bar(total, desc, progress, stream):
    return progress_mod.bar(total, desc, "file", stream, enabled=progress)


def _label_column(cells, label_column):
    """The label column of a file's ``Cells``, one value a time: the number,
    or the text a cell held instead (``true``/``false`` are no numbers to the
    reader), None for an empty cell or a time without one."""
    from quillfern_deploy.cleaning import imports

    labels = np.full(len(cells.times), None, dtype=object)
    mine = cells.tag == cells.tags.index(label_column)
    texts = np.array(list(cells.texts), dtype=object)
    codes = cells.codes[mine]
    texts[[i for i, t in enumerate(cells.texts) if t == imports.EMPTY]] = None
    labels[cells.at[mine]] = np.where(codes == 0, cells.values[mine].astype(object), texts[codes])
    return labels


def read_files(
    paths: Sequence[str],
    record: Any,
    file_format: str = "wide",
    time_column: Optional[str] = None,
    timezone: Optional[str] = None,
    reading: Any = None,
    progress: bool = False,
    stream: Any = None,
) -> List[Tuple[str, Any, Any, List[str]]]:
    """``[(name, frame, duplicates, unused), ...]`` of ``paths`` as the import
    reader (``cleaning.imports``) reads them with ``reading`` (its
    ``ReadSettings``; its ``label_column`` is the label column, in a long
    file a column of its own or a tag), each frame cut to the model points
    (and the label column), every file checked before the first is scored:
    ``UserError`` for a file that does not exist or that the reader refuses,
    that lacks a model point or the label column, or that has no row with a
    value of every model point.  ``duplicates``: the (time, tag) pairs the
    file repeats (the reader keeps the last); ``unused``: the file's tags
    that the model does not read."""
    from quillfern_deploy.cleaning import imports

    reading = reading or imports.DEFAULT_READ
    label_column = reading.label_column
    record = ModelRecord.of(record)
    absent = [p for p in paths if not os.path.isfile(p)]
    if absent:
        raise UserError("no such file: %s" % ", ".join(absent))
    keep = list(record.points) + ([label_column] if label_column is not None else [])
    several = len(paths) > 1
    bar = _bar(len(paths), "reading", progress and several, stream)
    frames = []
    try:
        for name, path in zip(_names(paths), paths):
            # the cells rather than read_frame's frame: a label written as
            # true/false is a text, which the frame keeps as NaN only
            cells = imports.read_cells(
                path, file_format, time_column, timezone, progress and not several, None, reading
            )
            frame = cells.frame()
            check_frame(frame, record, name, label_column)
            frame = frame.loc[:, keep].copy()
            if label_column is not None:
                frame[label_column] = _label_column(cells, label_column)
            if not np.isfinite(frame.loc[:, record.points].to_numpy(dtype=float)).all(axis=1).any():
                raise UserError("%s: none of its %d rows has a value of every model point" % (name, frame.shape[0]))
            frames.append((name, frame, cells.duplicates, [t for t in cells.tags if t not in keep]))
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return frames


class ReplayOptions(typing.NamedTuple):
    """What a replay reads and how: the ``files`` (paths), the model's id and
    version as the results name them, the reader's settings (see
    ``read_files``), which rows are faulty (a ``label_column`` or a
    ``fault_start``, a time text or a ``pandas.Timestamp``; at most one),
    the persistence filter ``(n, m)`` (None: that of ``timeline``), and
    whether bars show the progress."""

    files: Sequence[str]
    model_id: Optional[str] = None
    version: Optional[str] = None
    file_format: str = "wide"
    time_column: Optional[str] = None
    timezone: Optional[str] = None
    label_column: Optional[str] = None
    fault_start: Any = None
    persistence: Optional[Tuple[int, int]] = None
    progress: bool = True
    reading: Any = None  # cleaning.imports.ReadSettings: number format, a long file's columns


def run(record: Any, options: ReplayOptions, stream: Any = None) -> Replay:
    """The :class:`Replay` of ``record`` on the files of ``options`` (see
    ``score`` and ``read_files``); every setting and every file is checked
    before the first file is scored."""
    record = ModelRecord.of(record)
    model_id, version, label_column = options.model_id, options.version, options.label_column
    fault_start, progress = options.fault_start, options.progress
    if label_column is not None and fault_start is not None:
        raise UserError("give --label-column or --fault-start, not both")
    n, m = options.persistence or DEFAULT_PERSISTENCE
    persistence = timeline.check_persistence(n, m, "--n/--m")
    start = parse_fault_start(fault_start, timezone=options.timezone) if isinstance(fault_start, str) else fault_start
    if not record.points or record.model_info is None or record.sigma is None:
        raise UserError("model %s (%s) has no points, weights or control limit to score with" % (model_id, version))
    from quillfern_deploy.cleaning import imports

    reading = (options.reading or imports.DEFAULT_READ)._replace(label_column=label_column)
    frames = read_files(
        options.files,
        record,
        options.file_format,
        options.time_column,
        options.timezone,
        reading,
        progress,
        stream,
    )
    if start is not None:
        for name, frame, _, _ in frames:
            if frame.index[-1] < start:
                raise UserError(
                    "--fault-start %s is after the last row of %s (%s)" % (_text(start), name, _text(frame.index[-1]))
                )
    started = time.time()
    bar = _bar(len(frames), "replay", progress and len(frames) > 1, stream)
    files = []
    try:
        for name, frame, duplicates, unused in frames:
            files.append(score(frame, record, name, None, start, label_column, persistence))
            files[-1].duplicates = duplicates
            files[-1].unused_tags = unused
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return Replay(model_id, version, record.points, files, time.time() - started, separation.far_target(record))

"""``batch``, ``batch export`` and ``batch make-fleet``: many model tests on Dask, and their results."""

import os
import sys
from typing import NamedTuple, Optional

from quillfern_deploy import tasks
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress, add_seed, add_store, seed_of
from quillfern_deploy.output import log


class BatchCommandOptions(NamedTuple):
    requests: str
    results: str
    scheduler: Optional[str]
    workers: Optional[int]
    resume: bool
    seed: Optional[int]
    serve: bool
    service_per_host: bool
    service_wait: float
    worker_wait: float
    progress: bool
    db_wait: float
    scheduler_wait: float = 120.0


class BatchCommand(Command):
    name = "batch"
    summary = "run many model tests on Dask (also: batch export, batch make-fleet)"

    def add_arguments(self, parser):
        add_store(parser)
        parser.add_argument(
            "requests", metavar="REQUESTS", help='JSON Lines file of requests (each with an "id") or a folder of *.json'
        )
        parser.add_argument(
            "--scheduler", metavar="ADDRESS", help="address of a Dask scheduler (default: an embedded local cluster)"
        )
        parser.add_argument(
            "--workers",
            type=int,
            metavar="N",
            help="worker processes of the local cluster (default: one a core this process may use)",
        )
        parser.add_argument(
            "--results",
            default=os.path.join("out", "batch.sqlite"),
            metavar="PATH|URL",
            help="SQLite results file, or postgresql:// URL (default: %(default)s)",
        )
        parser.add_argument("--resume", action="store_true", help="run only the requests without a final result")
        add_seed(parser, 0, "seed of the scenario draws, mixed with each id (-1: unseeded)")
        parser.add_argument("--serve", action="store_true", help="start the cleaning service for the batch")
        parser.add_argument(
            "--service-per-host",
            action="store_true",
            help="start a cleaning service on each worker host, bound to its loopback, for that host's tests",
        )
        parser.add_argument(
            "--service-wait",
            type=float,
            default=120.0,
            metavar="SECONDS",
            help="how long to wait for a cleaning service that stopped answering (default: 120)",
        )
        parser.add_argument(
            "--worker-wait",
            type=float,
            default=60.0,
            metavar="SECONDS",
            help="how long to wait for a worker when the scheduler has none (default: 60)",
        )
        parser.add_argument(
            "--db-wait",
            type=float,
            default=120.0,
            metavar="SECONDS",
            help="how long to keep what finishes and try again when the results database goes away (default: 120)",
        )
        parser.add_argument(
            "--scheduler-wait",
            type=float,
            default=120.0,
            metavar="SECONDS",
            help="how long to wait for a --scheduler that went away to come back with a worker, "
            "then go on with the tests not stored (default: 120; 0: stop at once)",
        )
        add_progress(parser)
        add_json(parser)

    def options(self, args, context):
        return BatchCommandOptions(
            args.requests,
            args.results,
            args.scheduler,
            args.workers,
            args.resume,
            seed_of(args.seed),
            args.serve,
            args.service_per_host,
            args.service_wait,
            args.worker_wait,
            not args.no_progress,
            args.db_wait,
            args.scheduler_wait,
        )

    def run(self, options, context):
        from quillfern_deploy.batch import fanout
        from quillfern_deploy.report import batch_summary

        store = context.store
        serve = (lambda say: tasks.cleaning_service(store, 0)) if options.serve else None
        batch = fanout.BatchOptions(
            options.requests,
            options.results,
            options.scheduler,
            options.workers,
            options.resume,
            options.seed,
            serve,
            context.store_given,
            options.progress,
            options.service_wait,
            options.worker_wait,
            options.service_per_host,
            context.store,
            options.db_wait,
            options.scheduler_wait,
        )
        try:
            summary = fanout.run_batch(batch, log.info)
        except fanout.Stopped as stopped:
            # what it did before it stopped, then (from the command line) the line that says how to go on
            if stopped.summary is not None and not context.json:
                sys.stdout.write(_closing(stopped.summary, fanout, batch_summary) + "\n")
                sys.stdout.flush()
            raise
        code = 0 if summary.failed + summary.errors + summary.service_errors == 0 else 1
        lines = []
        if summary.done + summary.failed + summary.errors + summary.service_errors:
            lines = [_closing(summary, fanout, batch_summary)]
        document = {k: v for k, v in summary._asdict().items() if k not in ("results", "per_worker")}
        document["per_worker"] = {str(k): v for k, v in (summary.per_worker or {}).items()}
        return Outcome(code, "\n".join(lines) or None, document)


def _closing(summary, fanout, batch_summary):
    """The failures' lines and the summary table after a batch."""
    return "\n".join(list(fanout.failure_lines(summary.results)) + [batch_summary.format_summary(summary)])


class ExportOptions(NamedTuple):
    results: str
    out: str
    format: Optional[str]


class BatchExportCommand(Command):
    name = "batch export"
    summary = "write batch results as Parquet or CSV"
    description = "Write batch results as Parquet or CSV."

    def add_arguments(self, parser):
        parser.add_argument("results", metavar="RESULTS", help="SQLite results file of a batch, or postgresql:// URL")
        parser.add_argument("out", metavar="OUT", help="OUT.parquet or OUT.csv")
        parser.add_argument("--format", choices=("parquet", "csv"), help="default: from the file name")
        add_json(parser)

    def options(self, args, context):
        return ExportOptions(args.results, args.out, args.format)

    def run(self, options, context):
        from quillfern_deploy.batch import export

        count = export.export_results(options.results, options.out, options.format)
        return Outcome(0, "wrote %d results to %s" % (count, options.out), {"results": count, "out": options.out})


class FleetOptions(NamedTuple):
    out: str
    requests: int


class MakeFleetCommand(Command):
    name = "batch make-fleet"
    summary = "write the demo's request fleet as JSON Lines"
    description = "Write the demo's request fleet as JSON Lines."

    def add_arguments(self, parser):
        parser.add_argument(
            "out",
            nargs="?",
            default=os.path.join("out", "fleet.jsonl"),
            metavar="OUT.jsonl",
            help="default: %(default)s",
        )
        parser.add_argument(
            "--count", type=int, default=120, metavar="N", help="number of requests (default: %(default)s)"
        )
        add_json(parser)

    def options(self, args, context):
        return FleetOptions(args.out, args.count)

    def run(self, options, context):
        from quillfern_deploy.batch import fleet

        count = fleet.write_fleet(options.out, options.requests)
        return Outcome(0, "wrote %d requests to %s" % (count, options.out), {"requests": count, "out": options.out})

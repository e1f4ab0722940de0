"""``example``: a walk-through on real benchmark data (tep: Tennessee Eastman)."""

import json
import os

from quillfern_deploy import db
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress
from quillfern_deploy.errors import UserError
from quillfern_deploy.examples import tep
from quillfern_deploy.models import trainer


class ExampleCommand(Command):
    name = "example"
    summary = "a walk-through on real benchmark data: tep (Tennessee Eastman)"

    def add_arguments(self, parser):
        parser.add_argument("name", choices=("tep",), help="the example to run")
        parser.add_argument(
            "--store", metavar="PATH", help="SQLite file for the example's samples and model (default: OUT/tep.sqlite)"
        )
        parser.add_argument(
            "--out", default=os.path.join("out", "tep"), metavar="DIR", help="folder for its files and reports"
        )
        parser.add_argument(
            "--data", metavar="DIR", help="folder with the benchmark files (default: see scripts/tep-data)"
        )
        parser.add_argument("--faults", default="1-21", help="IDV faults to replay, like 1-21 or 1,2,6")
        parser.add_argument("--layers", metavar="W,...", help="hidden widths of the network, like 8 (default: train's)")
        parser.add_argument("--no-report", action="store_true", help="the model test without its report and studies")
        parser.add_argument(
            "--protocol",
            choices=tep.PROTOCOLS,
            default="walk-through",
            help="walk-through: train on d00 and d00_te; literature: train on d00 alone, the matched threshold on "
            "d00_te's normal rows, each fault judged on its faulty rows (default: %(default)s)",
        )
        add_progress(parser)
        add_json(parser, "print the fault table's rows as one JSON document on stdout")

    def options(self, args, context):
        faults = tep.parse_faults(args.faults)
        out = os.path.abspath(args.out)
        store = db.absolute(args.store) if args.store else os.path.join(out, "tep.sqlite")
        data = tep.data_folder(args.data)  # before anything is written
        train = {}
        if args.layers:
            try:
                train["layers"] = trainer.parse_layers(args.layers)
            except ValueError as exc:
                raise UserError(str(exc)) from None
        return tep.ExampleOptions(
            store, out, faults, data, not args.no_progress, train, not args.no_report, args.protocol
        )

    def run(self, options, context):
        table = tep.run(options)
        with open(os.path.join(options.out, "replay.json")) as handle:
            files = json.load(handle)["files"]
        return Outcome(0, "\n" + table, {"faults": list(options.faults), "files": files})

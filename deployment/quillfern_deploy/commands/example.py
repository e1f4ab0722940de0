"""``example``: a walk-through on real benchmark data (tep: Tennessee Eastman)
or on a plant historian's export it writes itself (plant)."""

import json
import os

from quillfern_deploy import db
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress
from quillfern_deploy.errors import UserError
from quillfern_deploy.examples import historian, plant, tep
from quillfern_deploy.models import trainer


def _positive(kind, text, option):
    try:
        value = kind(text)
    except ValueError:
        value = 0
    if not value > 0:
        raise UserError("%s takes a positive %s, got %r" % (option, "whole number" if kind is int else "number", text))
    return value


class ExampleCommand(Command):
    name = "example"
    summary = (
        "a walk-through: tep (the Tennessee Eastman benchmark) or plant (a historian's export, written by the example)"
    )

    def add_arguments(self, parser):
        parser.add_argument(
            "name",
            choices=("tep", "plant"),
            help="tep: the Tennessee Eastman benchmark's files; plant: a seeded plant's historian export (a European "
            "spreadsheet CSV with status texts, a PI-style long export, a tags file) and an upset to replay",
        )
        parser.add_argument(
            "--store", metavar="PATH", help="SQLite file for the example's samples and model (default: OUT/NAME.sqlite)"
        )
        parser.add_argument("--out", metavar="DIR", help="folder for its files and reports (default: out/NAME)")
        parser.add_argument(
            "--data", metavar="DIR", help="tep: folder with the benchmark files (default: see scripts/tep-data)"
        )
        parser.add_argument("--faults", default="1-21", help="tep: IDV faults to replay, like 1-21 or 1,2,6")
        parser.add_argument("--layers", metavar="W,...", help="hidden widths of the network, like 8 (default: train's)")
        parser.add_argument(
            "--no-report", action="store_true", help="tep: the model test without its report and studies"
        )
        parser.add_argument(
            "--protocol",
            choices=tep.PROTOCOLS,
            default="walk-through",
            help="tep: walk-through: train on d00 and d00_te; literature: train on d00 alone, the matched threshold "
            "on d00_te's normal rows, each fault judged on its faulty rows (default: %(default)s)",
        )
        parser.add_argument(
            "--live-tags",
            default="90",
            metavar="N",
            help="plant: deadband live tags, beside its eight others (default: %(default)s)",
        )
        parser.add_argument(
            "--days",
            default=str(historian.DAYS),
            metavar="D",
            help="plant: days of the export; the events keep their shares of it (default: %(default)s)",
        )
        parser.add_argument("--seed", default="11", metavar="N", help="plant: seed of its data (default: %(default)s)")
        add_progress(parser)
        add_json(parser, "print the replay's per-file scores as one JSON document on stdout")

    def options(self, args, context):
        out = os.path.abspath(args.out or os.path.join("out", args.name))
        store = db.absolute(args.store) if args.store else os.path.join(out, "%s.sqlite" % args.name)
        train = {}
        if args.layers:
            try:
                train["layers"] = trainer.parse_layers(args.layers)
            except ValueError as exc:
                raise UserError(str(exc)) from None
        if args.name == "plant":
            live = _positive(int, args.live_tags, "--live-tags")
            days = _positive(float, args.days, "--days")
            try:
                seed = int(args.seed)
            except ValueError:
                raise UserError("--seed takes a whole number, got %r" % args.seed) from None
            return plant.PlantOptions(store, out, live, days, seed, not args.no_progress, train)
        faults = tep.parse_faults(args.faults)
        data = tep.data_folder(args.data)  # before anything is written
        return tep.ExampleOptions(
            store, out, faults, data, not args.no_progress, train, not args.no_report, args.protocol
        )

    def run(self, options, context):
        if isinstance(options, plant.PlantOptions):
            plant.run(options)
            return Outcome(0, "\n" + plant.summary(options.out), {"files": plant.replay_files(options.out)})
        table = tep.run(options)
        with open(os.path.join(options.out, "replay.json")) as handle:
            files = json.load(handle)["files"]
        return Outcome(0, "\n" + table, {"faults": list(options.faults), "files": files})

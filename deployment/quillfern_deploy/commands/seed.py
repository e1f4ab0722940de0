"""``seed``: the demo plant's samples written into the store."""

from typing import NamedTuple

from quillfern_deploy import db, demo_data
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_seed, add_store


class SeedOptions(NamedTuple):
    seed: int = 20200801


class SeedCommand(Command):
    name = "seed"
    summary = "write the demo plant's samples into the store"

    def add_arguments(self, parser):
        add_store(parser)
        add_seed(parser, 20200801, "random seed of the generator (default: %(default)s)")
        add_json(parser)

    def options(self, args, context):
        return SeedOptions(args.seed)

    def run(self, options, context):
        count = demo_data.seed_database(context.store, seed=options.seed)
        return Outcome(
            0,
            "wrote %d samples of %d tags to %s" % (count, len(demo_data.TAGS), db.shown(context.store)),
            {"samples": count, "tags": len(demo_data.TAGS), "store": db.shown(context.store)},
        )

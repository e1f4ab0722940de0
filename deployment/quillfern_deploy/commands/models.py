"""``models``: the store's models with how they were made."""

from typing import NamedTuple

from quillfern_deploy import db
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_store
from quillfern_deploy.models import catalog


class ModelsOptions(NamedTuple):
    pass


class ModelsCommand(Command):
    name = "models"
    summary = "list the store's models with how they were made"

    def add_arguments(self, parser):
        add_store(parser)
        add_json(parser, "one JSON object per model on stdout, null for what a record lacks")

    def options(self, args, context):
        return ModelsOptions()

    def run(self, options, context):
        if context.json:
            return Outcome(0, None, catalog.as_json(context.store))
        items = catalog.entries(context.store)
        if not items:
            text = "no models in the store %s; train one with `%s train`" % (db.shown(context.store), context.prog)
            return Outcome(0, text, [])
        return Outcome(0, "models in %s:\n%s" % (db.shown(context.store), catalog.format_entries(items)))

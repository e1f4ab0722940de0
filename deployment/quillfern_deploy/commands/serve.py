"""``serve``: the data-cleaning service, until it is stopped."""

import logging
from typing import NamedTuple

from quillfern_deploy import db, settings, tasks
from quillfern_deploy.cleaning import settings as cleaning
from quillfern_deploy.commands.base import Command, Outcome, add_store, port_option
from quillfern_deploy.errors import UserError
from quillfern_deploy.output import log
from quillfern_deploy.service import app as service


class ServeOptions(NamedTuple):
    host: str = service.DEFAULT_HOST
    port: int = settings.DEFAULT_CLEAN_PORT
    verbose: bool = False


class ServeCommand(Command):
    name = "serve"
    summary = "run the data-cleaning service the module calls"

    def add_arguments(self, parser):
        add_store(parser)
        parser.add_argument("--host", default=service.DEFAULT_HOST, help="address to listen on (default: %(default)s)")
        port_option(parser, None, "default: the port of config._CLEAN_IP; 0 picks a free one")
        parser.add_argument("-v", "--verbose", action="store_true", help="log every request")

    def options(self, args, context):
        port = args.port if args.port is not None else settings.clean_address(context.clean_ip)[1]
        return ServeOptions(args.host, port, args.verbose)

    def run(self, options, context):
        try:  # a bad QUILLFERN_CLEAN_* value or settings file stops the start
            rules = cleaning.settings_from_env()
            tag_rules = cleaning.tag_settings_from_env()
        except ValueError as exc:
            raise UserError(str(exc)) from None
        logging.basicConfig(
            level=logging.INFO if options.verbose else logging.WARNING,
            format="%(asctime)s %(levelname)s %(message)s",
        )
        server = tasks.bind(context.store, options.host, options.port)
        log.info(
            "cleaning service on http://%s%s (samples: %s); Ctrl-C stops it"
            % (server.clean_ip, service.ENDPOINT, db.shown(context.store))
        )
        log.info(cleaning.describe_settings(rules, tag_rules))
        try:
            server.serve_forever(poll_interval=0.5)
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()
        return Outcome(0)

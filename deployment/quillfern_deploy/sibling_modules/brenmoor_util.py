"""``brenmoor_util`` as quillfern_evaluate imports it: the time-stamp helpers
of ``quillfern_deploy.timestamps``."""

from quillfern_deploy.timestamps import TIME_FORMAT, format_time, from_seconds, parse_time, to_seconds  # noqa: F401

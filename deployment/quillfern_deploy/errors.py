"""The one exception type for a user's mistake.

Anything that a user can get wrong (a port in use, a tag the store does not
know, an unreachable service, a malformed request file) is raised as
``UserError`` with a one-line message that says what is wrong and, where it
can, how to put it right.  The command line prints that line on stderr and
exits with ``UserError.exit_code``; every other exception is a fault of ours
and keeps its traceback.
"""


class UserError(Exception):
    """A mistake the user can mend; ``str(error)`` is one line."""

    exit_code = 2

    def __init__(self, message, exit_code=None):
        Exception.__init__(self, " ".join(str(message).split()))
        if exit_code is not None:
            self.exit_code = exit_code

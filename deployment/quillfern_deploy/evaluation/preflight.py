"""Checks made before a request goes to ``quillfern_evaluate.main``, so that
the likeliest mistakes read as one line instead of a traceback inside the
failure record: a model the store does not hold, and no cleaning service at
the configured address.  Anything these checks cannot judge (a malformed
request) is left to the module, which reports it itself.
"""

import socket
from typing import Any, Optional

from quillfern_deploy import settings
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models import store as model_store

CONNECT_TIMEOUT = 3.0  # seconds


def check_model(info: Any, prog: str = "quillfern-deploy") -> None:
    """Raise ``UserError`` when the store lacks the model the request names."""
    request = ModelTestRequest.of(info)
    if not request.names_model:
        return
    model_id, version = request.model_id, request.version
    try:
        model_store.load(model_id, version)
        return
    except LookupError:
        pass
    except (TypeError, ValueError):
        return  # the module's own failure record tells what is wrong
    raise unknown_model(model_id, version, prog, "or name a stored model in the request")


def unknown_model(
    model_id: str, version: str = model_store.TEST_VERSION, prog: str = "quillfern-deploy", also: Optional[str] = None
) -> UserError:
    """The ``UserError`` for a model the store lacks: the id and version asked
    for, what the store holds, and the ``train`` that makes exactly that one
    (``train`` stores its VERSION and v-test, so v-test needs no --version)."""
    stored = {}  # type: dict
    for mid, ver, _ in model_store.list_models():
        stored.setdefault(mid, []).append(ver)
    held = "; ".join("%s (%s)" % (mid, ", ".join(vers)) for mid, vers in sorted(stored.items()))
    command = "%s train --model-id %s" % (prog, model_id)
    if str(version) != model_store.TEST_VERSION:
        command += " --version %s" % version
    return UserError(
        "unknown model id %r (version %r) in store %s, which holds %s; train it with `%s`%s"
        % (
            str(model_id),
            str(version),
            model_store.store_path(),
            held or "no model",
            command,
            ", " + also if also else "",
        )
    )


def check_service(clean_ip: Optional[str] = None, prog: str = "quillfern-deploy") -> None:
    """Raise ``UserError`` when nothing accepts connections at ``clean_ip``
    (default ``settings._CLEAN_IP``)."""
    clean_ip = clean_ip or settings._CLEAN_IP
    host, port = settings.clean_address(clean_ip)
    try:
        socket.create_connection((host.strip("[]"), port), timeout=CONNECT_TIMEOUT).close()
    except (OSError, ValueError) as exc:
        reason = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
        raise UserError(
            "no cleaning service answers at %s (%s); start one with `%s serve`, add --serve to start one "
            "for this run, or set QUILLFERN_CLEAN_IP to the host:port of a running one" % (clean_ip, reason, prog)
        ) from exc

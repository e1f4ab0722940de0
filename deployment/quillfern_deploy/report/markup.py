"""What the report's templates are rendered with: the Jinja2 environment of
the package's ``templates`` folder, the escape of every value they show, and
the cells of a table as its macro takes them.  Its own module, so that a
section built elsewhere (``baseline``) uses them without importing the page."""

import base64
import typing
from html import escape as _escape

import jinja2
import markupsafe

# a table cell: a value, or (value, css class)
Cell = typing.Any


def e(value: object) -> str:
    """``value`` as HTML text (None as nothing)."""
    return _escape("" if value is None else str(value), quote=True)


def _shown(value: object) -> markupsafe.Markup:
    # Autoescape would escape with markupsafe, which spells quotes &#34; and
    # &#39;; the page has always spelled them as html.escape does (&quot;,
    # &#x27;), and readers search it for those.  Escaped here, a value reaches
    # the page once and never raw: only what a template or macro made itself
    # is Markup already.
    if isinstance(value, markupsafe.Markup):
        return value
    return markupsafe.Markup(e(value))


_ENVIRONMENT: typing.List[jinja2.Environment] = []


def environment() -> jinja2.Environment:
    """The environment of the report's templates, made once per process."""
    if not _ENVIRONMENT:
        _ENVIRONMENT.append(
            jinja2.Environment(
                loader=jinja2.PackageLoader("quillfern_deploy.report", "templates"),
                autoescape=True,
                finalize=_shown,
                undefined=jinja2.StrictUndefined,
                trim_blocks=True,
                lstrip_blocks=True,
                keep_trailing_newline=True,
            )
        )
    return _ENVIRONMENT[0]


def render(name: str, **values: typing.Any) -> str:
    """The template ``name`` rendered with ``values``."""
    return environment().get_template(name).render(**values)


def data_uri(png: bytes) -> markupsafe.Markup:
    """A PNG as the ``src`` of an image embedded in the page."""
    # base64's letters, digits, "+", "/" and "=" need no escape: the chart's
    # megabyte goes to the page without a pass over it
    return markupsafe.Markup("data:image/png;base64," + base64.b64encode(png).decode("ascii"))


def cells(rows: typing.Iterable[typing.Iterable[Cell]]) -> typing.List[typing.List[typing.Tuple[object, object]]]:
    """Rows of cells as the ``table`` macro takes them: each cell
    ``(value, css class or None)``."""
    return [[cell if isinstance(cell, tuple) else (cell, None) for cell in row] for row in rows]

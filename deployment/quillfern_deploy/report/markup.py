"""The pieces of HTML the report's sections are made of: escaped text, an
embedded image, a table.  Its own module, so that a section written
elsewhere (``baseline``) builds with them without importing the page."""

import base64

from html import escape as _escape


def e(value):
    return _escape("" if value is None else str(value), quote=True)


def image(png, alt):
    data = base64.b64encode(png).decode("ascii")
    return '<img alt="%s" src="data:image/png;base64,%s">' % (e(alt), data)


def _cell(value, left=False, css=None):
    classes = " ".join(c for c in ("l" if left else None, css) if c)
    return "<td%s>%s</td>" % (' class="%s"' % classes if classes else "", e(value))


def table(header, rows, left=1, row_class=None):
    """HTML table; the first ``left`` columns are left-aligned.  Rows are lists of
    cells, a cell being a value or ``(value, css class)``; a ``header`` of None
    makes a table of fields and values without a heading row."""
    out = ["<table>"]
    if header is not None:
        out[0] += "<tr>%s</tr>" % "".join(
            "<th%s>%s</th>" % (' class="l"' if i < left else "", e(h)) for i, h in enumerate(header)
        )
    for k, row in enumerate(rows):
        cells = []
        for i, cell in enumerate(row):
            value, css = cell if isinstance(cell, tuple) else (cell, None)
            cells.append(_cell(value, i < left, css))
        css = row_class(k) if row_class else None
        out.append("<tr%s>%s</tr>" % (' class="%s"' % css if css else "", "".join(cells)))
    out.append("</table>")
    return "\n".join(out)

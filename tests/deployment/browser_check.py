"""Loads a page in real headless Chromium: every image and script error it
meets, and a screenshot.

The page is copied next to itself with a checker put at the top of its
``<head>``: it records every ``error`` event (uncaught script errors and
resources that fail to load) and, after the load event, each image that is
not complete or has no natural width, and each link to an anchor of the
page that names no element, into a ``<pre>`` that ``--dump-dom`` prints.
"""

import json
import os
import re
import shutil
import subprocess

import pytest

BROWSERS = ("chromium", "chromium-browser", "google-chrome")
REQUIRE = "QUILLFERN_REQUIRE_BROWSER"

CHECKER = """<script>
window.__quillfern_errors = [];
window.addEventListener("error", function (ev) {
  var t = ev.target;
  window.__quillfern_errors.push(t && t.tagName ? "failed to load " + t.tagName + " "
      + String(t.src || t.href || "").slice(0, 60) : "script error: " + ev.message);
}, true);
window.addEventListener("load", function () {
  var broken = [], images = document.images;
  for (var i = 0; i < images.length; i++) {
    if (!(images[i].complete && images[i].naturalWidth > 0)) broken.push(images[i].alt || String(i));
  }
  var unresolved = [], links = document.querySelectorAll('a[href^="#"]');
  for (var k = 0; k < links.length; k++) {
    var target = links[k].getAttribute("href").slice(1);
    if (!document.getElementById(target)) unresolved.push(target);
  }
  var out = document.createElement("pre");
  out.id = "__quillfern_check";
  out.textContent = JSON.stringify({images: images.length, broken: broken,
                                    errors: window.__quillfern_errors,
                                    links: links.length, unresolved: unresolved});
  document.body.appendChild(out);
});
</script>"""


def browser():
    """Path of a Chromium binary; skips (or fails when the environment requires one) without."""
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    message = "no headless Chromium on this machine (apt-get install chromium)"
    if os.environ.get(REQUIRE) == "1":
        pytest.fail(message + "; %s=1 requires it" % REQUIRE)
    pytest.skip(message)


def _environment():
    # the browser is no part of the code under test: keep a sanitizer run's
    # preloaded runtimes and options away from it
    return {
        k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    }


def _flags():
    return [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--hide-scrollbars",
        "--disable-background-networking",
        "--no-first-run",
        "--disable-extensions",
    ]


def load(page_path, work_dir, timeout=120):
    """``{"images": N, "broken": [...], "errors": [...], "links": N, "unresolved": [...]}``
    of ``page_path`` in Chromium."""
    with open(page_path, encoding="utf-8") as handle:
        text = handle.read()
    checked = os.path.join(work_dir, "checked_" + os.path.basename(page_path))
    head = re.search(r"<head[^>]*>", text, re.I)
    at = head.end() if head else 0
    with open(checked, "w", encoding="utf-8") as handle:
        handle.write(text[:at] + CHECKER + text[at:])
    proc = subprocess.run(
        [browser()] + _flags() + ["--virtual-time-budget=10000", "--dump-dom", "file://" + os.path.abspath(checked)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
        env=_environment(),
    )
    found = re.search(r'<pre id="__quillfern_check">(.*?)</pre>', proc.stdout.decode("utf-8", "replace"), re.S)
    assert found, "Chromium printed no check result (exit %d): %s" % (
        proc.returncode,
        proc.stderr.decode("utf-8", "replace")[-2000:],
    )
    import html

    return json.loads(html.unescape(found.group(1)))


def screenshot(page_path, png_path, width=1200, height=2400, timeout=120):
    """Render ``page_path`` to ``png_path``; returns the PNG path."""
    subprocess.run(
        [browser()]
        + _flags()
        + [
            "--window-size=%d,%d" % (width, height),
            "--screenshot=" + os.path.abspath(png_path),
            "file://" + os.path.abspath(page_path),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
        check=True,
        env=_environment(),
    )
    return png_path

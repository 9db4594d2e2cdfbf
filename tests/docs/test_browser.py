"""Opens the built documentation site in headless Chromium: the front page
and a gallery page must render (a screenshot that is not blank) and hold
their expected text, and every local file a page refers to must exist.

    KAVRO_DOCS_HTML=OUT/html python3 tests/docs/test_browser.py

Skips, saying so in one line, where no Chromium is installed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HTML = os.environ.get("KAVRO_DOCS_HTML", "")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# Per page: text its DOM must hold once rendered (front matter, navigation,
# the example's own printed output and its picture).
PAGES = [
    ("index.html", ["The promise: the same tree on every machine", "User guide",
                    "API reference", "Developer guide"]),
    ("auto_examples/plot_wine_tree.html", ["The wine tree", "proline &lt; 760",
                                           "sphx_glr_plot_wine_tree_001.png"]),
]


def chromium(*arguments):
    """Chromium's standard output for the arguments, in a profile of its own.
    The timeout only guards against a hang; no result depends on it."""
    profile = tempfile.mkdtemp(prefix="kavro-docs-chromium-")
    try:
        return subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run",
             "--user-data-dir=" + profile] + list(arguments),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, check=True).stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def local_references(dom):
    """The local files a page's DOM refers to (src= and href=, no anchors,
    no other sites)."""
    found = set()
    for target in re.findall(r'(?:src|href)="([^"#?]+)', dom):
        if not re.match(r"^[a-z][a-z0-9+.-]*:", target) and not target.startswith("//"):
            found.add(target)
    return sorted(found)


@unittest.skipIf(CHROMIUM is None, "no Chromium installed (Debian: chromium): the site is not "
                                   "opened in a browser")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(os.path.join(HTML, "index.html")),
                        "KAVRO_DOCS_HTML=%r holds no built site" % HTML)

    def test_pages_render_with_their_text_and_files(self):
        for page, expected in PAGES:
            path = os.path.join(HTML, page)
            url = "file://" + os.path.abspath(path)
            dom = chromium("--dump-dom", url).decode("utf-8")
            for text in expected:
                self.assertTrue(text in dom, "%s: the rendered page lacks %r" % (page, text))
            folder = os.path.dirname(path)
            missing = [ref for ref in local_references(dom)
                       if not os.path.exists(os.path.join(folder, ref))]
            self.assertEqual(missing, [], "%s refers to files that are not there" % page)

            # Kept beside the built site, for a person to look at.
            shot_folder = os.path.join(os.path.dirname(os.path.abspath(HTML)), "screenshots")
            if not os.path.isdir(shot_folder):
                os.makedirs(shot_folder)
            shot = os.path.join(shot_folder, page.replace("/", "_").replace(".html", ".png"))
            if os.path.exists(shot):
                os.remove(shot)
            chromium("--screenshot=" + shot, "--window-size=1280,900", url)
            self.assertTrue(os.path.isfile(shot), "%s: no screenshot" % page)
            self.assertGreater(inked_share(shot), 0.01, "%s renders blank" % page)


def inked_share(png):
    """The share of a picture's pixels that are not the colour of its first
    pixel (the page's background)."""
    import matplotlib.image
    import numpy as np
    pixels = matplotlib.image.imread(png)[:, :, :3]
    return float(np.mean(np.any(np.abs(pixels - pixels[0, 0]) > 0.05, axis=2)))


if __name__ == "__main__":
    if CHROMIUM is None:
        print("docs_browser skipped: no Chromium installed (Debian: chromium), so the built "
              "site is not opened in a browser")
    unittest.main()

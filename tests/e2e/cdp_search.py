#!/usr/bin/env python3
"""On a phone's page (412 x 915) in headless Chromium: searches from the listing's box, then
chooses rows in the listing and downloads them as one .zip, all by taps. Prints one
"field=value" line each (lists joined by "|") for a test to read plainly.

  cdp_search.py URL WORDS ROW... DOWNLOADS_FOLDER
"""
import os, sys, time, zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_page import Browser  # noqa: E402

ROWS = "[...document.querySelectorAll('main > ul > li')]"


def row(name):
    return ("%s.find(li => { const s = li.querySelector('a span'); return s && s.textContent == %r; })"
            % (ROWS, name))


def run(url, words, names, folder):
    out = {}
    b = Browser()
    try:
        b.open_page(412, 915, "light", True)
        b.navigate(url)
        box = "document.querySelector('form.b input[name=buscar]')"
        out["box"] = b.evaluate("(() => { const r = %s.getBoundingClientRect(); return r.width > 200 && r.top < 915; })()" % box)
        b.tap(box)
        b.send("Input.insertText", {"text": words})
        b.tap_and_load("document.querySelector('form.b button')")
        out["search.url"] = b.evaluate("location.search")
        out["search.found"] = b.evaluate(
            "[...document.querySelectorAll('ul.r li')].map(li => li.querySelector('a').getAttribute('href') + ' @ ' + li.querySelector('a.f').textContent)")
        out["search.count"] = b.evaluate("document.querySelector('p.n').textContent")
        out["search.scroll"] = b.evaluate("document.documentElement.scrollWidth")

        b.navigate(url)
        b.send("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder, "eventsEnabled": True},
               session=False)
        b.tap("document.getElementById('el')")
        out["choose.boxes"] = b.evaluate("document.querySelectorAll('main > ul > li input.c').length")
        for name in names:
            b.tap(row(name))   # the whole row chooses, not only its box
        out["choose.at"] = b.evaluate("location.pathname")
        out["choose.said"] = b.evaluate("document.getElementById('sn').textContent")
        out["choose.href"] = b.evaluate("document.getElementById('sd').getAttribute('href')")
        out["choose.bar"] = b.evaluate("""(() => { const r = document.getElementById('sb').getBoundingClientRect();
          return r.bottom <= innerHeight && r.width <= innerWidth && r.height > 0; })()""")
        b.events.clear()
        b.tap("document.getElementById('sd')")
        deadline = time.time() + 120
        state = ""
        while time.time() < deadline and state not in ("completed", "canceled"):
            state = b.wait_event("Browser.downloadProgress", timeout=max(1, deadline - time.time()))["params"]["state"]
        out["download.state"] = state
        files = [f for f in os.listdir(folder) if not f.endswith(".crdownload")]
        out["download.files"] = files
        if state == "completed" and len(files) == 1:
            with zipfile.ZipFile(os.path.join(folder, files[0])) as z:
                out["download.entries"] = sorted(i.filename for i in z.infolist())
                out["download.ok"] = z.testzip() is None
        b.tap("document.getElementById('sx')")
        out["after.boxes"] = b.evaluate("document.querySelectorAll('main > ul > li input.c').length")
        return out
    finally:
        b.close()


if __name__ == "__main__":
    for field, value in run(sys.argv[1], sys.argv[2], sys.argv[3:-1], sys.argv[-1]).items():
        if isinstance(value, list):
            value = "|".join(str(v) for v in value)
        print(field + "=" + str(value))

#!/usr/bin/env python3
"""Measures a listing's first screen in headless Chromium as a phone (touch, no hover, coarse
pointer) or a desktop shows it: where the first entry begins, how many rows of controls come
before it, the smallest control, and any control that cannot be brought fully on screen.
Prints one JSON line per view ("list", then "grid" where the page has the gallery's switch).

  cdp_first_screen.py URL WIDTH HEIGHT light|dark [SHOT-PREFIX]
                              SHOT-PREFIX-list.png and SHOT-PREFIX-grid.png of the first screen
"""
import base64, json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_page import Browser  # noqa: E402

CONTROLS = "nav.o a, nav.o button, form.b input, form.b button, .acc a, .acc label, .acc button"

# Read before anything is scrolled: the first screen as it opens.
TOP = r"""(() => {
  const first = document.querySelector('main > ul > li');
  const controls = [...document.querySelectorAll('%s')].filter(e => e.getClientRects().length);
  const rows = new Set(controls.map(e => Math.round(e.getBoundingClientRect().top)));
  const low = controls.map(e => [e.textContent || e.getAttribute('aria-label') || e.tagName,
                                 e.getBoundingClientRect().height]).filter(p => p[1] < 44);
  return {
    firstTop: first ? Math.round(first.getBoundingClientRect().top) : -1,
    height: innerHeight, viewport: innerWidth, scrollWidth: document.documentElement.scrollWidth,
    controls: controls.length, controlRows: rows.size,
    minTarget: Math.min(...controls.map(e => e.getBoundingClientRect().height)),
    low: low.map(p => p[0] + ' ' + p[1]),
    grid: !!document.querySelector('main > ul.g'),
    firstScreenEntries: [...document.querySelectorAll('main > ul > li')].filter(li => {
      const r = li.getBoundingClientRect(); return r.height > 0 && r.bottom <= innerHeight; }).length,
  };
})()""" % CONTROLS

# Each control brought into view the way a finger would (its row scrolled sideways where the
# row scrolls): it must then lie whole inside the screen's width.
REACH = r"""(() => {
  const out = [];
  for (const e of document.querySelectorAll('%s')) {
    if (!e.getClientRects().length) continue;
    e.scrollIntoView({block: 'nearest', inline: 'nearest'});
    const r = e.getBoundingClientRect();
    if (r.left < -0.5 || r.right > innerWidth + 0.5)
      out.push((e.textContent || e.getAttribute('aria-label') || e.tagName) + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
  }
  scrollTo(0, 0);
  document.querySelectorAll('.acc').forEach(a => a.scrollLeft = 0);
  return out;
})()""" % CONTROLS


def view(b, name, shot):
    result = b.evaluate(TOP)
    if shot:
        data = b.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open("%s-%s.png" % (shot, name), "wb") as f:
            f.write(base64.b64decode(data))
    result["outside"] = b.evaluate(REACH)
    result["view"] = name
    print(json.dumps(result), flush=True)


def main(url, width, height, scheme, shot=None):
    width, height = int(width), int(height)
    phone = width < 700
    b = Browser()
    try:
        b.open_page(width, height, scheme, phone)
        if phone:
            b.send("Emulation.setEmulatedMedia", {"features": [
                {"name": "prefers-color-scheme", "value": scheme}, {"name": "hover", "value": "none"},
                {"name": "any-hover", "value": "none"}, {"name": "pointer", "value": "coarse"},
                {"name": "any-pointer", "value": "coarse"}]})
        b.navigate(url)
        b.evaluate("localStorage.setItem('tarvelo.vista', 'lista')")
        b.navigate(url)
        view(b, "list", shot)
        if b.evaluate("!!document.getElementById('gs')"):
            b.evaluate("localStorage.setItem('tarvelo.vista', 'cuadricula')")
            b.navigate(url)
            # The thumbnails are in once the first screen's pictures have loaded.
            b.wait_for("[...document.querySelectorAll('main > ul.g img')].filter(i => i.getBoundingClientRect().top < innerHeight)"
                       ".every(i => i.complete)", timeout=60)
            view(b, "grid", shot)
    finally:
        b.close()


if __name__ == "__main__":
    main(*sys.argv[1:])

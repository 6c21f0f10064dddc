#!/usr/bin/env python3
"""Drives the listing's gallery in headless Chromium on a phone (412 x 915, touch): the
list/grid switch and its memory across reloads, the lazily loaded thumbnails, the full-screen
viewer with a tap, swipes and keys, its download link, and a video in the browser's player.
Prints what each step showed as "step.field=value" lines.

  cdp_gallery.py URL
"""
import json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_page import Browser  # noqa: E402

W, H = 412, 915

GRID = r"""(() => {
  const ul = document.querySelector('main ul'), imgs = [...ul.querySelectorAll('img')];
  const shown = imgs.filter(i => { const r = i.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });
  const tiles = [...ul.children].map(li => Math.round(li.getBoundingClientRect().top));
  const firstRow = tiles.filter(t => t == Math.min(...tiles));
  const asked = performance.getEntriesByType('resource').filter(e => e.name.includes('?miniatura=')).length;
  return {
    grid: ul.classList.contains('g'), switchText: (document.getElementById('gs') || {}).textContent || '',
    stored: localStorage.getItem('tarvelo.vista'), tiles: imgs.length, shown: shown.length,
    shownLoaded: shown.filter(i => i.complete && i.naturalWidth > 0).length,
    columns: firstRow.length, tileWidth: shown.length ? Math.round(shown[0].getBoundingClientRect().width) : 0,
    tileHeight: shown.length ? Math.round(shown[0].getBoundingClientRect().height) : 0,
    asked: asked, scrollWidth: document.documentElement.scrollWidth, viewport: innerWidth,
  };
})()"""

VIEWER = r"""(() => {
  const v = document.getElementById('gv'), r = v.getBoundingClientRect(), m = v.querySelector('.st > *');
  const dl = v.querySelector('a.dl');
  return {
    open: !v.hidden, covers: r.left == 0 && r.top == 0 && r.width == innerWidth && r.height == innerHeight,
    name: v.querySelector('.nm').textContent, index: v.querySelector('.ix').textContent,
    media: m ? m.tagName.toLowerCase() : '', loaded: !!(m && m.tagName == 'IMG' && m.complete && m.naturalWidth > 0),
    source: m ? decodeURIComponent(new URL(m.src).pathname + new URL(m.src).search) : '',
    controls: !!(m && m.controls), download: dl.hasAttribute('download') ? dl.getAttribute('download') : null,
    downloadPath: decodeURIComponent(new URL(dl.href).pathname), scrollLocked: document.body.style.overflow == 'hidden',
  };
})()"""


def swipe(b, x0, x1, y=H // 2):
    b.send("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x0, "y": y}]})
    for k in range(1, 6):
        b.send("Input.dispatchTouchEvent", {"type": "touchMove", "touchPoints": [{"x": x0 + (x1 - x0) * k / 5, "y": y}]})
    b.send("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})


def key(b, name):
    for t in ("keyDown", "keyUp"):
        b.send("Input.dispatchKeyEvent", {"type": t, "key": name, "code": name,
                                          "windowsVirtualKeyCode": {"ArrowRight": 39, "ArrowLeft": 37, "Escape": 27}[name]})


def viewer_after(b, action, want_name=None):
    action()
    if want_name is not None:
        b.wait_for("document.querySelector('#gv .nm').textContent == %s" % json.dumps(want_name), timeout=20)
    return b.evaluate(VIEWER)


def gallery(url):
    seen = {}
    b = Browser()
    try:
        b.open_page(W, H, "light", True)
        b.navigate(url)
        b.wait_for("document.getElementById('gs')", timeout=30)
        seen["first"] = b.evaluate(GRID)
        # Grid on, whatever the first view was; the thumbnails on screen arrive.
        if not seen["first"]["grid"]:
            b.tap("document.getElementById('gs')")
        b.wait_for("(() => { const s = [...document.querySelectorAll('main ul img')].filter(i => i.getBoundingClientRect().top < innerHeight);"
                   " return s.length > 0 && s.every(i => i.complete && i.naturalWidth > 0); })()", timeout=60)
        seen["grid"] = b.evaluate(GRID)
        # Remembered: a reload keeps the grid; the list chosen and reloaded stays a list.
        b.navigate(url)
        b.wait_for("document.getElementById('gs')", timeout=30)
        seen["reloaded"] = b.evaluate(GRID)
        b.tap("document.getElementById('gs')")
        b.navigate(url)
        b.wait_for("document.getElementById('gs')", timeout=30)
        seen["list"] = b.evaluate(GRID)
        b.tap("document.getElementById('gs')")
        b.wait_for("document.querySelector('main ul').classList.contains('g')", timeout=20)
        b.navigate(url)
        b.wait_for("document.getElementById('gs')", timeout=30)
        seen["regrid"] = b.evaluate(GRID)

        pics = b.evaluate("[...document.querySelectorAll('main ul a.i')].map(a => a.querySelector('span').textContent)")
        seen["names"] = pics
        b.tap("document.querySelectorAll('main ul a.i')[2]")
        b.wait_for("!document.getElementById('gv').hidden", timeout=20)
        b.wait_for("(() => { const m = document.querySelector('#gv .st img'); return m && m.complete && m.naturalWidth > 0; })()", timeout=30)
        seen["tapped"] = b.evaluate(VIEWER)
        seen["swipedLeft"] = viewer_after(b, lambda: swipe(b, 330, 80), pics[3])
        seen["swipedRight"] = viewer_after(b, lambda: swipe(b, 80, 330), pics[2])
        seen["shortSwipe"] = viewer_after(b, lambda: swipe(b, 200, 180))
        seen["keyRight"] = viewer_after(b, lambda: key(b, "ArrowRight"), pics[3])
        seen["keyLeft"] = viewer_after(b, lambda: key(b, "ArrowLeft"), pics[2])
        key(b, "Escape")
        b.wait_for("document.getElementById('gv').hidden", timeout=20)
        seen["closed"] = b.evaluate(VIEWER)
        # A video plays in the browser's own player, in the same viewer.
        b.tap("document.querySelector('main ul a.v')")
        b.wait_for("!document.getElementById('gv').hidden", timeout=20)
        seen["video"] = b.evaluate(VIEWER)
        return seen
    finally:
        b.close()


if __name__ == "__main__":
    for step, got in gallery(sys.argv[1]).items():
        for field, value in (got.items() if isinstance(got, dict) else [("", got)]):
            if isinstance(value, list):
                value = "|".join(str(v) for v in value)
            elif isinstance(value, bool) or value is None:
                value = json.dumps(value)
            print(step + ("." + field if field else "") + "=" + str(value))

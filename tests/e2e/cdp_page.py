#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools pipe (no extra package): opens a page with a
phone's or a desktop's viewport and colour scheme, and prints what the page looked like as
JSON on one line. Used by the end-to-end tests of the folder listing.

  cdp_page.py measure URL WIDTH HEIGHT light|dark [SCREENSHOT.png]
  cdp_page.py upload URL FILE...      picks the files in the listing's file input and waits
                                      until every one is reported sent (or failed)
"""
import base64, fcntl, json, os, subprocess, sys, tempfile, time

CHROMIUM = "/usr/bin/chromium"


class Browser:
    def __init__(self):
        self.profile = tempfile.TemporaryDirectory()
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # The pipe protocol reads commands on descriptor 3 and writes answers on 4; the ends
        # are moved out of the way first so neither is overwritten by the other.
        high_r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 100)
        high_w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 100)
        os.close(to_child_r)
        os.close(from_child_w)

        def wire():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-extensions", "--hide-scrollbars",
             "--user-data-dir=" + self.profile.name, "about:blank"],
            pass_fds=(3, 4, high_r, high_w), preexec_fn=wire,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(high_r)
        os.close(high_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _read_message(self, deadline):
        while b"\0" not in self.buf:
            if time.time() > deadline:
                raise TimeoutError("no answer from the browser")
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def send(self, method, params=None, session=True, timeout=60):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(method + ": " + json.dumps(m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, timeout=60):
        deadline = time.time() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def open_page(self, width, height, scheme, mobile):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 2.625 if mobile else 1, "mobile": mobile})
        if mobile:
            self.send("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
        self.send("Emulation.setEmulatedMedia",
                  {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def navigate(self, url):
        self.events.clear()
        self.send("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression, timeout=60):
        r = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")


MEASURE = r"""(() => {
  const px = v => parseFloat(v);
  const rows = [...document.querySelectorAll('li a')];
  const names = rows.map(a => a.querySelector('span').textContent);
  const fonts = [...document.querySelectorAll('li a span, li a small, li a time, nav a, .acc a, h1 a')]
    .map(e => px(getComputedStyle(e).fontSize));
  const targets = [...document.querySelectorAll('li a, nav a, .acc a, .acc label')]
    .map(e => e.getBoundingClientRect().height);
  return {
    names: names,
    paths: rows.map(a => a.pathname),
    icons: rows.filter(a => {
      const i = getComputedStyle(a, '::before');
      return px(i.width) == 24 && px(i.height) == 24 && (i.maskImage || i.webkitMaskImage).startsWith('url(');
    }).length,
    minFont: Math.min(...fonts),
    minTarget: Math.min(...targets),
    viewport: innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    background: getComputedStyle(document.body).backgroundColor,
    color: getComputedStyle(document.body).color,
    zip: !!document.querySelector('a[href="?zip"]'),
    upload: !!document.querySelector('input[type=file]'),
  };
})()"""


def measure(url, width, height, scheme, shot=None):
    b = Browser()
    try:
        b.open_page(int(width), int(height), scheme, int(width) < 700)
        b.navigate(url)
        result = b.evaluate(MEASURE)
        if shot:
            data = b.send("Page.captureScreenshot", {"format": "png"})["data"]
            with open(shot, "wb") as f:
                f.write(base64.b64decode(data))
        return result
    finally:
        b.close()


def upload(url, files):
    b = Browser()
    try:
        b.open_page(412, 915, "light", True)
        b.navigate(url)
        b.send("DOM.enable")
        root = b.send("DOM.getDocument")["root"]["nodeId"]
        node = b.send("DOM.querySelector", {"nodeId": root, "selector": "input[type=file]"})["nodeId"]
        if not node:
            return {"error": "no file input"}
        b.send("DOM.setFileInputFiles", {"nodeId": node, "files": [os.path.abspath(f) for f in files]})
        # Each file gets a row with a bar; the row's text says how it ended. A full bar is not
        # an end: it fills once the bytes have left, before the server's answer names the file.
        wait = r"""new Promise(done => {
          const look = () => {
            const rows = [...document.querySelectorAll('#q > div')];
            const ended = rows.filter(r => /^Subido: |: error \d+$|: conexión perdida$/.test(r.firstChild.textContent));
            if (rows.length >= %d && ended.length == rows.length)
              done(rows.map(r => ({text: r.firstChild.textContent, value: r.querySelector('progress').value})));
            else setTimeout(look, 50);
          };
          look();
        })""" % len(files)
        return {"rows": b.evaluate(wait, timeout=120)}
    finally:
        b.close()


if __name__ == "__main__":
    if sys.argv[1] == "measure":
        print(json.dumps(measure(*sys.argv[2:])))
    elif sys.argv[1] == "upload":
        print(json.dumps(upload(sys.argv[2], sys.argv[3:])))

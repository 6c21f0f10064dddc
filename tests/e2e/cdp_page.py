#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools pipe (no extra package): opens a page with a
phone's or a desktop's viewport and colour scheme, and prints what the page looked like as
JSON on one line. Used by the end-to-end tests of the folder listing.

  cdp_page.py measure URL WIDTH HEIGHT light|dark [SCREENSHOT.png]
  cdp_page.py upload [WxH] URL FILE...
                                      picks the files in the listing's file input (on a
                                      phone, or at WxH) and waits until every one is reported
                                      sent or refused and the list shows the arrivals
  cdp_page.py reload-upload URL FILE  picks FILE, reloads the page once the server has half of
                                      it (asked with HEAD at the upload the page keeps in its
                                      storage), picks it again and waits until it is reported
  cdp_page.py result URL             waits until the page's element "result" no longer says
                                      "esperando" and prints what it says then
  cdp_page.py writes URL              on a phone, makes a folder, renames a file, cancels and
                                      then confirms a delete, and tries refused changes (a
                                      delete of "bloqueado.txt" and of the folder "Compartida"
                                      when they are listed), tapping the
                                      listing's controls; says what each step showed
"""
import base64, fcntl, json, os, select, subprocess, sys, tempfile, time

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
            left = deadline - time.time()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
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

    def tap(self, element):
        """Taps the centre of the element an expression gives, as a finger would."""
        at = self.evaluate("""(() => { const e = %s; if (!e) return null; e.scrollIntoView({block: 'center'});
          const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()""" % element)
        if not at:
            raise RuntimeError("nothing to tap: " + element)
        self.send("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": at[0], "y": at[1]}]})
        self.send("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    def tap_and_load(self, element):
        """Taps, then waits for the page to load again."""
        self.events.clear()
        self.tap(element)
        try:
            self.wait_event("Page.loadEventFired")
        except TimeoutError:
            said = self.evaluate("(document.getElementById('av') || {}).textContent || ''")
            raise TimeoutError("the page did not load again; it says: " + said)

    def wait_for(self, condition, timeout=60):
        """Waits until a page expression is true."""
        self.evaluate("""new Promise(done => { const look = () => (%s) ? done(true) : setTimeout(look, 50); look(); })"""
                      % condition, timeout=timeout)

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
  const targets = [...document.querySelectorAll('li a, li button, nav a, .acc a, .acc label, .acc button')]
    .map(e => e.getBoundingClientRect().height);
  return {
    names: names,
    paths: rows.map(a => a.pathname),
    icons: rows.filter(a => {
      const i = getComputedStyle(a, '::before');
      return px(i.width) == 24 && px(i.height) == 24 && (i.maskImage || i.webkitMaskImage).startsWith('url(');
    }).length,
    iconKinds: new Set(rows.map(a => {
      const i = getComputedStyle(a, '::before');
      return (i.maskImage || i.webkitMaskImage) + ' ' + i.backgroundColor;
    })).size,
    minFont: Math.min(...fonts),
    minTarget: Math.min(...targets),
    viewport: innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    background: getComputedStyle(document.body).backgroundColor,
    color: getComputedStyle(document.body).color,
    zip: !!document.querySelector('a[href="?zip"]'),
    upload: !!document.querySelector('input[type=file]'),
    writes: !!document.getElementById('nc'),
    sorts: [...document.querySelectorAll('nav.o a')].map(a => a.getAttribute('href') + ' ' + a.textContent),
    counts: (document.querySelector('p.n') || {}).textContent || '',
    countsShown: (() => {
      const n = document.querySelector('p.n'), l = document.querySelector('ul');
      if (!n) return 0;
      const r = n.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.bottom <= l.getBoundingClientRect().top ? 1 : 0;
    })(),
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


def upload(url, files, width=412, height=915):
    b = Browser()
    try:
        b.open_page(width, height, "light", width < 700)
        b.navigate(url)
        b.evaluate("window.kept = true")   # gone if the page reloads
        b.send("DOM.enable")
        root = b.send("DOM.getDocument")["root"]["nodeId"]
        node = b.send("DOM.querySelector", {"nodeId": root, "selector": "input[type=file]"})["nodeId"]
        if not node:
            return {"error": "no file input"}
        b.send("DOM.setFileInputFiles", {"nodeId": node, "files": [os.path.abspath(f) for f in files]})
        # Each file gets a row with a bar; the row says how it ended. A full bar is not an end:
        # it fills once the bytes have left, before the server's answer names the file. Once
        # all have ended and some arrived, the list is put in place with the arrivals marked.
        wait = r"""new Promise(done => {
          const look = () => {
            const rows = [...document.querySelectorAll('#q > div')];
            const ended = rows.filter(r => r.dataset.end);
            const ok = rows.filter(r => r.dataset.end == 'ok').length;
            // A page without a list (an upload-only link) marks no arrivals.
            const marked = !document.querySelector('ul') || document.querySelectorAll('li.new').length >= ok;
            if (rows.length >= %d && ended.length == rows.length && marked)
              done(rows.map(r => ({text: r.firstChild.textContent, reason: r.querySelector('.r').textContent,
                                   end: r.dataset.end, value: r.querySelector('progress').value,
                                   bar: getComputedStyle(r.querySelector('progress')).accentColor,
                                   color: getComputedStyle(r.firstChild).color})));
            else setTimeout(look, 50);
          };
          look();
        })""" % len(files)
        rows = b.evaluate(wait, timeout=120)
        # The old page reloaded 0.8 s after a success: a reload now would come as soon.
        time.sleep(1.5)
        after = b.evaluate(r"""({kept: window.kept === true,
          shown: [...document.querySelectorAll('#q > div')].length,
          names: [...document.querySelectorAll('li a span')].map(e => e.textContent),
          marked: [...document.querySelectorAll('li.new span')].map(e => e.textContent),
          counts: (document.querySelector('p.n') || {}).textContent || '',
          scrollWidth: document.documentElement.scrollWidth, viewport: innerWidth})""")
        return {"rows": rows, "after": after}
    finally:
        b.close()


def reload_upload(url, file):
    b = Browser()
    try:
        b.open_page(412, 915, "light", True)

        def pick():
            b.send("DOM.enable")
            root = b.send("DOM.getDocument")["root"]["nodeId"]
            node = b.send("DOM.querySelector", {"nodeId": root, "selector": "input[type=file]"})["nodeId"]
            b.send("DOM.setFileInputFiles", {"nodeId": node, "files": [os.path.abspath(file)]})
        b.navigate(url)
        pick()
        half = os.path.getsize(file) // 2
        before = b.evaluate("""new Promise(done => {
          const look = () => {
            const key = Object.keys(localStorage).find(k => k.startsWith('subida '));
            if (!key) return setTimeout(look, 50);
            fetch(localStorage.getItem(key), {method: 'HEAD', headers: {'Tus-Resumable': '1.0.0'}})
              .then(r => { const at = Number(r.headers.get('Upload-Offset'));
                           at >= %d ? done(at) : setTimeout(look, 50); }, () => setTimeout(look, 50));
          };
          look();
        })""" % half, timeout=120)
        b.navigate(url)
        pick()
        b.wait_for("document.querySelector('#q > div[data-end]')", timeout=120)
        return {"before": before, "text": b.evaluate("document.querySelector('#q > div').firstChild.textContent")}
    finally:
        b.close()


WRITE_CONTROLS = r"""(() => {
  const targets = [...document.querySelectorAll('.acc button, li button')].map(e => e.getBoundingClientRect());
  return {
    names: [...document.querySelectorAll('li a span')].map(e => e.textContent),
    menus: document.querySelectorAll('li button.x').length,
    minTarget: Math.min(...targets.map(r => Math.min(r.width, r.height))),
    scrollWidth: document.documentElement.scrollWidth,
    viewport: innerWidth,
  };
})()"""

DIALOG = r"""(() => {
  const d = document.getElementById('dw'), n = document.getElementById('dn');
  const shown = [...d.querySelectorAll('button')].filter(b => !b.hidden).map(b => b.textContent);
  const r = [...d.querySelectorAll('button')].filter(b => !b.hidden).map(b => b.getBoundingClientRect().height);
  return {open: d.open, text: document.getElementById('dt').textContent, buttons: shown,
          input: n.hidden ? null : n.value, selected: n.hidden ? null : n.value.slice(n.selectionStart, n.selectionEnd),
          minTarget: Math.min(...r), width: d.getBoundingClientRect().width};
})()"""

NAMES = "[...document.querySelectorAll('li a span')].map(e => e.textContent)"


def row_menu(name):
    return ("[...document.querySelectorAll('li')].find(li => li.querySelector('span').textContent === %s)"
            "?.querySelector('button.x')" % json.dumps(name))


def writes(url):
    b = Browser()
    try:
        b.open_page(412, 915, "light", True)
        b.navigate(url)
        out = {"page": b.evaluate(WRITE_CONTROLS)}

        def type_name(text):
            b.evaluate("document.getElementById('dn').select()")
            b.send("Input.insertText", {"text": text})

        def refused(steps):
            b.evaluate("document.getElementById('av').hidden = true")
            steps()
            b.wait_for("!document.getElementById('av').hidden")
            return {"said": b.evaluate("document.querySelector('#av span').textContent"), "names": b.evaluate(NAMES)}

        # A new folder.
        b.tap("document.getElementById('nc')")
        out["newFolder"] = b.evaluate(DIALOG)
        b.send("Input.insertText", {"text": "Fotos nuevas"})
        b.tap_and_load("document.getElementById('d1')")
        out["afterNewFolder"] = b.evaluate(NAMES)

        # A rename: the row's menu, then the name with its stem chosen.
        b.tap(row_menu("nota.txt"))
        out["menu"] = b.evaluate(DIALOG)
        b.tap("document.getElementById('d1')")
        out["rename"] = b.evaluate(DIALOG)
        type_name("nota final.txt")
        b.tap_and_load("document.getElementById('d1')")
        out["afterRename"] = b.evaluate(NAMES)

        # A delete asked for, cancelled, then confirmed.
        b.tap(row_menu("borrar.txt"))
        b.tap("document.getElementById('d2')")
        out["confirm"] = b.evaluate(DIALOG)
        b.tap("document.getElementById('d0')")
        out["afterCancel"] = {"open": b.evaluate("document.getElementById('dw').open"), "names": b.evaluate(NAMES)}
        b.tap(row_menu("borrar.txt"))
        b.tap("document.getElementById('d2')")
        b.tap_and_load("document.getElementById('d1')")
        out["afterDelete"] = b.evaluate(NAMES)

        # Refusals: a rename onto a name that exists, a folder that exists.
        def onto_existing():
            b.tap(row_menu("a.txt"))
            b.tap("document.getElementById('d1')")
            type_name("b.txt")
            b.tap("document.getElementById('d1')")
        out["renameRefused"] = refused(onto_existing)

        def existing_folder():
            b.tap("document.getElementById('nc')")
            b.send("Input.insertText", {"text": "Fotos nuevas"})
            b.tap("document.getElementById('d1')")
        out["folderRefused"] = refused(existing_folder)

        def locked():
            b.tap(row_menu("bloqueado.txt"))
            b.tap("document.getElementById('d2')")
            b.tap("document.getElementById('d1')")
        if b.evaluate(row_menu("bloqueado.txt") + " != null"):
            out["deleteRefused"] = refused(locked)

        # A folder whose delete left members behind: said, and the page shown afresh once read.
        def partly():
            b.tap(row_menu("Compartida/"))
            b.tap("document.getElementById('d2')")
            out["confirmFolder"] = b.evaluate(DIALOG)
            b.tap("document.getElementById('d1')")
        if b.evaluate(row_menu("Compartida/") + " != null"):
            out["deletePartly"] = refused(partly)
            b.tap_and_load("document.querySelector('#av button')")
            out["afterPartly"] = b.evaluate(NAMES)
        out["bar"] = b.evaluate("""(() => { const r = document.getElementById('av').getBoundingClientRect();
          return {bottom: r.bottom, height: innerHeight, width: r.width}; })()""")
        return out
    finally:
        b.close()


if __name__ == "__main__":
    if sys.argv[1] == "measure":
        print(json.dumps(measure(*sys.argv[2:])))
    elif sys.argv[1] == "upload":
        args = sys.argv[2:]
        if "x" in args[0] and not args[0].startswith("http"):
            w, h = args.pop(0).split("x")
            print(json.dumps(upload(args[0], args[1:], int(w), int(h))))
        else:
            print(json.dumps(upload(args[0], args[1:])))
    elif sys.argv[1] == "reload-upload":
        print(json.dumps(reload_upload(sys.argv[2], sys.argv[3])))
    elif sys.argv[1] == "result":
        b = Browser()
        try:
            b.open_page(412, 915, "light", True)
            b.navigate(sys.argv[2])
            b.wait_for("document.getElementById('result').textContent != 'esperando'", timeout=240)
            print(json.dumps({"result": b.evaluate("document.getElementById('result').textContent")}))
        finally:
            b.close()
    elif sys.argv[1] == "writes":
        # One "step.field=value" line each, lists joined by "|", for a test to read plainly.
        for step, seen in writes(sys.argv[2]).items():
            for field, value in (seen.items() if isinstance(seen, dict) else [("", seen)]):
                if isinstance(value, list):
                    value = "|".join(str(v) for v in value)
                elif isinstance(value, bool) or value is None:
                    value = json.dumps(value)
                print(step + ("." + field if field else "") + "=" + str(value))

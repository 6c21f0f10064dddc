"""One headless Tarvelo for a bench: started on a free loopback port with a settings file of its
own (history off), waited for until it accepts, stopped with SIGTERM."""

import os
import signal
import socket
import subprocess
import time

from bench import free_port


class HeadlessServer:
    def __init__(self, binary, root, workdir, env=None, cpus=None):
        settings = os.path.join(workdir, "Tarvelo.ini")
        with open(settings, "w") as f:
            f.write("[httpservercfg]\r\nhistorial=0\r\n")
        argv = [binary, "--headless", "--settings", settings, "--root", root, "--list", "--bind", "127.0.0.1"]
        if cpus:
            argv = ["taskset", "-c", cpus] + argv
        for _ in range(5):   # another port when the chosen one was taken meanwhile
            self.port = free_port()
            self.log = open(os.path.join(workdir, "out.txt"), "wb")
            self.proc = subprocess.Popen(argv + ["--port", str(self.port)], stdin=subprocess.DEVNULL,
                                         stdout=self.log, stderr=subprocess.STDOUT, env=env)
            end = time.time() + 20
            while time.time() < end and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError("the server did not start: " + binary)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

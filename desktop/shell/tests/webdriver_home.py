"""Drives the real desktop program through WebKitWebDriver: reads the home screen's texts from
the window and takes a screenshot.

    python3 webdriver_home.py <program> <screenshot.png>

Prints one JSON line {"text": ..., "title": ..., "png_bytes": N}; exits non-zero on failure.
"""
import base64
import json
import socket
import subprocess
import sys
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"null")


def main():
    program, shot = sys.argv[1], sys.argv[2]
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"])
    try:
        deadline = time.time() + 20
        while True:
            try:
                call(port, "GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
        session = call(port, "POST", "/session", caps)["value"]["sessionId"]
        base = f"/session/{session}"
        text = ""
        deadline = time.time() + 30
        while time.time() < deadline:
            found = call(port, "POST", base + "/element", {"using": "css selector", "value": "#root"})
            element = next(iter(found["value"].values()))
            text = call(port, "GET", f"{base}/element/{element}/text")["value"]
            if "Ready" in text:
                break
            time.sleep(0.3)
        title = call(port, "GET", base + "/title")["value"]
        png = base64.b64decode(call(port, "GET", base + "/screenshot")["value"])
        with open(shot, "wb") as f:
            f.write(png)
        call(port, "DELETE", base)
        print(json.dumps({"text": text, "title": title, "png_bytes": len(png)}), flush=True)
    finally:
        driver.terminate()
        driver.wait(10)


if __name__ == "__main__":
    main()

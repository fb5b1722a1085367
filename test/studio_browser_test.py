#!/usr/bin/python3
"""mrc-companion studio in a real browser: Debian's chromium, headless, driven
by python3-selenium through chromium-driver, against a running headset-sim
(the plugin in a Java VM, its MRC service on a free port) and
`mrc-companion studio` on a free loopback port. The page must show the
locator picture decoded at the locator's size; a click on a known point, an
arrow key and undo must reach the headset's saved configuration
(mrc_config.json in its storage folder) as the yaw and offset that the shift
gives; requests from another site, or under another host name, are refused.
The headset starts from a calibration saved in an earlier session (yaw 10
degrees): a fresh page starts from it, one arrow key moves it by one step,
and the page shows what the headset reports back. At phone size (390 x 844)
the picture and the shift, lens and undo controls share the first screen.

usage: studio_browser_test.py --build DIR [--measure N] [unittest arguments]

Everything it writes goes to a temporary folder of its own, except the
screenshot it leaves in DIR/studio-screenshots/. It prints the figures it
measured (the page's refresh rate, input to saved configuration); with
--measure N it also times N clicks and N arrow keys.
"""

import argparse
import http.server
import json
import math
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

BUILD = None
MEASURE = 0  # --measure N: also time N clicks and N arrow keys
PLANE_DISTANCE = 1.5  # the configuration's reference plane, in metres
# A calibration of an earlier session, as the plugin writes it: turned by 10
# degrees (a shift of about -0.27 picture widths at 60 degrees of view).
SAVED_CONFIG = ('{"fov":60.0,"height":1280,"offsetX":0.0,"offsetY":0.0,"offsetZ":0.0,"pitch":8.0,'
                '"posX":0.35,"posY":1.45,"posZ":2.6,"rotW":1.0,"rotX":0.0,"rotY":0.0,"rotZ":0.0,'
                '"width":720,"yaw":10.0}\n')
SAVED_YAW = 10.0
PHONE = (390, 844)
STARTED = time.monotonic()
FIGURES = {}


def wait_for(what, test, timeout=60.0, period=0.05):
    """test() until it gives something true; its value, or an AssertionError."""
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(period)


def expected_calibration(fov, texture, x, y):
    """The offsetY and yaw that UpdatePosOffset(x, y) saves (x picture widths,
    y picture heights at the reference plane)."""
    h = 2 * math.tan(math.radians(fov / 2)) * PLANE_DISTANCE
    w = texture[0] * h / texture[1]
    return -(h * y), math.degrees(math.atan(-(w * x) / PLANE_DISTANCE))


def shift_for(fov, texture, offset_y, yaw):
    """The shift (x, y) that gives this offsetY and yaw: the inverse of the above."""
    h = 2 * math.tan(math.radians(fov / 2)) * PLANE_DISTANCE
    w = texture[0] * h / texture[1]
    return -math.tan(math.radians(yaw)) * PLANE_DISTANCE / w, -offset_y / h


def shown_number(text):
    return float(text.replace("\u2212", "-"))


class Processes:
    """The headset simulator and the studio, each in its own process group."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, name, args, **kwargs):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        p = subprocess.Popen(args, stdout=kwargs.pop("stdout", log), stderr=log, start_new_session=True, **kwargs)
        self.started.append((name, p, log))
        return p

    def stop_all(self):
        for name, p, log in reversed(self.started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            log.close()

    def log(self, name):
        with open(os.path.join(self.folder, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")


class ForeignSite:
    """A web site of another origin (a port of the test's own) whose page tries
    to send the studio a command, as any page open in the same browser could."""

    def __init__(self, studio_url):
        page = f"""<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<script>
const shift = JSON.stringify({{action: 'shift', values: {{x: 0.9, y: 0.9}}}});
Promise.allSettled([
  fetch('{studio_url}api/send',
        {{method: 'POST', mode: 'no-cors', headers: {{'Content-Type': 'text/plain'}}, body: shift}}),
  fetch('{studio_url}api/send', {{method: 'POST', headers: {{'Content-Type': 'application/json'}}, body: shift}}),
]).then(() => {{ document.title = 'tried'; }});
</script>""".encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StudioInABrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumo-studio-test-")
        cls.procs = Processes(cls.tmp)
        cls.driver = None
        try:
            cls.start_display()
            cls.start_headset()
            cls.start_studio()
            cls.start_browser()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.quit()
            cls.driver = None
        cls.procs.stop_all()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- the parts -----------------------------------------------------------

    @classmethod
    def start_display(cls):
        # An X server of the test's own for the headset's presentation window,
        # so that it never covers the window of another test on the run's
        # display while that one reads its window back.
        read_end, write_end = os.pipe()
        cls.procs.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                                 "-screen", "0", "1280x1024x24"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            cls.fail_start("xvfb")
        cls.display = ":" + number

    @classmethod
    def start_headset(cls):
        out = os.path.join(cls.tmp, "headset")
        port_file = os.path.join(cls.tmp, "headset.port")
        os.makedirs(os.path.join(out, "storage", "LumoConfig"))
        with open(os.path.join(out, "storage", "LumoConfig", "mrc_config.json"), "w") as f:
            f.write(SAVED_CONFIG)
        cls.headset = cls.procs.start(
            "headset", [os.path.join(BUILD, "bin", "headset-sim"), "--out", out, "--seconds", "600",
                        "--port-file", port_file], env=dict(os.environ, DISPLAY=cls.display))
        cls.headset_port = int(wait_for("the headset's port", lambda: cls.read(port_file).strip()
                                        if cls.headset.poll() is None else cls.fail_start("headset")))
        cls.config_path = os.path.join(out, "storage", "LumoConfig", "mrc_config.json")

    @classmethod
    def start_studio(cls):
        cls.studio_out = queue.Queue()
        cls.studio = cls.procs.start(
            # A short time-out, so that a headset that stops answering shows soon.
            "studio", [os.path.join(BUILD, "bin", "mrc-companion"), "--port", str(cls.headset_port), "--timeout", "3",
                       "studio",
                       "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE)

        def read_lines():
            for line in cls.studio.stdout:
                cls.studio_out.put(line.decode(errors="replace"))

        cls.studio_reader = threading.Thread(target=read_lines, daemon=True)
        cls.studio_reader.start()
        try:
            line = cls.studio_out.get(timeout=30)
        except queue.Empty:
            cls.fail_start("studio")
        url = line[line.index("http://"):].split()[0]
        cls.url = url
        cls.host = url[len("http://"):].rstrip("/")

    @classmethod
    def start_browser(cls):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(cls.tmp, "chromium"), "--window-size=1280,1100",
                     # A name of someone else's that resolves here, as after DNS rebinding.
                     "--host-resolver-rules=MAP rebound.example 127.0.0.1"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service("/usr/bin/chromedriver", log_path=os.path.join(cls.tmp, "chromedriver.log"))
        cls.driver = webdriver.Chrome(service=service, options=options)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def fail_start(cls, name):
        raise AssertionError(f"{name} did not start:\n" + cls.procs.log(name)[-3000:])

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- helpers ---------------------------------------------------------------

    def status(self):
        with urllib.request.urlopen(self.url + "api/status", timeout=10) as r:
            return json.load(r)

    def config(self):
        return json.loads(self.read(self.config_path))

    def open_page(self):
        if self.driver.current_url != self.url:
            self.driver.get(self.url)
        return wait_for("a picture on the page",
                        lambda: self.driver.execute_script("return window.studio && window.studio.shown()"))

    def saved_after(self, action):
        """Runs action(); waits for the configuration file to change; returns
        the new configuration and the milliseconds from the page's input event
        (its own time stamp, on the wall clock) to the new file."""
        before = self.read(self.config_path)
        sent_before = self.newest_sent()
        action()
        text = wait_for("the saved configuration to change", lambda: (lambda t: t if t and t != before else None)(
            self.read(self.config_path)), timeout=30, period=0.001)
        saved_ms = time.time() * 1000  # when this loop saw it: at most a millisecond late
        input_ms = self.driver.execute_script("return window.studio.inputAt()")
        self.assertGreater(input_ms, 0, "the page saw no input")
        # The headset may save before the studio has written down the reply.
        wait_for("the studio to note what it sent", lambda: self.newest_sent() > sent_before, timeout=30)
        return json.loads(text), saved_ms - input_ms

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def settled(self):
        """Waits until the page is idle and shows the headset's own shift;
        returns that shift as the studio has it."""
        wait_for("the page to show the headset's values", lambda: self.driver.execute_script(
            "return window.studio.idle()") and self.text("shift-source").startswith("From the headset")
            and self.status()["source"]["shift"] == "headset", timeout=60)
        return self.status()["current"]["shift"]

    def newest_sent(self):
        history = self.status()["history"]
        return history[0]["n"] if history else 0

    def last_sent(self):
        history = self.status()["history"]
        self.assertTrue(history, "nothing was sent")
        self.assertTrue(history[0]["ok"], history[0])
        return history[0]

    def assert_calibration(self, config, sent, texture):
        offset_y, yaw = expected_calibration(config["fov"], texture, sent["floats"]["offset.x"],
                                             sent["floats"]["offset.y"])
        self.assertAlmostEqual(config["offsetY"], offset_y, delta=1e-4)
        self.assertAlmostEqual(config["yaw"], yaw, delta=1e-4)

    # ---- the cases ---------------------------------------------------------------

    def test_1_page_shows_the_decoded_locator_picture(self):
        shown = self.open_page()
        picture = self.status()["picture"]
        self.assertEqual([shown["width"], shown["height"]], picture["texture"], "the picture is not the locator's size")
        self.assertEqual([picture["width"], picture["height"]], picture["texture"])
        # Real pixels on the canvas: the locator's frame (yellow) at the edge,
        # and a picture of many colours inside it.
        pixels = self.driver.execute_script("""
            const c = document.getElementById('picture');
            const g = c.getContext('2d');
            const edge = Array.from(g.getImageData(0, c.height >> 2, 1, 1).data);
            const all = g.getImageData(0, 0, c.width, c.height).data;
            const colours = new Set();
            for (let i = 0; i < all.length; i += 4 * 97) colours.add((all[i] << 16) | (all[i + 1] << 8) | all[i + 2]);
            return {edge, colours: colours.size};
        """)
        for got, want in zip(pixels["edge"][:3], (255, 217, 26)):
            self.assertLessEqual(abs(got - want), 8, pixels["edge"])
        self.assertGreater(pixels["colours"], 50)
        info = self.driver.find_element(By.ID, "picture-info").text
        self.assertIn(f"{shown['width']} \u00d7 {shown['height']} px", info)
        self.assertIn("answers", self.driver.find_element(By.ID, "reach").text)
        self.assertEqual(self.driver.find_element(By.ID, "page-state").text, "1")  # the simulator's capture page
        # The icon the page names, and the one browsers ask for by themselves.
        icons = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const link = document.querySelector('link[rel=icon]');
            Promise.all([link.href, '/favicon.ico'].map((u) => fetch(u).then((r) => r.status + ' ' +
                r.headers.get('Content-Type')))).then(done, (e) => done(String(e)));
        """)
        self.assertEqual(icons, ["200 image/svg+xml"] * 2)

        # The refresh rate, as the page itself counts it over a few seconds.
        time.sleep(3)
        rates = self.driver.execute_script("return window.studio.rates()")
        FIGURES["page checks per second"] = round(rates["checks"], 2)
        FIGURES["new pictures per second"] = round(rates["pictures"], 2)
        self.assertGreater(rates["checks"], 2, rates)

    def test_2_click_arrow_and_undo_reach_the_saved_configuration(self):
        shown = self.open_page()
        texture = self.status()["picture"]["texture"]
        canvas = self.driver.find_element(By.ID, "picture")
        width, height = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];", canvas)
        self.assertEqual((width, height), (shown["width"], shown["height"]), "the picture is shown scaled")
        base = self.settled()

        # A click right of and below the middle (0.7, 0.55 of the picture)
        # asks for that point in the middle: 0.2 widths left, 0.05 heights up.
        def click():
            ActionChains(self.driver).move_to_element_with_offset(canvas, round(0.2 * width), round(0.05 * height)) \
                .click().perform()

        config, took_click = self.saved_after(click)
        sent = self.last_sent()
        self.assertEqual(sent["action"], "shift")
        self.assertEqual(sent["code"], 1)
        self.assertAlmostEqual(sent["values"]["x"], base["x"] - 0.2, delta=1.5 / width)
        self.assertAlmostEqual(sent["values"]["y"], base["y"] + 0.05, delta=1.5 / height)
        self.assert_calibration(config, sent, texture)
        first = sent

        # The right arrow nudges the picture right by one step (0.005 in the
        # built-in profile).
        config, took_arrow = self.saved_after(
            lambda: self.driver.find_element(By.ID, "stage").send_keys(Keys.ARROW_RIGHT))
        sent = self.last_sent()
        self.assertAlmostEqual(sent["values"]["x"], first["values"]["x"] + 0.005, delta=1e-9)
        self.assertEqual(sent["values"]["y"], first["values"]["y"])
        self.assert_calibration(config, sent, texture)

        # Undo goes back to the click's shift.
        wait_for("undo to be offered", lambda: self.driver.find_element(By.ID, "undo").is_enabled())
        config, took_undo = self.saved_after(lambda: self.driver.find_element(By.ID, "undo").click())
        sent = self.last_sent()
        self.assertTrue(sent["undo"])
        self.assertEqual(sent["values"], first["values"])
        self.assert_calibration(config, sent, texture)

        FIGURES["click to saved configuration (ms)"] = round(took_click, 1)
        FIGURES["arrow key to saved configuration (ms)"] = round(took_arrow, 1)
        FIGURES["undo to saved configuration (ms)"] = round(took_undo, 1)

    def test_2b_a_status_answered_before_a_command_does_not_take_it_back(self):
        # A status the studio answered before a command, arriving after the
        # command's own answer (as on a slow machine), must not put the page
        # back to the values before it. The page's status answers are held
        # until the test lets them through, so the order is certain.
        self.open_page()
        stage = self.driver.find_element(By.ID, "stage")
        self.driver.execute_script("""
            const real = window.fetch.bind(window);
            window.held = [];
            window.fetch = async (input, init) => {
              const res = await real(input, init);
              if (String(input).startsWith('/api/status') && window.holding)
                await new Promise((resolve) => window.held.push(resolve));
              return res;
            };
            window.holding = true;
        """)
        held = lambda: self.driver.execute_script("return window.held.length") > 0
        try:
            wait_for("a status answer to be held", held, timeout=30)
            base = self.status()["current"]["shift"]
            self.saved_after(lambda: stage.send_keys(Keys.ARROW_RIGHT))
            nudged = round(base["x"] + 0.005, 4)
            self.assertAlmostEqual(self.last_sent()["values"]["x"], nudged, delta=1e-9)

            # The held (older) answer lands; the next poll's is held in turn,
            # so the page has shown the older one by then.
            self.driver.execute_script("window.held.shift()()")
            wait_for("the next status answer to be held", held, timeout=30)
            shown = self.driver.find_element(By.ID, "shift-x").text.replace("\u2212", "-")
            self.assertAlmostEqual(float(shown), nudged, delta=1e-9, msg="an older status took the nudge back")

            self.saved_after(lambda: stage.send_keys(Keys.ARROW_RIGHT))
            self.assertAlmostEqual(self.last_sent()["values"]["x"], round(nudged + 0.005, 4), delta=1e-9)
        finally:
            self.driver.execute_script("window.holding = false; window.held.splice(0).forEach((r) => r());")

    def test_3_lens_slider_and_pose_button_reach_the_headset(self):
        self.open_page()
        texture = self.status()["picture"]["texture"]
        sent_before = len(self.status()["history"])
        # The field of view up by one step (0.5 degrees), from the keyboard.
        fov = self.driver.find_element(By.ID, "lens-fov")
        fov.send_keys(Keys.ARROW_RIGHT)
        lens = wait_for("the lens command", lambda: (lambda h: h[0] if len(h) > sent_before else None)(
            self.status()["history"]))
        self.assertTrue(lens["ok"], lens)
        self.assertEqual((lens["action"], lens["code"]), ("lens", 2))
        self.assertEqual(lens["values"], {"fov": 60.5, "pitch": 8})
        self.assertEqual((lens["floats"]["camera.fov"], lens["floats"]["camera.pitch"]), (60.5, 8))

        # The tracked pose becomes the camera pose; the headset zeroes the
        # shift and the pitch with it, and the page starts from there.
        # It cannot be undone, so the page asks first: No sends nothing.
        self.driver.find_element(By.ID, "pose").click()
        self.assertIn("cannot be undone", self.driver.switch_to.alert.text)
        self.driver.switch_to.alert.dismiss()
        self.driver.find_element(By.ID, "pose").click()
        self.driver.switch_to.alert.accept()
        pose = wait_for("the pose command", lambda: (lambda h: h[0] if len(h) > sent_before + 1 else None)(
            self.status()["history"]))
        self.assertTrue(pose["ok"], pose)
        self.assertEqual((pose["action"], pose["code"]), ("pose", 3))
        status = self.status()
        self.assertEqual(status["current"]["shift"], {"x": 0, "y": 0})
        self.assertEqual(status["current"]["lens"], {"fov": 60.5, "pitch": 0})
        self.assertIsNone(status["undo"])

        # Neither command saves; the next shift does, with both in it. A drag
        # from the middle, a tenth of the width right and a twentieth of the
        # height up, moves the picture with it.
        canvas = self.driver.find_element(By.ID, "picture")
        dx, dy = round(0.1 * canvas.size["width"]), -round(0.05 * canvas.size["height"])
        config, _ = self.saved_after(lambda: ActionChains(self.driver).move_to_element(canvas).click_and_hold()
                                     .move_by_offset(dx // 2, dy // 2).move_by_offset(dx - dx // 2, dy - dy // 2)
                                     .release().perform())
        sent = self.last_sent()
        self.assertEqual(sent["values"], {"x": round(dx / canvas.size["width"], 4),
                                          "y": round(-dy / canvas.size["height"], 4)})
        self.assertAlmostEqual(config["fov"], 60.5, delta=1e-6)
        self.assertEqual(config["pitch"], 0)
        for key, tracked in (("posX", 0.5), ("posY", 1.4), ("posZ", 2.5)):  # where the simulator's tracked camera is
            self.assertAlmostEqual(config[key], tracked, delta=1e-6)
        self.assert_calibration(config, sent, texture)

        wait_for("the page to show what was sent",
                 lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#history li")) == sent_before + 3)
        shots = os.path.join(BUILD, "studio-screenshots")
        os.makedirs(shots, exist_ok=True)
        self.driver.save_screenshot(os.path.join(shots, "studio-page.png"))

    def test_1b_a_fresh_page_starts_from_the_saved_calibration(self):
        # The headset holds yaw 10 from an earlier session: the page shows the
        # shift that gives it, and one arrow key moves it by one step from there.
        self.open_page()
        texture = self.status()["picture"]["texture"]
        base = self.settled()
        want_x, want_y = shift_for(60, texture, 0, SAVED_YAW)
        self.assertAlmostEqual(base["x"], want_x, delta=1e-6)
        self.assertAlmostEqual(base["y"], want_y, delta=1e-9)
        self.assertAlmostEqual(shown_number(self.text("shift-x")), want_x, delta=1e-4)
        self.assertEqual(self.driver.find_element(By.ID, "lens-fov").get_attribute("value"), "60")
        self.assertEqual(self.driver.find_element(By.ID, "lens-pitch").get_attribute("value"), "8")
        self.assertIn("yaw 10.00\u00b0", self.text("calibration"))
        self.assertEqual(self.config()["yaw"], SAVED_YAW)

        config, _ = self.saved_after(lambda: self.driver.find_element(By.ID, "stage").send_keys(Keys.ARROW_RIGHT))
        sent = self.last_sent()
        self.assertEqual(len(self.status()["history"]), 1, "more than one command went out")
        self.assertAlmostEqual(sent["values"]["x"], round(want_x + 0.005, 4), delta=1e-9)
        self.assertEqual(sent["values"]["y"], 0)
        self.assert_calibration(config, sent, texture)
        self.assertLess(abs(config["yaw"] - SAVED_YAW), 0.3, "one step turned the camera by more than a step")
        FIGURES["a fresh page's first arrow key against a saved yaw of 10 degrees"] = {
            "sent x": sent["values"]["x"], "saved yaw after": round(config["yaw"], 4)}

        # What the headset reports back is what the page shows.
        yaw_text = "yaw %.2f\u00b0" % config["yaw"]
        wait_for("the page to show the headset's new yaw", lambda: yaw_text in self.text("calibration"))
        self.settled()
        self.assertEqual(shown_number(self.text("shift-x")), round(want_x + 0.005, 4))

    def test_2c_keys_undo_from_any_focus_and_the_end_of_a_range(self):
        self.open_page()
        before_drag = self.settled()
        canvas = self.driver.find_element(By.ID, "picture")
        stage = self.driver.find_element(By.ID, "stage")
        width = canvas.size["width"]
        # A drag of 0.9 widths to the left takes the shift to the end of its range.
        self.saved_after(lambda: ActionChains(self.driver).move_to_element_with_offset(canvas, round(0.45 * width), 0)
                         .click_and_hold().move_by_offset(-round(0.45 * width), 0)
                         .move_by_offset(-round(0.45 * width), 0).release().perform())
        drag = self.last_sent()
        self.assertEqual(drag["values"]["x"], -1)
        # One more step left sends nothing; the step back right is the next command.
        stage.send_keys(Keys.ARROW_LEFT)
        self.saved_after(lambda: stage.send_keys(Keys.ARROW_RIGHT))
        back = self.last_sent()
        self.assertEqual((back["n"], back["values"]["x"]), (drag["n"] + 1, -0.995))

        # Ctrl+Z with a slider, then with a button focused: back to the end,
        # then to where the drag began (no undo step was added at the end).
        wait_for("undo to be offered", lambda: self.driver.find_element(By.ID, "undo").is_enabled())
        self.saved_after(lambda: self.driver.find_element(By.ID, "lens-fov").send_keys(Keys.CONTROL, "z"))
        first = self.last_sent()
        self.assertTrue(first["undo"])
        self.assertEqual(first["values"]["x"], -1)
        wait_for("undo to be offered", lambda: self.driver.find_element(By.ID, "undo").is_enabled())
        self.saved_after(lambda: self.driver.find_element(By.ID, "undo").send_keys(Keys.CONTROL, "z"))
        second = self.last_sent()
        self.assertTrue(second["undo"])
        self.assertAlmostEqual(second["values"]["x"], before_drag["x"], delta=1e-6)

    def test_3b_at_phone_size_the_picture_and_the_controls_share_the_first_screen(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": PHONE[0], "height": PHONE[1], "deviceScaleFactor": 2, "mobile": True})
        try:
            self.driver.get(self.url)
            shown = self.open_page()
            self.settled()
            layout = self.driver.execute_script("""
                const out = {viewport: [innerWidth, innerHeight], scrolled: scrollY};
                for (const id of ['picture', 'shift-x', 'shift-y', 'lens-fov', 'lens-pitch', 'undo']) {
                  const r = document.getElementById(id).getBoundingClientRect();
                  out[id] = [r.left, r.top, r.right, r.bottom].map(Math.round);
                }
                return out;
            """)
            FIGURES["layout at 390 x 844 (left, top, right, bottom)"] = layout
            self.assertEqual(layout["viewport"], list(PHONE))
            self.assertEqual(layout["scrolled"], 0)
            for name in ("picture", "shift-x", "shift-y", "lens-fov", "lens-pitch", "undo"):
                left, top, right, bottom = layout[name]
                with self.subTest(name):
                    self.assertTrue(0 <= left < right <= PHONE[0] and 0 <= top < bottom <= PHONE[1], layout[name])
            left, top, right, bottom = layout["picture"]
            self.assertLess(right - left, shown["width"], "the picture is not scaled down")
            self.assertAlmostEqual((bottom - top) / (right - left), shown["height"] / shown["width"], delta=0.02)
            shots = os.path.join(BUILD, "studio-screenshots")
            os.makedirs(shots, exist_ok=True)
            self.driver.save_screenshot(os.path.join(shots, "studio-phone.png"))
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            self.driver.get(self.url)

    def test_4b_a_stale_picture_is_marked_and_an_error_goes_once_the_headset_answers(self):
        self.open_page()
        self.settled()
        stage = self.driver.find_element(By.ID, "stage")
        self.headset.send_signal(signal.SIGSTOP)
        try:
            wait_for("the picture to be marked stale",
                     lambda: "stale" in stage.get_attribute("class") and self.text("stale").startswith("Stale"))
            stage.send_keys(Keys.ARROW_RIGHT)
            wait_for("the command to fail", lambda: "not sent" in self.text("message"))
        finally:
            self.headset.send_signal(signal.SIGCONT)
        wait_for("the message to go", lambda: self.text("message") == "")
        wait_for("the picture to be fresh again", lambda: "stale" not in stage.get_attribute("class"))
        self.assertFalse(self.driver.find_element(By.ID, "stale").is_displayed())

    def test_6_studio_stops_cleanly(self):
        # Ctrl-C's signal: the server stops, the link's worker ends, and (in
        # a sanitizer build) nothing leaked or raced.
        self.studio.send_signal(signal.SIGINT)
        self.assertEqual(self.studio.wait(timeout=60), 0, self.procs.log("studio")[-3000:])
        self.studio_reader.join(timeout=10)  # every line it wrote is in the queue
        lines = []
        while not self.studio_out.empty():
            lines.append(self.studio_out.get())
        self.assertIn("mrc-companion studio: stopped\n", lines)

    def test_5_measure_input_to_saved_configuration(self):
        if MEASURE <= 0:
            self.skipTest("a measurement: run with --measure N")
        self.open_page()
        canvas = self.driver.find_element(By.ID, "picture")
        stage = self.driver.find_element(By.ID, "stage")
        width, height = canvas.size["width"], canvas.size["height"]
        clicks, keys = [], []
        for i in range(MEASURE):
            # Alternately left and right of the middle, so that every click changes the shift.
            dx = round((0.1 if i % 2 == 0 else -0.1) * width)
            clicks.append(self.saved_after(lambda: ActionChains(self.driver).move_to_element_with_offset(
                canvas, dx, round(0.02 * height)).click().perform())[1])
            keys.append(self.saved_after(lambda: stage.send_keys(Keys.ARROW_LEFT if i % 2 else Keys.ARROW_RIGHT))[1])
        for name, samples in (("click", clicks), ("arrow key", keys)):
            samples.sort()
            FIGURES[f"{name} to saved configuration, {len(samples)} times (ms)"] = {
                "median": round(statistics.median(samples), 1),
                "p90": round(samples[int(0.9 * (len(samples) - 1))], 1),
                "max": round(samples[-1], 1)}

    def test_4_requests_from_elsewhere_are_refused(self):
        before_config = self.read(self.config_path)
        before = self.status()
        sent_before = len(before["history"])
        shift = json.dumps({"action": "shift", "values": {"x": 0.9, "y": 0.9}}).encode()
        port = self.host.split(":")[-1]
        cases = [
            ("foreign Origin", "POST", "api/send",
             {"Origin": "http://elsewhere.example", "Content-Type": "application/json"}),
            ("no Origin", "POST", "api/send", {"Content-Type": "application/json"}),
            ("foreign Host", "GET", "", {"Host": "rebound.example:" + port}),
            ("foreign Host, own Origin", "POST", "api/send",
             {"Host": "rebound.example:" + port, "Origin": "http://rebound.example:" + port,
              "Content-Type": "application/json"}),
        ]
        for name, method, path, headers in cases:
            with self.subTest(name):
                request = urllib.request.Request(self.url + path, method=method, headers=headers,
                                                 data=shift if method == "POST" else None)
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(request, timeout=10)
                self.assertEqual(refused.exception.code, 403)
                self.assertIn("refused", json.load(refused.exception)["error"])

        # In the browser: a page of another site tries, and a name of another
        # site that resolves here (DNS rebinding) gets no page.
        site = ForeignSite(self.url)
        try:
            self.driver.get(site.url)
            wait_for("the foreign page to try", lambda: self.driver.title == "tried", timeout=20)
        finally:
            site.close()
        self.driver.get(f"http://rebound.example:{port}/")
        body = self.driver.find_element(By.TAG_NAME, "body").text
        self.assertIn("refused", body)
        self.assertFalse(self.driver.find_elements(By.ID, "stage"))

        after = self.status()
        self.assertEqual(len(after["history"]), sent_before, "a refused request was sent on")
        self.assertGreaterEqual(after["refused"], before["refused"] + len(cases) + 2)
        time.sleep(0.3)  # a command that got through would be saved by now
        self.assertEqual(self.read(self.config_path), before_config)


def main():
    global BUILD, MEASURE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--measure", type=int, default=0)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    MEASURE = args.measure
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    FIGURES["browser test (s)"] = round(time.monotonic() - STARTED, 1)
    print("figures: " + json.dumps(FIGURES))
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

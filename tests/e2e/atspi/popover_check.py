"""Reads the running program's popover as a screen reader does, over AT-SPI.

Started by run-popover-check.sh inside a private D-Bus session and an X
server of its own. Runs the built program on the simulated Mac's standard
world with the demo settings in a fresh home folder, waits for it to appear
on the accessibility registry, and checks that the popover's controls are
there with their exact names, roles, descriptions, values and states. It
clicks with the X server's own pointer (not with accessibility actions,
which change a control without telling the program) and reads the result
back. One line per missing or wrong control; the exit status is 1 when
there is any.

usage: popover_check.py VANTREL DEMO_SETTINGS_FOLDER
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Generous: the first start under a loaded machine loads Qt, QML and fonts.
APPEARS_WITHIN = 60.0
REACTS_WITHIN = 15.0
POLL_EVERY = 0.05
# The sections that lie in scroll areas.
SCROLLED = ("app list", "system section")

ROLE_NAMES = {
    Atspi.Role.PUSH_BUTTON: "button",
    Atspi.Role.CHECK_BOX: "check box",
    Atspi.Role.SLIDER: "slider",
    Atspi.Role.LABEL: "label",
    Atspi.Role.IMAGE: "image",
    Atspi.Role.FRAME: "window",
}


class Control:
    """What a screen reader reads of one shown accessible object."""

    def __init__(self, accessible, section, context):
        self.accessible = accessible
        self.section = section  # "header", "app list" or "system section"
        self.context = context  # the names of the shown buttons above it
        self.role = accessible.get_role()
        self.name = accessible.get_name() or ""
        self.description = accessible.get_description() or ""
        states = accessible.get_state_set()
        self.checked = states.contains(Atspi.StateType.CHECKED)
        self.value = None
        if "Value" in accessible.get_interfaces():
            self.value = (
                Atspi.Value.get_minimum_value(accessible),
                Atspi.Value.get_current_value(accessible),
                Atspi.Value.get_maximum_value(accessible),
            )

    def __str__(self):
        return '%s "%s"' % (ROLE_NAMES.get(self.role, self.role.value_nick), self.name)


def shown_controls(root):
    """Every shown object under `root`, in the order a reader walks them.
    The two scroll areas are the first two panels met, in that order."""
    found = []
    sections = list(SCROLLED)

    def walk(accessible, section, context):
        states = accessible.get_state_set()
        if not states.contains(Atspi.StateType.SHOWING):
            return
        if accessible.get_role() == Atspi.Role.PANEL and section == "header" and sections:
            section = sections.pop(0)
        control = Control(accessible, section, context)
        found.append(control)
        inner = context + [control.name] if control.role == Atspi.Role.PUSH_BUTTON else context
        for index in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(index)
            if child is not None:
                walk(child, section, inner)

    walk(root, "header", [])
    return found


def find_window(process):
    """The program's shown top-level window on the registry, once it is there."""
    deadline = time.monotonic() + APPEARS_WITHIN
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return None
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(index)
            if application is None or application.get_name() != "Vantrel":
                continue
            for window_index in range(application.get_child_count()):
                window = application.get_child_at_index(window_index)
                if window is None or window.get_role() != Atspi.Role.FRAME:
                    continue
                if window.get_state_set().contains(Atspi.StateType.SHOWING) and window.get_child_count() > 0:
                    return window
        time.sleep(POLL_EVERY)
    return None


class Check:
    def __init__(self, window):
        self.window = window
        self.faults = []
        self.controls = []
        self.read()

    def read(self):
        self.window.clear_cache()
        self.controls = shown_controls(self.window)

    def fault(self, line):
        self.faults.append(line)
        print("atspi: " + line, flush=True)

    def find(self, role, name, section=None, inside=None):
        return [
            c
            for c in self.controls
            if c.role == role
            and c.name == name
            and (section is None or c.section == section)
            and (inside is None or inside in c.context)
        ]

    def expect(self, role, name, section, description=None, inside=None, value=None, checked=None):
        """The one shown control of `role` named `name` in `section`, as a
        reader should read it."""
        where = ' in "%s"' % inside if inside else ""
        label = '%s "%s" (%s%s)' % (ROLE_NAMES[role], name, section, where)
        found = self.find(role, name, section, inside)
        if not found:
            others = ["%s (%s)" % (c, c.section) for c in self.controls if c.name == name]
            seen = " (seen as %s)" % ", ".join(others) if others else ""
            self.fault("missing: %s%s" % (label, seen))
            return None
        if len(found) > 1:
            self.fault("%d shown controls are %s; a reader cannot tell them apart" % (len(found), label))
            return None
        control = found[0]
        if description is not None and control.description != description:
            self.fault('%s: description "%s", expected "%s"' % (label, control.description, description))
        if value is not None:
            if control.value is None:
                self.fault("%s: has no value" % label)
            elif any(abs(got - want) > 1e-3 for got, want in zip(control.value, value)):
                self.fault(
                    "%s: value %g in %g...%g, expected %g in %g...%g"
                    % ((label, control.value[1], control.value[0], control.value[2]) + (value[1], value[0], value[2]))
                )
        if checked is not None and control.checked != checked:
            self.fault("%s: %s" % (label, "ticked, expected not ticked" if control.checked else "not ticked, expected ticked"))
        return control

    def absent(self, role, name):
        for control in self.find(role, name):
            self.fault("shown but should not be: %s" % control)

    def click(self, control):
        """A left click at the control's centre, made by the X server's
        pointer, once the control lies wholly inside its scroll area."""
        if control.section in SCROLLED and not self.bring_into_view(
            control.section, "%s (%s)" % (control, control.section), lambda: control.accessible
        ):
            return
        box = control.accessible.get_extents(Atspi.CoordType.SCREEN)
        Atspi.generate_mouse_event(box.x + box.width // 2, box.y + box.height // 2, "b1c")

    def scroll_to(self, role, name, section):
        """Turns the wheel over `section` until the control is wholly shown,
        as a reader's user does to reach what lies beyond the scroll area's
        edge; one that is not shown yet lies below."""

        def shown():
            found = self.find(role, name, section)
            return found[0].accessible if found else None

        return self.bring_into_view(section, '%s "%s" (%s)' % (ROLE_NAMES[role], name, section), shown)

    def bring_into_view(self, section, label, shown):
        """Turns the wheel over `section`'s scroll area, a notch at a time,
        until `shown()` is an object that lies wholly inside the area: one
        only partly shown may take no click at its centre. Each notch is
        waited for, so that none still on its way moves the object after
        its place was read."""
        area = next((c for c in self.controls if c.role == Atspi.Role.PANEL and c.section == section), None)
        if area is None:
            self.fault("missing: the %s's scroll area" % section)
            return False
        bounds = area.accessible.get_extents(Atspi.CoordType.SCREEN)
        deadline = time.monotonic() + REACTS_WITHIN
        while True:
            accessible = shown()
            notch = "b5c"  # down, towards what is not shown yet
            if accessible is not None:
                box = accessible.get_extents(Atspi.CoordType.SCREEN)
                if bounds.y <= box.y and box.y + box.height <= bounds.y + bounds.height:
                    return True
                if box.y < bounds.y:
                    notch = "b4c"
            before = self.layout(section)
            Atspi.generate_mouse_event(bounds.x + bounds.width // 2, bounds.y + bounds.height // 2, notch)
            # Until the list moves; at its end it never does, and the
            # object never comes wholly into view.
            while True:
                if time.monotonic() >= deadline:
                    self.fault("never wholly in view in its scroll area: %s" % label)
                    return False
                time.sleep(POLL_EVERY)
                self.read()
                if self.layout(section) != before:
                    break

    def layout(self, section):
        """Where each shown object of `section` is: what a notch of the wheel changes."""
        return [
            (c.role, c.name, c.accessible.get_extents(Atspi.CoordType.SCREEN).y)
            for c in self.controls
            if c.section == section
        ]

    def wait_for(self, what, condition):
        """Reads the window again until `condition` holds; a fault line when it never does."""
        deadline = time.monotonic() + REACTS_WITHIN
        while True:
            self.read()
            if condition():
                return True
            if time.monotonic() >= deadline:
                self.fault("never happened: %s" % what)
                return False
            time.sleep(POLL_EVERY)

    def described(self, role, name, description):
        return lambda: any(c.description == description for c in self.find(role, name))


def check_popover(check):
    B, L, S, C, I = Atspi.Role.PUSH_BUTTON, Atspi.Role.LABEL, Atspi.Role.SLIDER, Atspi.Role.CHECK_BOX, Atspi.Role.IMAGE
    head, apps, system = "header", "app list", "system section"

    check.expect(L, "Vantrel", head)
    check.expect(L, "System output: Built-in Speakers", head)
    check.expect(B, "Vantrel options", head)

    # The application cards: the playing ones, the first expanded, and the
    # one not playing behind "Other apps".
    check.expect(L, "Playing apps", apps)
    check.expect(B, "Browser", apps, description="Expanded")
    check.expect(I, "Playing", apps, inside="Browser")
    check.expect(L, "Bluetooth Headphones", apps, inside="Browser")
    check.expect(B, "Music Player", apps, description="Collapsed")
    check.expect(I, "Playing", apps, inside="Music Player")
    check.expect(L, "USB Audio DAC", apps, inside="Music Player")
    check.expect(B, "Other apps", apps, description="Collapsed")
    check.absent(B, "Video Call")

    # The expanded card: its volume and its outputs with what each is to it.
    check.expect(
        S, "App volume for Browser", apps, description="Changes the volume of Browser only.", value=(0.0, 1.0, 1.0)
    )
    check.absent(S, "App volume for Music Player")
    check.expect(L, "Output devices", apps)
    rows = [
        ("Follow System", "Not selected"),
        ("AirPlay", "Not selected"),
        ("Bluetooth Headphones", "Current output, selected"),
        ("Built-in Speakers", "Not selected"),
        ("HDMI Display", "Not selected"),
        ("USB Audio DAC", "Not selected"),
        ("Virtual outputs", "Collapsed"),
    ]
    for name, description in rows:
        check.expect(B, name, apps, description=description)
    check.absent(B, "Virtual Loopback")

    # The system output section: device volumes, one controlled by its device.
    check.expect(L, "Device volume", system)
    volumes = [("AirPlay", 0.7), ("Bluetooth Headphones", 0.6), ("Built-in Speakers", 0.5), ("USB Audio DAC", 0.8)]
    for name, volume in volumes:
        check.expect(L, name, system)
        check.expect(
            S,
            "Device volume for " + name,
            system,
            description="Changes the volume for all apps using %s." % name,
            value=(0.0, volume, 1.0),
        )
    check.expect(L, "HDMI Display", system)
    check.expect(L, "Controlled by device", system)
    check.absent(S, "Device volume for HDMI Display")
    check.expect(B, "Virtual outputs", system, description="Collapsed")
    title = "System playback on multiple devices"
    group = check.expect(B, title, system, description="Collapsed")
    check.absent(C, "Built-in Speakers")
    check.absent(B, "Play Together")

    # Opening the group shows the devices to tick, the system output ticked;
    # a second tick and "Play Together" play on both, and stopping ends it.
    # (Qt reports a disabled button as enabled, so the button's state is
    # read from what pressing it does.)
    if group is None:
        return
    check.click(group)
    if not check.wait_for('"%s" opens on a click' % title, check.described(B, title, "Expanded")):
        return
    check.expect(L, "Apps set to Follow System play on the selected devices.", system)
    check.scroll_to(B, "Play Together", system)
    for name in ("AirPlay", "Bluetooth Headphones", "Built-in Speakers", "HDMI Display", "USB Audio DAC"):
        check.expect(C, name, system, description="", checked=name == "Built-in Speakers")
    check.absent(B, "Stop Playing Together")
    box = check.expect(C, "USB Audio DAC", system)
    start = check.expect(B, "Play Together", system)
    if box is None or start is None:
        return
    check.click(box)
    if not check.wait_for('"USB Audio DAC" ticked by a click', lambda: any(c.checked for c in check.find(C, "USB Audio DAC"))):
        return
    check.click(start)
    playing = lambda: check.find(B, "Apply Changes") and check.find(B, "Stop Playing Together")
    if not check.wait_for('"Play Together" pressed with two ticks plays together', playing):
        return
    check.expect(L, "2 active", system, inside=title)
    for name in ("Built-in Speakers", "USB Audio DAC"):
        check.expect(C, name, system, description="Playing together", checked=True)
    check.expect(C, "AirPlay", system, description="", checked=False)
    check.absent(B, "Play Together")
    stop = check.expect(B, "Stop Playing Together", system)
    if stop is None:
        return
    check.click(stop)
    check.wait_for('"Stop Playing Together" ends it', lambda: check.find(B, "Play Together"))
    check.absent(B, "Stop Playing Together")
    check.absent(L, "2 active")


def main():
    if len(sys.argv) != 3:
        print("usage: popover_check.py VANTREL DEMO_SETTINGS_FOLDER", file=sys.stderr)
        return 2
    program, demo = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="vantrel-atspi-") as home:
        config = os.path.join(home, "config")
        state = os.path.join(home, "state")
        os.makedirs(os.path.join(config, "Vantrel"))
        os.makedirs(os.path.join(state, "vantrel-sim"))
        shutil.copy(os.path.join(demo, "app.qoval.vantrel.plist"), os.path.join(config, "Vantrel"))
        shutil.copy(os.path.join(demo, "privacy-store.json"), os.path.join(state, "vantrel-sim"))
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        environment = dict(os.environ)
        environment.pop("WAYLAND_DISPLAY", None)
        environment.pop("VANTREL_WORLD", None)
        environment.update(
            HOME=home,
            XDG_CONFIG_HOME=config,
            XDG_STATE_HOME=state,
            XDG_DATA_HOME=os.path.join(home, "data"),
            XDG_RUNTIME_DIR=runtime,
            QT_QPA_PLATFORM="xcb",
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
            VANTREL_RECORD_TO="",
            VANTREL_FEED="",
        )
        log_path = os.path.join(home, "vantrel.log")
        with open(log_path, "w") as log:
            process = subprocess.Popen([program], env=environment, stdout=log, stderr=subprocess.STDOUT)
        faults = []
        try:
            window = find_window(process)
            if window is None:
                if process.poll() is not None:
                    faults.append("the program ended (status %d) before its panel appeared" % process.returncode)
                else:
                    faults.append("no shown Vantrel window on the accessibility registry within %gs" % APPEARS_WITHIN)
                print("atspi: " + faults[-1], flush=True)
            else:
                check = Check(window)
                check_popover(check)
                faults += check.faults
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    faults.append("the program did not end on SIGTERM")
                    print("atspi: " + faults[-1], flush=True)
        if faults:
            with open(log_path) as log:
                print("what the program logged:\n" + "".join("  " + line for line in log), flush=True)
            print("atspi: %d fault(s) in what a screen reader sees" % len(faults))
            return 1
        print("atspi: a screen reader sees every checked control of the popover")
        return 0


if __name__ == "__main__":
    sys.exit(main())

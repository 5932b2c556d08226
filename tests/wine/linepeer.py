#!/usr/bin/python3
"""The far end of a pseudo-terminal for the Wine serial test.

Prints "PORT <slave path>" and serves until SIGTERM. It keeps a slave descriptor of its own
open, so that the test program closing and re-opening the port never makes master reads fail,
but it never changes the line settings itself (but for "oddspeed"): whatever mode the slave is in is what the
serial layer under Wine put there.

Mode "line" (default) obeys text commands, one per line, so that the test program can make
bytes arrive when it needs them and have the bytes it wrote checked on this side:
  send N            send the bytes 0, 1, 2, ... (mod 256), N of them, in one write
  later MS N        the same, MS milliseconds from now
  take N            the next N bytes must be 0, 1, 2, ... (mod 256); answers "ok" or
                    "bad <index> <value>" (or "short <count>" after 5 s)
  settings          answers the line settings as this side sees them
  stall MS          stops reading for MS milliseconds, as a device that stopped reading;
                    then takes whatever was written until the line has been quiet for
                    300 ms and answers "drained <count> <sum>" (count and byte sum of it)
  hangup            closes the master side, as a device that is unplugged; then waits for
                    SIGTERM
  oddspeed MS       answers "ok", then MS milliseconds later leaves the line at 12345 baud,
                    a rate outside the standard ones (as some adapters' drivers do), which
                    the Windows side cannot read back
Every answer is one line ending in "\\n".

Mode "device" plays the Korvix device for the version query and the flash write exchange,
for when the simulator program is not built. It writes an event log to --log and, at exit,
what the frames wrote to --dump-bin: the memory from address 0 up to the last byte that is not
FF, like the simulator's option of that name.
"""

import argparse
import fcntl
import os
import select
import signal
import struct
import sys
import termios
import time

SPEEDS = {getattr(termios, "B%d" % rate): rate
          for rate in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)}


def settings_text(fd):
    iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(fd)
    fields = [
        ("speed", SPEEDS.get(ospeed, -1)),
        ("cs8", int(cflag & termios.CSIZE == termios.CS8)),
        ("parenb", int(bool(cflag & termios.PARENB))),
        ("cstopb", int(bool(cflag & termios.CSTOPB))),
        ("crtscts", int(bool(cflag & termios.CRTSCTS))),
        ("ixon", int(bool(iflag & termios.IXON))),
        ("ixoff", int(bool(iflag & termios.IXOFF))),
        ("icanon", int(bool(lflag & termios.ICANON))),
        ("echo", int(bool(lflag & termios.ECHO))),
        ("opost", int(bool(oflag & termios.OPOST))),
    ]
    return "settings " + " ".join("%s=%d" % field for field in fields)


# Linux's termios2, which takes any rate: 4 flag words, c_line, 19 control characters, then
# the input and output speeds.
TCGETS2, TCSETS2 = 0x802C542A, 0x402C542B
CBAUD, BOTHER = 0o10017, 0o10000


def set_odd_speed(fd, rate):
    settings = bytearray(44)
    fcntl.ioctl(fd, TCGETS2, settings)
    (cflag,) = struct.unpack_from("I", settings, 8)
    struct.pack_into("I", settings, 8, (cflag & ~CBAUD) | BOTHER)
    struct.pack_into("2I", settings, 36, rate, rate)
    fcntl.ioctl(fd, TCSETS2, settings)


def pattern(count):
    return bytes(i % 256 for i in range(count))


class Line:
    def __init__(self, master):
        self.master = master
        self.pending = bytearray()

    def fill(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            self.pending += os.read(self.master, 4096)
        except OSError:
            time.sleep(0.05)  # no slave open for a moment; cannot happen while we hold one
        return True

    def take(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.pending) < count and time.monotonic() < deadline:
            self.fill(max(0.0, deadline - time.monotonic()))
        data = bytes(self.pending[:count])
        del self.pending[:count]
        return data

    def line(self):
        while b"\n" not in self.pending:
            self.fill(None)
        text, _, rest = bytes(self.pending).partition(b"\n")
        self.pending = bytearray(rest)
        return text.decode("latin-1").strip("\r")

    def send(self, data):
        os.write(self.master, data)


def serve_line(line, log):
    timers = []  # (due time, bytes)
    while True:
        if timers:
            timers.sort()
            due, data = timers[0]
            if time.monotonic() >= due:
                timers.pop(0)
                line.send(data)
                continue
            if b"\n" not in line.pending:
                line.fill(max(0.0, due - time.monotonic()))
                continue
        command = line.line().split()
        log.write("command %s\n" % " ".join(command))
        log.flush()
        if not command:
            continue
        if command[0] == "send":
            line.send(pattern(int(command[1])))
        elif command[0] == "later":
            timers.append((time.monotonic() + int(command[1]) / 1000.0,
                           pattern(int(command[2]))))
        elif command[0] == "take":
            count = int(command[1])
            data = line.take(count, 5.0)
            if len(data) < count:
                answer = "short %d" % len(data)
            else:
                wrong = [i for i in range(count) if data[i] != i % 256]
                answer = "bad %d %d" % (wrong[0], data[wrong[0]]) if wrong else "ok"
            line.send(answer.encode() + b"\n")
        elif command[0] == "settings":
            line.send(settings_text(line.master).encode() + b"\n")
        elif command[0] == "stall":
            time.sleep(int(command[1]) / 1000.0)
            count = total = 0
            while True:
                if not line.pending and not line.fill(0.3):
                    break
                count += len(line.pending)
                total += sum(line.pending)
                line.pending = bytearray()
            line.send(b"drained %d %d\n" % (count, total))
        elif command[0] == "oddspeed":
            line.send(b"ok\n")
            time.sleep(int(command[1]) / 1000.0)
            set_odd_speed(line.master, 12345)
        elif command[0] == "hangup":
            os.close(line.master)
            while True:
                signal.pause()
        else:
            line.send(b"unknown\n")


def serve_device(line, log, version_reply, memory):
    """Just enough of the Korvix device: "@v;" and "@h#####;" with its frames."""
    command = bytearray()
    while True:
        byte = line.take(1, 3600.0)
        if not byte:
            continue
        if byte == b"@":
            command = bytearray(b"@")
        elif command:
            command += byte
        if byte != b";" or not command:
            continue
        if command == b"@v;":
            log.write("query\n")
            line.send(version_reply)
        elif command == b"@h#####;":
            log.write("write-command\n")
            line.send(b"k")
            while True:
                head = line.take(2, 10.0)
                if head == b"\xff\xff":
                    log.write("end-marker\n")
                    break
                data = line.take(64, 10.0)
                if len(head) < 2 or len(data) < 64:
                    log.write("short-frame\n")
                    break
                address = head[0] | head[1] << 8
                log.write("frame 0x%04x\n" % address)
                memory[address:address + 64] = data
                log.flush()
                line.send(b"k")
        log.flush()
        command = bytearray()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("line", "device"), default="line")
    parser.add_argument("--version-reply", default="0Kx1030")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--dump-bin")
    args = parser.parse_args()

    master, slave = os.openpty()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT " + os.ttyname(slave), flush=True)
    with open(args.log, "w") as log:
        line = Line(master)
        if args.mode == "line":
            serve_line(line, log)
        else:
            memory = bytearray(b"\xff" * 0x10040)  # room for a frame at the top address
            try:
                serve_device(line, log, args.version_reply.encode("latin-1"), memory)
            finally:
                if args.dump_bin:
                    with open(args.dump_bin, "wb") as dump:
                        dump.write(bytes(memory[:0x10000]).rstrip(b"\xff"))
    os.close(slave)


if __name__ == "__main__":
    main()

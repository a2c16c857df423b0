#!/usr/bin/env python3
"""A line editor that echoes one letter as another: it takes the terminal out of echo and line
mode, as a shell's line editor does, and echoes each key itself, except FROM, which it echoes
as TO. A client that predicts its keys shows FROM, and the echo refutes it.

    wrong_echo.py [FROM TO]     (default z Z)

Prompt "~ ". Backspace erases; Enter prints the line as it was echoed, "said: ...", and the
prompt again; Ctrl-D ends it.
"""
import os
import sys
import termios

fd = sys.stdin.fileno()
wrong, right = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else ('z', 'Z')
saved = termios.tcgetattr(fd)
raw = termios.tcgetattr(fd)
raw[3] &= ~(termios.ECHO | termios.ICANON)
raw[6][termios.VMIN] = 1
raw[6][termios.VTIME] = 0
termios.tcsetattr(fd, termios.TCSANOW, raw)


def out(text):
    os.write(1, text.encode())


line = []
try:
    out('~ ')
    while True:
        data = os.read(fd, 64)
        if not data:
            break
        for ch in data.decode(errors='replace'):
            if ch == '\x04':
                raise SystemExit(0)
            if ch in '\r\n':
                out('\r\nsaid: %s\r\n~ ' % ''.join(line))
                line = []
            elif ch in '\x7f\b':
                if line:
                    line.pop()
                    out('\b \b')
            elif ch >= ' ':
                shown = right if ch == wrong else ch
                line.append(shown)
                out(shown)
finally:
    termios.tcsetattr(fd, termios.TCSANOW, saved)
    out('\r\n')

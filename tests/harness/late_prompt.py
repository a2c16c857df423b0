#!/usr/bin/env python3
"""A password prompt that turns the terminal's echo off only after it has printed the prompt,
as sudo and ssh do: the prompt reaches the client while the terminal still echoes.

    late_prompt.py [PAUSE_SECONDS]     (default 0.02)

Prints "got N" with the length of the line read, or "too early" when input was already
waiting once echo went off (the terminal has echoed it, so no client could hide it).
"""
import select
import sys
import termios
import time

fd = sys.stdin.fileno()
pause = float(sys.argv[1]) if len(sys.argv) > 1 else 0.02
sys.stdout.write('Password: ')
sys.stdout.flush()
time.sleep(pause)
early = bool(select.select([fd], [], [], 0)[0])
saved = termios.tcgetattr(fd)
quiet = termios.tcgetattr(fd)
quiet[3] &= ~termios.ECHO
termios.tcsetattr(fd, termios.TCSANOW, quiet)
try:
    line = sys.stdin.readline().rstrip('\n')
finally:
    termios.tcsetattr(fd, termios.TCSANOW, saved)
sys.stdout.write('\n')
print('too early' if early else 'got %d' % len(line))

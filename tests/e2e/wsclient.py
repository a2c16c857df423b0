"""A small WebSocket test client and a fixture that runs the real wsconsole binary."""
import base64
import os
import socket
import struct
import subprocess
import tempfile
import time
import zlib

BINARY = os.environ.get("WSCONSOLE", os.path.join(os.path.dirname(__file__), "../../build/src/wsconsole"))
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
_open_sockets = []  # closed when the server under test stops
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def sanitized():
    """Whether the server under test is built with a sanitizer (which cannot run under a small
    address-space limit)."""
    with open(BINARY, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


class Server:
    """Runs wsconsole on a free port; stdout and stderr go to files that tests can read.
    `binary` runs another build; `prefix` runs it through another program (e.g. prlimit);
    `stdout` replaces its file."""

    def __init__(self, cmd, port=None, args=None, env=None, binary=BINARY, prefix=(), stdout=None):
        self.port = port or free_port()
        self.dir = tempfile.TemporaryDirectory()
        self.out_path = os.path.join(self.dir.name, "out")
        self.err_path = os.path.join(self.dir.name, "err")
        argv = list(prefix) + [binary] + (args if args is not None else ["-port", str(self.port), "-cmd", cmd])
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdout=out if stdout is None else stdout, stderr=err,
                                         stdin=subprocess.DEVNULL, env=env)

    def wait_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("server exited: " + self.stderr())
                time.sleep(0.02)
        raise RuntimeError("server did not listen")

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stdout():
                return self.stdout()
            time.sleep(0.02)
        raise AssertionError("log line %r not seen; stdout was:\n%s" % (text, self.stdout()))

    def stop(self):
        while _open_sockets:
            _open_sockets.pop().close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.dir.cleanup()

    def __enter__(self):
        return self.wait_listening()

    def __exit__(self, *exc):
        self.stop()


def http_request(port, raw, timeout=5):
    """Sends raw bytes and returns everything the server sends until it closes or goes quiet."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(raw)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data and _response_complete(data):
                break
    except socket.timeout:
        pass
    s.close()
    return data


def _response_complete(data):
    head, _, body = data.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return True


class WS:
    """A client connection: frames are built and parsed here, byte for byte."""

    def __init__(self, port, path="/ws", headers=None, deflate=False, timeout=10, rcvbuf=None):
        if rcvbuf is None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        else:  # a receive buffer of this size from the start: the server's output waits in its kernel
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect(("127.0.0.1", port))
        _open_sockets.append(self.sock)
        self.buf = b""
        hdrs = {
            "Host": "127.0.0.1:%d" % port,
            "Upgrade": "websocket",
            "Connection": "Upgrade",
            "Sec-WebSocket-Key": KEY,
            "Sec-WebSocket-Version": "13",
        }
        if deflate:
            hdrs["Sec-WebSocket-Extensions"] = "permessage-deflate; client_max_window_bits"
        hdrs.update(headers or {})
        req = "GET %s HTTP/1.1\r\n" % path + "".join("%s: %s\r\n" % kv for kv in hdrs.items()) + "\r\n"
        self.sock.sendall(req.encode())
        self.response = self._read_head()
        self.status = int(self.response.split(b" ")[1])
        self.compressed = b"permessage-deflate" in self.response

    def _read_head(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed during handshake")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head + b"\r\n\r\n"

    def send_frame(self, opcode, payload=b"", fin=True, rsv=0, mask=True, length=None):
        b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
        n = len(payload) if length is None else length
        if n < 126:
            head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
        elif n < 65536:
            head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
        else:
            head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
        if mask:
            key = os.urandom(4)
            head += key
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + payload)

    def send_text(self, data):
        self.send_frame(1, data.encode() if isinstance(data, str) else data)

    def send_binary(self, data):
        self.send_frame(2, data)

    def send_close(self, code=None, reason=b""):
        self.send_frame(8, b"" if code is None else struct.pack("!H", code) + reason)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def recv_frame(self):
        """Returns (fin, rsv, opcode, payload); raises EOFError at the end of the stream."""
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, off = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
        assert not b1 & 0x80, "server frames are never masked"
        self._need(off + n)
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        rsv, opcode = (b0 >> 4) & 7, b0 & 0xF
        if rsv & 4:
            payload = zlib.decompressobj(-15).decompress(payload + b"\x00\x00\xff\xff")
        return bool(b0 & 0x80), rsv, opcode, payload

    def read_output(self, until, timeout=10):
        """Collects text message payloads until `until` (bytes) appears in them."""
        out = b""
        deadline = time.time() + timeout
        while until not in out:
            if time.time() > deadline:
                raise AssertionError("%r not seen in %r" % (until, out[-500:]))
            _, _, opcode, payload = self.recv_frame()
            if opcode == 1:
                out += payload
        return out

    def read_all(self):
        """Collects (opcode, payload) frames until the server ends the connection."""
        frames = []
        try:
            while True:
                frames.append(self.recv_frame()[2:])
        except (EOFError, ConnectionResetError):
            return frames

    def close(self):
        self.sock.close()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_targets(pid):
    """What each open descriptor of `pid` refers to ("socket:[...]", "/dev/ptmx", ...)."""
    return [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]


def wait_until(check, timeout=10):
    """Polls `check` until it holds or `timeout` seconds have passed; its last answer."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


def rss_kib(pid):
    """The resident memory of `pid`, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def script(directory, text):
    """A command line that runs the shell script `text` (command lines have no quoting)."""
    path = os.path.join(directory, "cmd%d.sh" % len(os.listdir(directory)))
    with open(path, "w") as f:
        f.write(text)
    return "sh " + path


def hangup_logging_command(directory):
    """A command that prints `ready` and notes its hang-up in a file; the command line and the
    file's path."""
    hup = os.path.join(directory, "hup%d" % len(os.listdir(directory)))
    return script(directory, "trap 'echo hup > %s; exit 0' HUP\necho ready\nwhile :; do sleep 0.05; done\n" % hup), hup


def assert_nothing_left(test, srv, fds, timeout=30):
    """Nothing the sessions had is left: no command, no descriptor beyond `fds`. (The default
    wait is long for a sanitizer build on a busy machine: once, there, the last descriptor went
    after more than 10 s.)"""
    test.assertTrue(wait_until(lambda: not children(srv.proc.pid), timeout), children(srv.proc.pid))
    test.assertTrue(wait_until(lambda: fd_count(srv.proc.pid) <= fds, timeout), sorted(fd_targets(srv.proc.pid)))


def children(pid):
    """The ids of the processes whose parent is `pid`."""
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    kids.append(int(entry))
            except OSError:
                pass
    return kids


V2 = "wsconsole.v2"


def response_header(response, name):
    """The values of header `name` in a raw response head, in order."""
    values = []
    for line in response.split(b"\r\n")[1:]:
        key, sep, value = line.partition(b":")
        if sep and key.strip().lower() == name.lower().encode():
            values.append(value.strip().decode())
    return values


class WS2(WS):
    """A client that offers wsconsole.v2 (the `offer` header value) and speaks it: every
    message a type byte and its payload. It counts the output it receives and, with `ack`,
    acknowledges each output message as it reads it."""

    def __init__(self, port, offer=V2, ack=True, headers=None, **kw):
        hdrs = dict(headers or {})
        if offer is not None:
            hdrs["Sec-WebSocket-Protocol"] = offer
        super().__init__(port, headers=hdrs, **kw)
        self.ack = ack
        self.received = 0  # output payload bytes so far
        self.output = bytearray()  # all of them
        self.ended = None  # the payload of the end message, once it came
        self.close_frame = None  # the payload of the server's close frame, once it came
        self.identity = None  # the session's identity (64 hex digits, bytes), once it came
        self.offered = None  # the hints the server offered (its `h`), once it came

    @property
    def protocol(self):
        values = response_header(self.response, "Sec-WebSocket-Protocol")
        return values[0] if values else ""

    def send2(self, type_byte, payload=b"", binary=True):
        """Sends one message of type `type_byte` (bytes), as binary or as text."""
        data = type_byte + (payload.encode() if isinstance(payload, str) else payload)
        self.send_frame(2 if binary else 1, data)

    def acknowledge(self):
        self.send2(b"a", str(self.received))

    def next_message(self):
        """The next message as (type byte, payload); ("close", payload) for a close frame.
        Output is counted, and acknowledged with `ack`; a data message from the server must be
        binary."""
        while True:
            fin, _, opcode, payload = self.recv_frame()
            if opcode == 8:
                self.close_frame = payload
                return "close", payload
            if opcode in (9, 10):
                continue
            assert fin and opcode == 2, "server messages are single binary frames: %r" % ((fin, opcode),)
            kind, body = payload[:1], payload[1:]
            if kind == b"o":
                assert 1 <= len(body) <= 65536, len(body)
                self.received += len(body)
                self.output += body
                if self.ack:
                    self.acknowledge()
            elif kind == b"x":
                self.ended = body
            elif kind == b"s":  # the session's identity, before everything else
                self.identity = body
                continue
            elif kind == b"h":  # the hints the server offers, right after its identity
                self.offered = body
                continue
            return kind, body

    def output_until(self, until, timeout=10):
        """Collects output until `until` (bytes) appears in it; other messages are passed over."""
        out = b""
        deadline = time.time() + timeout
        while until not in out:
            if time.time() > deadline:
                raise AssertionError("%r not seen in %r" % (until, out[-500:]))
            kind, body = self.next_message()
            if kind == "close":
                raise AssertionError("closed (%r) before %r was seen in %r" % (body, until, out[-500:]))
            if kind == b"o":
                out += body
        return out

    def to_end(self):
        """Reads until the server ends the connection: (output, message types in order)."""
        out, kinds = b"", []
        try:
            while True:
                kind, body = self.next_message()
                kinds.append(kind)
                if kind == b"o":
                    out += body
        except (EOFError, ConnectionResetError):
            return out, kinds


    def drop(self, reset=False):
        """Ends the connection without a close frame: a FIN, or with `reset` a RST."""
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def session(self):
        """The session's identity: the first message, which it reads unless it came already."""
        if self.identity is None:
            _, _, opcode, payload = self.recv_frame()
            assert opcode == 2 and payload[:1] == b"s", (opcode, payload[:80])
            self.identity = payload[1:]
        return self.identity


def resume(port, identity, count, path="/ws?resume", **kw):
    """Opens a connection that resumes the session `identity`, having processed `count` output
    bytes: the client's count goes on from there. The server's answer is for the caller to read."""
    ws = WS2(port, path=path, **kw)
    ws.received = count
    ws.send2(b"s", identity + b",%d" % count)
    return ws


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


def numbered(n):
    """What `seq 1 n` shows on a terminal."""
    return b"".join(b"%d\r\n" % i for i in range(1, n + 1))


def quiet(ws, seconds=1.0):
    """Reads messages until none comes for `seconds` or the server has closed the connection;
    what came, as (type, payload)."""
    got = []
    ws.sock.settimeout(seconds)
    try:
        while True:
            got.append(ws.next_message())
    except OSError:  # the timeout
        pass
    except EOFError:  # the server may close the connection once it has sent its close frame
        if ws.close_frame is None:
            raise
    finally:
        ws.sock.settimeout(10)
    return got

"""Clients too slow to finish their request or take their reply, driven over loopback with raw
sockets: each is cut off in bounded time, with a status when it is still sending, and the page
is served all the while."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_util as su  # noqa: E402

su.require_exe()

# The server's limits (http.h): a body within 10 s of its head, a reply taken within 10 s.
BODY_DEADLINE_S = 10
REPLY_DEADLINE_S = 10
# What a busy machine may add before the server notices.
SLACK_S = 8


class SlowClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.studio = su.Studio().__enter__()
        cls.host = b"Host: 127.0.0.1:%d\r\n" % cls.studio.bound

    @classmethod
    def tearDownClass(cls):
        cls.studio.stop()

    def test_a_body_trickled_byte_by_byte_is_cut_off_with_408(self):
        # A byte every half second kept the 120 s receive time-out from ever expiring: the
        # connection, its thread and its body buffer were held for as long as the client liked.
        s = socket.create_connection(("127.0.0.1", self.studio.bound), timeout=1)
        s.sendall(b"POST /api/argv HTTP/1.1\r\n" + self.host +
                  b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
        start = time.monotonic()
        reply = b""
        try:
            while time.monotonic() - start < BODY_DEADLINE_S + SLACK_S:
                try:
                    s.sendall(b" ")
                except OSError:
                    break
                try:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                except socket.timeout:
                    pass
                self.assertEqual(self.studio.get_json("/api/job")[0], 200)
                time.sleep(0.5)
            try:  # the rest of the reply, if it came in pieces
                reply += su.read_all(s)
            except OSError:
                pass
        finally:
            s.close()
        waited = time.monotonic() - start
        rs = su.responses(reply)
        self.assertEqual([r[0] for r in rs], [408], (waited, reply[:200]))
        self.assertEqual(rs[0][2], b'{"error": "request body not received in time"}')
        self.assertGreaterEqual(waited, BODY_DEADLINE_S - 1)
        self.assertEqual(self.studio.get_json("/api/job")[0], 200)

    def test_a_reply_nobody_takes_is_dropped_in_bounded_time(self):
        # Page requests sent in a row and never read: the server's send waited for room up to
        # the 120 s send time-out, once for every write of every reply.
        base = self.studio.settled_threads()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.studio.bound))
        s.setblocking(False)
        request = b"GET / HTTP/1.1\r\n" + self.host + b"\r\n"
        try:
            try:
                for _ in range(400):
                    s.send(request)
            except BlockingIOError:
                pass
            start = time.monotonic()
            # The server is stuck writing to it: one thread more than before.
            time.sleep(1.0)
            self.assertEqual(self.studio.threads(), base + 1)
            while self.studio.threads() > base and time.monotonic() - start < REPLY_DEADLINE_S + SLACK_S:
                self.assertEqual(self.studio.get_json("/api/job")[0], 200)
                time.sleep(0.25)
            self.assertEqual(self.studio.threads(), base, "the stalled reply still holds its thread")
            self.assertGreaterEqual(time.monotonic() - start, REPLY_DEADLINE_S - 2)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()

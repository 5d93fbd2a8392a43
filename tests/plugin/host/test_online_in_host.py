"""Usage events from the real bundle in the test host, to a loopback TLS
server with a CA made at test time that takes each request and never
answers: the stream engine's events reach it through the product's sender,
and destroying the last instance while a request hangs returns promptly and
lets the host exit cleanly (its dlclose leaves the module mapped: it is linked
NODELETE, so the module's unload hooks run at the exit)."""
import socket
import ssl
import subprocess
import threading
import time

from conftest import BUNDLE, HOST
from streamclient import LISTEN, Watched


def make_ca_and_server(tmp_path):
    """A CA and a server certificate for 127.0.0.1, made now with the openssl
    tool; returns the CA's PEM file."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=tmp_path)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Sonvale Host Test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (tmp_path / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "1", "-extfile", "server.ext")
    return tmp_path / "ca.pem"


class HangingServer:
    """Takes every connection and request, answers nothing, until closed."""

    def __init__(self, tmp_path):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(tmp_path / "server.pem", tmp_path / "server.key")
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.got = threading.Event()
        self.held = []
        self.stopping = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
            tls.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(4096)
                if not chunk:
                    return
                data += chunk
            self.requests.append(data.decode("utf-8", "replace"))
            self.got.set()
            self.held.append(tls)  # silent from here on
        except (OSError, ssl.SSLError):
            conn.close()

    def close(self):
        self.stopping = True
        self.listener.close()
        for s in self.held:
            s.close()


def test_last_instance_gone_while_an_event_hangs(env, tmp_path):
    ca = make_ca_and_server(tmp_path)
    server = HangingServer(tmp_path)
    try:
        run_env = dict(env, SONVALE_TEST_AUTOSTART="wifi", SONVALE_EVENTS_URL=f"https://127.0.0.1:{server.port}/i/v0/e/",
                       SONVALE_SERVICES_CA_FILE=str(ca))
        for name in ("HTTPS_PROXY", "https_proxy"):  # the sender asks for the system proxy
            run_env.pop(name, None)
        run = Watched([HOST, "run", BUNDLE, "--tone", "1000", "--seconds", "2"], run_env)
        try:
            run.wait_line(LISTEN)
            assert server.got.wait(10), "the stream's first event reaches the capture server\n" + "\n".join(run.log)
            assert server.requests[0].startswith("POST /i/v0/e/ HTTP/1.1\r\n")
            processed, _ = run.wait_line(r"^processed: ")
            rc = run.finish(timeout=30)
            exited = time.monotonic()
        finally:
            if run.proc.poll() is None:
                run.proc.kill()
        assert rc == 0, "\n".join(run.log)
        # The instance goes, the parked stream ends at the exit; the hanging
        # post is cancelled, not waited out (3 s budget).
        assert exited - processed < 2.5, f"exit took {exited - processed:.2f} s after the audio\n" + "\n".join(run.log)
        assert not any("capture failed" in line for line in run.log)
    finally:
        server.close()

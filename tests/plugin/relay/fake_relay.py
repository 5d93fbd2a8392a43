#!/usr/bin/python3
"""A stand-in for the maker's relay on 127.0.0.1, driven by a test.

It speaks the relay's WebSocket protocol (ws, or wss with a certificate the
test made) and, left alone, behaves like a healthy relay: create_session gets
session_created, resume_session of a known token session_resumed (else an
error), register_code code_registered. Every text message is validated and
kept; binary frames are counted and their 22-byte headers checked.

The test drives it with one JSON command per line on stdin and reads exactly
one JSON line back per command on stdout. The first line written is
{"listening": port}. Commands:
  on       {"type": t, "times": n (-1 always), "do": [action...]}
           replaces the default answer to the next n messages of type t.
           Actions: {"send": object or raw text}, {"default": true},
           {"sleep": ms}, {"close": code}, {"reset": true}, {"silent": true}.
           In a sent object the strings "$id", "$code" and "$token" become a
           new session id (bound to the message's token), the message's code
           and token.
  push     {"data": object or raw text, "repeat": n} to every open connection
  binary   {"hex": bytes} to every open connection
  close    {"code": n} every open connection
  reset    every open connection with a TCP reset
  pause / resume   stop / start reading every open connection (pings go
           unanswered while paused; small receive buffers fill up)
  down / up        stop listening and drop every connection / listen again
           on the same port
  forget   lose every session and code (resumes are refused, lookups 404)
  listeners {"count": n} for session_resumed
  state    texts, frames, problems, connection counts
  clear    forgets the texts received so far

Besides WebSocket upgrades it answers the share-code lookup, GET /pair/<code>:
200 {"sessionId": id} for a code registered on a session of this relay, else
404 {"error": "not_found"}. Any other plain HTTP request gets 404.
"""
import http
import argparse
import asyncio
import json
import socket
import ssl
import struct
import sys
import threading

import websockets

HEADER = struct.Struct(">BBBBHiIII")
CREATE_KEYS = {"bitrate", "channels", "client", "codec", "disableRecording", "name", "pin", "sampleRate",
               "sessionToken", "type"}
CODECS = {"opus_64", "opus_96", "opus_128", "opus_192", "opus_256", "opus_320"}


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Relay:
    def __init__(self, args):
        self.port = args.port
        self.rcvbuf = args.rcvbuf
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.cert, args.key)
        self.server = None
        self.conns = {}
        self.opened = 0
        self.texts = []
        self.frames = {}
        self.frame_problems = []
        self.last_frame = {}
        self.problems = []
        self.scripts = {}
        self.sessions = {}
        self.ws_sessions = {}    # connection -> the session id it created or resumed
        self.codes = {}          # registered code -> session id
        self.lookups = 0
        self.next_session = 0
        self.listener_count = 0
        self.paused = set()

    # --- listening -------------------------------------------------------------------
    async def listen(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.bind(("127.0.0.1", self.port))
        self.port = sock.getsockname()[1]
        self.server = await websockets.serve(self.serve, sock=sock, ssl=self.tls, ping_interval=None,
                                             max_size=1 << 20, max_queue=None, compression=None,
                                             process_request=self.plain_request)

    async def plain_request(self, path, headers):
        """The share-code lookup; None lets a WebSocket upgrade go on."""
        if headers.get("Upgrade", "").lower() == "websocket":
            return None
        self.lookups += 1
        code = path[len("/pair/"):] if path.startswith("/pair/") else None
        sid = self.codes.get(code) if code else None
        if sid:
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], compact({"sessionId": sid}).encode()
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "application/json")], b'{"error":"not_found"}'

    async def down(self):
        if self.server is not None:
            self.server.close()
            for ws in list(self.conns.values()):
                self.abort(ws)
            await self.server.wait_closed()
            self.server = None

    # --- one connection --------------------------------------------------------------
    async def serve(self, ws, *unused):
        path = ws.path
        self.opened += 1
        conn = self.opened
        self.conns[conn] = ws
        self.frames[conn] = 0
        if path != "/ws":
            self.problems.append("path %r" % path)
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    self.check_frame(conn, message)
                else:
                    await self.on_text(conn, ws, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.conns.pop(conn, None)
            self.ws_sessions.pop(ws, None)

    def check_frame(self, conn, data):
        self.frames[conn] += 1
        if len(data) < HEADER.size:
            self.frame_problems.append("short frame of %d bytes" % len(data))
            return
        version, flags, codec, channels, bits, rate, seq, ts, length = HEADER.unpack_from(data)
        if version != 1 or codec != 1 or not 1 <= channels <= 12 or bits != 32 or rate <= 0:
            self.frame_problems.append("header %r" % ((version, flags, codec, channels, bits, rate),))
        if flags != 0:
            self.frame_problems.append("flags %d" % flags)
        if length != len(data) - HEADER.size:
            self.frame_problems.append("payload length %d of %d" % (length, len(data) - HEADER.size))
        self.last_frame[conn] = {"seq": seq, "ts": ts, "rate": rate, "channels": channels}

    async def on_text(self, conn, ws, text):
        try:
            msg = json.loads(text)
        except ValueError:
            self.problems.append("not JSON: %r" % text[:80])
            return
        if not isinstance(msg, dict):
            self.problems.append("not an object: %r" % text[:80])
            return
        if text != compact(msg):
            self.problems.append("not compact with sorted keys: %r" % text[:120])
        kind = msg.get("type")
        self.texts.append({"conn": conn, "msg": msg})
        if kind == "create_session":
            self.check_create(msg)
        script = self.scripts.get(kind)
        if script and script["times"] != 0:
            if script["times"] > 0:
                script["times"] -= 1
            for action in script["do"]:
                if not await self.act(ws, msg, action):
                    return
            return
        await self.default_answer(ws, msg)

    def check_create(self, msg):
        keys = set(msg)
        if not (CREATE_KEYS - {"bitrate"}) <= keys or not keys <= CREATE_KEYS:
            self.problems.append("create_session keys %s" % sorted(keys))
            return
        token = msg["sessionToken"]
        if not (isinstance(token, str) and len(token) == 32 and all(c in "0123456789abcdef" for c in token)):
            self.problems.append("token %r" % token)
        if msg["codec"] not in CODECS:
            self.problems.append("codec %r" % msg["codec"])
        if "bitrate" in msg and not (isinstance(msg["bitrate"], int) and msg["bitrate"] >= 1):
            self.problems.append("bitrate %r" % msg["bitrate"])
        if msg["codec"].startswith("opus_") and msg.get("bitrate") != int(msg["codec"][5:]):
            self.problems.append("bitrate %r for %s" % (msg.get("bitrate"), msg["codec"]))
        if not (isinstance(msg["channels"], int) and 1 <= msg["channels"] <= 12):
            self.problems.append("channels %r" % msg["channels"])
        if not isinstance(msg["sampleRate"], int) or msg["sampleRate"] <= 0:
            self.problems.append("sampleRate %r" % msg["sampleRate"])
        if not isinstance(msg["pin"], str) or not isinstance(msg["name"], str):
            self.problems.append("pin or name")
        if not isinstance(msg["disableRecording"], bool):
            self.problems.append("disableRecording %r" % msg["disableRecording"])
        client = msg["client"]
        if not isinstance(client, dict) or not all(isinstance(client.get(k), str) for k in ("kind", "ver", "os")):
            self.problems.append("client %r" % client)

    def new_session(self, token):
        self.next_session += 1
        sid = "sess-%d" % self.next_session
        if token:
            self.sessions[token] = sid
        return sid

    async def default_answer(self, ws, msg):
        kind = msg.get("type")
        if kind == "create_session":
            sid = self.new_session(msg.get("sessionToken"))
            self.ws_sessions[ws] = sid
            await ws.send(compact({"type": "session_created", "sessionId": sid}))
        elif kind == "resume_session":
            sid = self.sessions.get(msg.get("sessionToken"))
            if sid:
                self.ws_sessions[ws] = sid
                await ws.send(compact({"type": "session_resumed", "sessionId": sid,
                                       "listenerCount": self.listener_count}))
            else:
                await ws.send(compact({"type": "error", "code": "SESSION_NOT_FOUND"}))
        elif kind == "register_code":
            if ws in self.ws_sessions:
                self.codes[msg.get("code")] = self.ws_sessions[ws]
            await ws.send(compact({"type": "code_registered", "code": msg.get("code")}))

    def fill(self, value, msg, ids):
        if isinstance(value, dict):
            return {k: self.fill(v, msg, ids) for k, v in value.items()}
        if isinstance(value, list):
            return [self.fill(v, msg, ids) for v in value]
        if value == "$id":
            if "id" not in ids:
                ids["id"] = self.new_session(msg.get("sessionToken"))
            return ids["id"]
        if value == "$code":
            return msg.get("code")
        if value == "$token":
            return msg.get("sessionToken")
        return value

    async def act(self, ws, msg, action):
        """Runs one scripted action; False ends the script."""
        try:
            if "send" in action:
                data = action["send"]
                if isinstance(data, str):
                    await ws.send(data)
                else:
                    filled = self.fill(data, msg, {})
                    if filled.get("type") == "session_created" and "sessionToken" in filled:
                        self.sessions[filled["sessionToken"]] = filled.get("sessionId")
                    if filled.get("type") in ("session_created", "session_resumed") and filled.get("sessionId"):
                        self.ws_sessions[ws] = filled["sessionId"]
                    await ws.send(compact(filled))
            elif "default" in action:
                await self.default_answer(ws, msg)
            elif "sleep" in action:
                await asyncio.sleep(action["sleep"] / 1000)
            elif "close" in action:
                await ws.close(code=action["close"])
                return False
            elif "reset" in action:
                self.abort(ws)
                return False
        except websockets.ConnectionClosed:
            return False
        return True

    @staticmethod
    def abort(ws):
        sock = ws.transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        ws.transport.abort()

    # --- commands ----------------------------------------------------------------------
    async def command(self, cmd):
        name = cmd.get("cmd")
        open_conns = list(self.conns.values())
        if name == "on":
            self.scripts[cmd["type"]] = {"times": cmd.get("times", 1), "do": cmd.get("do", [])}
        elif name == "push":
            data = cmd["data"]
            text = data if isinstance(data, str) else compact(data)
            for ws in open_conns:
                try:
                    for _ in range(cmd.get("repeat", 1)):
                        await ws.send(text)
                except websockets.ConnectionClosed:
                    pass
        elif name == "binary":
            for ws in open_conns:
                try:
                    await ws.send(bytes.fromhex(cmd["hex"]))
                except websockets.ConnectionClosed:
                    pass
        elif name == "close":
            await asyncio.gather(*(ws.close(code=cmd.get("code", 1000)) for ws in open_conns),
                                 return_exceptions=True)
        elif name == "reset":
            for ws in open_conns:
                self.abort(ws)
        elif name == "pause":
            for ws in open_conns:
                ws.transport.pause_reading()
        elif name == "resume":
            for ws in open_conns:
                ws.transport.resume_reading()
        elif name == "down":
            await self.down()
        elif name == "up":
            await self.listen()
        elif name == "forget":
            self.sessions.clear()
            self.codes.clear()
        elif name == "listeners":
            self.listener_count = cmd["count"]
        elif name == "clear":
            self.texts = []
        elif name == "state":
            return {"texts": self.texts, "frames": sum(self.frames.values()),
                    "framesByConn": {str(k): v for k, v in self.frames.items()},
                    "lastFrame": {str(k): v for k, v in self.last_frame.items()},
                    "frameProblems": self.frame_problems[:20], "problems": self.problems[:20],
                    "opened": self.opened, "open": len(self.conns), "listening": self.server is not None,
                    "lookups": self.lookups}
        elif name == "quit":
            return None
        else:
            return {"error": "unknown command %r" % name}
        return {"ok": True}


def read_commands(loop, queue):
    for line in sys.stdin:
        line = line.strip()
        if line:
            loop.call_soon_threadsafe(queue.put_nowait, line)
    loop.call_soon_threadsafe(queue.put_nowait, None)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--rcvbuf", type=int, default=0)
    relay = Relay(parser.parse_args())
    await relay.listen()
    print(json.dumps({"listening": relay.port}), flush=True)
    queue = asyncio.Queue()
    threading.Thread(target=read_commands, args=(asyncio.get_running_loop(), queue), daemon=True).start()
    while True:
        line = await queue.get()
        if line is None:
            break
        try:
            answer = await relay.command(json.loads(line))
        except Exception as e:  # a bad command must not take the relay down mid-test
            answer = {"error": repr(e)}
        if answer is None:
            break
        print(json.dumps(answer), flush=True)
    await relay.down()


if __name__ == "__main__":
    asyncio.run(main())

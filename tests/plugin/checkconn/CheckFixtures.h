#pragma once
// Fact sets the connection-check tests start from.
#include "plugin/checkconn/CheckRecords.h"

namespace sonvale::checkconn::testing {

// A live macOS Wi-Fi stream that both self-tests reached, firewall read, no phone yet.
inline Inputs liveWifi()
{
    Inputs in;
    in.os = Os::MacOs;
    in.mode = CheckMode::WiFi;
    in.state = StreamState::Streaming;
    in.streaming = true;
    in.dawName = "REAPER";
    in.wifiAddress = "192.168.1.20";
    in.port = 52100;
    in.portAnswersLocally = Tri::Yes;
    in.selfConnectWifi = Tri::Yes;
    in.advertised = Tri::Yes;
    in.incoming = Incoming::Allowed;
    in.firewallOn = true;
    in.macosMajor = 13;
    in.lanAddresses = { "192.168.1.20 (Wi-Fi)" };
    in.qrAdapter = "Wi-Fi";
    return in;
}

// A live Remote stream with an open relay socket and a working share code.
inline Inputs liveRemote()
{
    Inputs in;
    in.os = Os::MacOs;
    in.mode = CheckMode::Remote;
    in.state = StreamState::Streaming;
    in.streaming = true;
    in.dawName = "REAPER";
    in.relay.socketOpen = true;
    in.relay.relayUrl = "wss://relay.sonvale.net/ws";
    in.relay.shareCode = "123456";
    in.relay.lookup = ShareCodeLookup::ThisSession;
    in.relay.codeConfirmed = Tri::Yes;
    in.relay.framesSent = 1200;
    in.relay.bytesSent = 480000;
    in.relay.lastFrameAgoMs = 20;
    in.relay.handshakeMs = 85;
    in.relay.relayTcp = Tri::Yes;
    in.relay.msSinceRelaySession = 60000;
    return in;
}

} // namespace sonvale::checkconn::testing

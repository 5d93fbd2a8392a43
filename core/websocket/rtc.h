#pragma once
// Everything of the WebSocket layer in one include.
#include "core/websocket/Channel.h"
#include "core/websocket/Message.h"
#include "core/websocket/ProxyServer.h"
#include "core/websocket/WebSocket.h"
#include "core/websocket/WebSocketServer.h"

#pragma once
// Where Remote streams go: the maker's relay, the product's one setting for
// it, and the override a test host uses to point the plug-in at a fake relay.
//
// The override changes the address and adds trust anchors, nothing else:
// the relay's certificate chain and host name are verified either way.
//   SONVALE_RELAY_URL       a ws:// or wss:// URL in place of the default
//   SONVALE_RELAY_CA_FILE   a PEM file of extra trusted CA certificates
// Both are read when a processor is made.
// Thread: any.
#include <cstddef>
#include <string>

namespace sonvale::relayendpoint {

// The maker's relay.
inline constexpr const char* kDefaultUrl = "wss://relay.sonvale.net/ws";
// The longest override URL taken, and shown whole in the log.
inline constexpr std::size_t kMaxUrlBytes = 2048;

struct Endpoint {
    std::string url;
    std::string extraCaPem; // empty: the built-in roots only
    bool overridden = false;
};

// The endpoint for these override values (null: unset). A URL that is not
// ws:// or wss:// without white space, and a CA file that cannot be read or
// holds no certificate, are ignored with a log line.
Endpoint resolve(const char* urlOverride, const char* caFileOverride);

// resolve() of the environment.
Endpoint fromEnvironment();

} // namespace sonvale::relayendpoint

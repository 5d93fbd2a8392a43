#pragma once
// The WebSocket layer's side of the proxy-authorisation registry (see Hooks.h).
// Thread: any; each call holds the registry mutex only for the map operation.
#include <optional>
#include <string>

namespace sonvale::ldchooks {

// "Basic " + Base64("user:password") when either part is present (an absent
// part counts as empty); empty when both are absent.
std::string basicProxyAuthorization(const std::optional<std::string>& user,
                                    const std::optional<std::string>& password);

// The stored value for the transport, removed in the same step (empty if none).
std::string takeProxyAuthorization(const void* transport);

// Removes whatever is stored for the transport.
void forgetProxyAuthorization(const void* transport);

} // namespace sonvale::ldchooks

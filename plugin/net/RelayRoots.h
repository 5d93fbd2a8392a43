#pragma once
// The built-in trust anchors: the public root certificates of the relay's and
// the web endpoints' certificate authorities (ISRG Root X1, X2, YE, YR; GTS
// Root R1 to R4, in that order), as one PEM text. Taken at build time from the
// system's CA certificate files (Debian's ca-certificates); a root that the
// package does not carry yet is absent from the text. No pinning beyond
// trusting this set.
namespace sonvale::net {

extern const char kRelayRootsPem[];

} // namespace sonvale::net

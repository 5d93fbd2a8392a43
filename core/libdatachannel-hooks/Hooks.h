#pragma once
// Two process-wide registries that extend the WebSocket layer, set through
// plain C symbols so that any module of the process can reach them:
//
//  - accept gates: on a registered port the server's accept thread holds a
//    new TCP connection (at most 8 per accept thread) until it has sent a
//    challenge of a fixed length, asks the gate callback for the answer, sends
//    it, and only then lets the connection reach the WebSocket upgrade. At
//    most 64 ports carry a gate.
//  - proxy authorisation: the value of the one "Proxy-Authorization" line that
//    an HTTP CONNECT request of a given proxy transport carries, sent at most
//    once and forgotten when the transport goes away.
//
// Thread: any. Each registry has its own mutex. Gate and dropped callbacks run
// on an accept thread with the gate registry's mutex held: they must not call
// the setters.
#include <stddef.h>
#include <stdint.h>

#define SONVALE_LDC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Returns 1 with an answer of 1..64 bytes written to `out` and its length in
// `*outLength`; -1 to let the connection wait (asked again within 10 ms until
// its time limit); any other value refuses the connection. `capacity` is 64.
typedef int (*sonvale_ldc_accept_gate_fn)(void* context, const uint8_t* challenge, size_t length,
                                          uint8_t* out, size_t capacity, size_t* outLength);
// A gated connection was lost after its answer was computed (answer not sent
// in full, or the connection could not be handed over).
typedef void (*sonvale_ldc_accept_dropped_fn)(void* context);

// Replaces the port's gate. A null `gate` only removes it (returns 1).
// Returns 0, leaving the port without a gate, when port is 0, timeoutMs is not
// positive, challengeLength is outside 1..64, or all 64 entries are taken.
// The new entry has no dropped callback.
SONVALE_LDC_EXPORT int sonvale_ldc_set_accept_gate(uint16_t port, sonvale_ldc_accept_gate_fn gate, void* context,
                                unsigned challengeLength, int32_t timeoutMs);

// Sets the dropped callback of the port's gate; 0 when the port has no gate.
SONVALE_LDC_EXPORT int sonvale_ldc_set_accept_dropped(uint16_t port, sonvale_ldc_accept_dropped_fn dropped, void* context);

// Stores the Proxy-Authorization value for the transport (a key only, never
// dereferenced); a null or empty value removes the transport's entry.
SONVALE_LDC_EXPORT void sonvale_ldc_set_proxy_authorization(const void* transport, const char* value);

#ifdef __cplusplus
}
#endif

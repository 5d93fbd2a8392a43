// Daemon message decoder against arbitrary packets. The form is canonical,
// so whatever decodes must encode back to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/IpcCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto decoded = sonvale::ipc::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded)
        return 0;
    auto encoded = sonvale::ipc::encode(*decoded);
    if (!encoded || encoded->size() != size || std::memcmp(encoded->data(), data, size) != 0)
        std::abort();
    return 0;
}

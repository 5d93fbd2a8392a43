// Untrusted bytes as a project's state, handed to the plug-in's
// IComponent::setState as a host opening a project does: through the
// factory, the framework's VST3 wrapper (its private-data trailer included)
// and the processor's setStateInformation; then saved again with getState.
// The plug-in's code is linked in, compiled with the sanitizers; a crash, a
// read out of bounds, an allocation over -malloc_limit_mb or a call that
// outlasts -timeout (1 s: the framework's XML parser once took minutes over
// megabytes of character references) fails the run. An input starting
// "AMP!" stands for an XML text of up to 512 KiB (tests/fuzz/Amplify.h),
// handed over in the framework's container as a host hands a project's state.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>

#include "tests/fuzz/Amplify.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory();
extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using namespace Steinberg;

// The audio module class: AB CD EF 01, 91 82 FA EB, "QmRk", "SvNd".
const TUID kComponentClass = INLINE_UID(0xABCDEF01, 0x9182FAEB, 0x516D526B, 0x53764E64);

Vst::IComponent* component = nullptr;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One instance for the whole run, as a host reuses one for preset after preset.
    IPluginFactory* factory = GetPluginFactory();
    check(factory != nullptr);
    void* object = nullptr;
    check(factory->createInstance(kComponentClass, Vst::IComponent::iid, &object) == kResultOk && object != nullptr);
    component = static_cast<Vst::IComponent*>(object);
    check(component->initialize(nullptr) == kResultOk);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> state;
    if (const auto xml = amplified(data, size, 512u << 10)) {
        // "VC2!", the length, the text, a zero byte: the plug-in's own container.
        const auto length = static_cast<std::uint32_t>(xml->size() + 1);
        state = { 'V', 'C', '2', '!' };
        for (int i = 0; i < 4; ++i)
            state.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        state.insert(state.end(), xml->begin(), xml->end());
        state.push_back(0);
        data = state.data();
        size = state.size();
    }
    // A stream over the input itself (not a copy), so a read past its end is one ASan sees.
    MemoryStream in(const_cast<std::uint8_t*>(data), static_cast<TSize>(size));
    component->setState(&in);
    MemoryStream out;
    check(component->getState(&out) == kResultOk);
    return 0;
}

/*
 * Loads a VST3 module by hand and turns what its class factory reports into a JSON-ready
 * juce::var. readFactory resolves the three entry points, starts the module, queries the factory
 * through successively newer interfaces, then undoes it all in reverse: interfaces released,
 * module exit called, library closed. The helpers above it format class ids, convert UTF-16 text
 * and build the error object that the early returns hand back.
 */
#include "FactoryReport.h"

#include <dlfcn.h>
#include <pluginterfaces/base/ipluginbase.h>

namespace sonvale::vst3host {
namespace {

using namespace Steinberg;

// Two digits per byte in memory order with no separators (group size 0), so the 16 bytes give 32
// characters; bytes 0A FF at the start read "0AFF".
juce::String hex(const TUID id)
{
    return juce::String::toHexString(reinterpret_cast<const unsigned char*>(id), 16, 0).toUpperCase();
}

juce::String utf16(const char16* text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

juce::var fail(const juce::String& text)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("error", text);
    return juce::var(o);
}

} // namespace

juce::var readFactory(const juce::File& bundle)
{
    // The binary is named after the bundle: Foo.vst3 holds Contents/x86_64-linux/Foo.so.
    const auto so = bundle.getChildFile("Contents/x86_64-linux").getChildFile(bundle.getFileNameWithoutExtension() + ".so");
    if (!so.existsAsFile())
        return fail("no module at " + so.getFullPathName());

    // RTLD_NOW makes unresolved functions fail here, with a dlerror text, rather than at their
    // first call; RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded
    // later.
    void* handle = dlopen(so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return fail("dlopen failed: " + juce::String(dlerror()));

    using EntryFn = bool (*)(void*);
    using ExitFn = bool (*)();
    using FactoryFn = IPluginFactory* (*)();
    auto entry = reinterpret_cast<EntryFn>(dlsym(handle, "ModuleEntry"));
    auto exit = reinterpret_cast<ExitFn>(dlsym(handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFn>(dlsym(handle, "GetPluginFactory"));
    // All three are checked before any is called, so a module that gets started is known to have
    // an exit function too.
    if (entry == nullptr || exit == nullptr || getFactory == nullptr) {
        dlclose(handle);
        return fail("module lacks ModuleEntry, ModuleExit or GetPluginFactory");
    }
    if (!entry(handle)) {
        dlclose(handle);
        return fail("ModuleEntry returned false");
    }

    auto* result = new juce::DynamicObject();
    // The var holds the reference that keeps the object alive; properties set through the raw
    // pointer below show up in what is returned.
    juce::var resultVar(result);
    if (IPluginFactory* factory = getFactory()) {
        PFactoryInfo info {};
        factory->getFactoryInfo(&info);
        auto* fi = new juce::DynamicObject();
        fi->setProperty("vendor", juce::String(info.vendor));
        fi->setProperty("url", juce::String(info.url));
        fi->setProperty("email", juce::String(info.email));
        fi->setProperty("flags", static_cast<int>(info.flags));
        result->setProperty("factory", juce::var(fi));

        IPluginFactory2* f2 = nullptr;
        IPluginFactory3* f3 = nullptr;
        // The return codes are not looked at: a null pointer marks an interface as absent, and a
        // non-null one carries a reference to release below.
        factory->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&f2));
        factory->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&f3));

        const int count = factory->countClasses();
        result->setProperty("count", count);
        juce::Array<juce::var> classes;
        for (int i = 0; i < count; ++i) {
            // An entry is added even when every query for it fails, so position i in "classes"
            // stays the factory's index i.
            auto* c = new juce::DynamicObject();
            PClassInfo basic {};
            if (factory->getClassInfo(i, &basic) == kResultOk) {
                c->setProperty("cid", hex(basic.cid));
                c->setProperty("cardinality", static_cast<juce::int64>(basic.cardinality));
                c->setProperty("category", juce::String(basic.category));
                c->setProperty("name", juce::String(basic.name));
            }
            if (f2 != nullptr) {
                PClassInfo2 i2 {};
                if (f2->getClassInfo2(i, &i2) == kResultOk) {
                    c->setProperty("classFlags", static_cast<int>(i2.classFlags));
                    c->setProperty("subCategories", juce::String(i2.subCategories));
                    c->setProperty("vendor", juce::String(i2.vendor));
                    c->setProperty("version", juce::String(i2.version));
                    c->setProperty("sdkVersion", juce::String(i2.sdkVersion));
                }
            }
            if (f3 != nullptr) {
                PClassInfoW iw {};
                if (f3->getClassInfoUnicode(i, &iw) == kResultOk) {
                    // A nested object, because its keys repeat those of the 8-bit fields and would
                    // overwrite them.
                    auto* u = new juce::DynamicObject();
                    u->setProperty("cid", hex(iw.cid));
                    u->setProperty("name", utf16(iw.name));
                    u->setProperty("vendor", utf16(iw.vendor));
                    u->setProperty("version", utf16(iw.version));
                    u->setProperty("sdkVersion", utf16(iw.sdkVersion));
                    // This field is 8-bit even in the Unicode struct, hence no utf16().
                    u->setProperty("subCategories", juce::String(iw.subCategories));
                    c->setProperty("unicode", juce::var(u));
                }
            }
            classes.add(juce::var(c));
        }
        result->setProperty("classes", classes);
        if (f3 != nullptr)
            f3->release();
        if (f2 != nullptr)
            f2->release();
        factory->release();
    } else {
        // A null factory still falls through to the module exit and dlclose below.
        result->setProperty("error", "GetPluginFactory returned null");
    }

    // This is the local ModuleExit pointer, not the C library's exit(). It must follow the
    // releases, which run code inside the module.
    exit();
    dlclose(handle);
    return resultVar;
}

} // namespace sonvale::vst3host

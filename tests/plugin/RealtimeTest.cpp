// processBlock runs on the host's audio thread: it must not allocate and
// must not take a lock. This program counts, per thread, every malloc-family
// call and every pthread mutex lock made while a flag is set, and checks
// that the counters see them at all before trusting a zero.
#include "tests/plugin/TempHome.h"
#include "plugin/PluginProcessor.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
thread_local bool tCounting = false;
thread_local int tAllocations = 0;
thread_local int tLocks = 0;

using LockFn = int (*)(pthread_mutex_t*);
LockFn realLock = nullptr;
LockFn realTryLock = nullptr;

struct Counting {
    Counting() { tAllocations = tLocks = 0, tCounting = true; }
    ~Counting() { tCounting = false; }
};
} // namespace

extern "C" {
void* malloc(size_t n)
{
    if (tCounting)
        ++tAllocations;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s)
{
    if (tCounting)
        ++tAllocations;
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n)
{
    if (tCounting)
        ++tAllocations;
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n)
{
    if (tCounting)
        ++tAllocations;
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n)
{
    if (tCounting)
        ++tAllocations;
    *out = __libc_memalign(a, n);
    return *out == nullptr ? 12 : 0;
}
int pthread_mutex_lock(pthread_mutex_t* m)
{
    if (tCounting)
        ++tLocks;
    if (realLock == nullptr)
        realLock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return realLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    if (tCounting)
        ++tLocks;
    if (realTryLock == nullptr)
        realTryLock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    return realTryLock(m);
}
}

namespace {

class RealtimeSafety : public ::testing::Test {
protected:
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_F(RealtimeSafety, CountersSeeAllocationsAndLocks)
{
    std::mutex m;
    int allocations = 0, locks = 0;
    {
        Counting c;
        auto* v = new std::vector<float>(64);
        delete v;
        juce::HeapBlock<float> block(128);
        { std::lock_guard lock(m); }
        juce::CriticalSection cs;
        { const juce::ScopedLock lock(cs); }
        allocations = tAllocations;
        locks = tLocks;
    }
    EXPECT_GE(allocations, 3);
    EXPECT_GE(locks, 2);
}

void fillTone(juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample(c, i, 0.5f * std::sin(0.05f * static_cast<float>(i + c)));
}

// A host's transport, playing (or recording) at the block's position.
class PlayingHead : public juce::AudioPlayHead {
public:
    explicit PlayingHead(bool recordingTake) : recording(recordingTake) {}
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setIsRecording(recording);
        info.setTimeInSamples(4800);
        info.setBpm(120.0);
        return info;
    }

private:
    bool recording;
};

TEST_F(RealtimeSafety, ProcessBlockNeitherAllocatesNorLocks)
{
    enum Head { noHead, playing, recording };
    struct Row {
        const char* what;
        bool talkback; // the talkback bus is enabled
        int blockSize;
        bool talking;  // a listener's talkback is playing
        bool streaming = false; // blocks go into the stream's host ring
        Head head = noHead;
        bool offlineBounce = false; // a bounce with its preview streamed
    };
    const Row rows[] = { { "stereo", false, 512, false }, { "stereo with talkback bus", true, 512, false },
        { "large block", true, 8192, false }, { "one sample", false, 1, false },
        { "talkback mixed into both buses", true, 512, true }, { "talkback into the main output", false, 512, true },
        { "talkback in a large block", true, 8192, true },
        { "streaming while the host plays", false, 512, false, true, playing },
        { "streaming a large block", true, 8192, false, true, playing },
        { "streaming with talkback while recording", true, 512, true, true, recording },
        { "streaming an offline bounce's preview", false, 512, false, true, playing, true } };
    for (const auto& r : rows) {
        SonvaleProcessor p;
        PlayingHead head(r.head == recording);
        if (r.head != noHead)
            p.setPlayHead(&head);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(juce::AudioChannelSet::stereo());
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        layout.outputBuses.add(r.talkback ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::disabled());
        ASSERT_TRUE(p.setBusesLayout(layout)) << r.what;
        p.prepareToPlay(48000, r.blockSize);
        juce::AudioBuffer<float> buffer(r.talkback ? 3 : 2, r.blockSize);
        juce::MidiBuffer midi;
        fillTone(buffer);
        if (r.talking) {
            // A full ring of talkback: the pulls below mix, fade and level it.
            p.mirrorTalkbackAllowed(true);
            ASSERT_TRUE(p.handleTalkbackRequest("lan-listener"));
            std::vector<float> pcm(1000, 0.2f);
            std::vector<std::uint8_t> frame(22 + pcm.size() * 4);
            const std::uint8_t header[22] = { 1, 0x80, 0, 1, 0, 32, 0, 0, 0xBB, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F,
                0xA0 };
            std::memcpy(frame.data(), header, sizeof header);
            std::memcpy(frame.data() + 22, pcm.data(), pcm.size() * 4);
            for (int i = 0; i < 48; ++i)
                p.pushUpstreamFrame("lan-listener", frame.data(), frame.size());
            ASSERT_EQ(p.talkbackReceiver->queuedSamples(), 48000u) << r.what;
        }
        if (r.streaming)
            p.mirrorConnectionState(SonvaleProcessor::streaming);
        if (r.offlineBounce) {
            p.setBouncePreview(true);
            p.setNonRealtime(true);
        }
        p.processBlock(buffer, midi);

        int allocations = 0, locks = 0;
        {
            Counting c;
            for (int i = 0; i < 50; ++i) {
                p.processBlock(buffer, midi);
                p.processBlockBypassed(buffer, midi);
            }
            allocations = tAllocations;
            locks = tLocks;
        }
        EXPECT_EQ(allocations, 0) << r.what;
        EXPECT_EQ(locks, 0) << r.what;
        if (r.talking) {
            EXPECT_LT(p.talkbackReceiver->queuedSamples(), 48000u - 512u) << r.what << ": the blocks did pull talkback";
        }
        // The probe saw the host-ring write: the blocks are there to read.
        std::vector<float> drained(static_cast<std::size_t>(2 * 48000));
        int channels = 0;
        const int frames = p.readFromRingBuffer(drained.data(), 48000, 2, channels);
        if (r.streaming)
            EXPECT_GT(frames, 0) << r.what << ": the blocks went into the host ring";
        else
            EXPECT_EQ(frames, 0) << r.what;
        p.setPlayHead(nullptr);
    }
}

} // namespace

/*
 * Carries one listener's voice from network frames to the audio callback. A request claims the
 * slot; pushed frames are then validated, decoded into a shared buffer, resampled and written to
 * the ring, and pullSamples levels and fades what it reads from there. The two sides meet in
 * atomics: the producer advances writeCount, the audio thread advances readCount, and resets or
 * rate changes reach the audio thread as flags it picks up at its next pull. Ending a talk sets
 * the fade target to zero and leaves the queued samples to fade out.
 */
#include "plugin/talkback/TalkbackReceiver.h"

#include "core/media/AudioFrame.h"
#include "core/media/FrameValidation.h"
#include "helper/LineLimit.h"
#include "platform/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

using sonvale::FrameCheck;
using sonvale::FrameHeader;
using sonvale::WireByteOrder;
using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

// These totals are shared by the receivers of a process and also drive logThis, so one receiver's
// first dropped frame need not be the one that is logged.
std::atomic<std::uint64_t> gFramesReceived{0};
std::atomic<std::uint64_t> gDroppedInactive{0};
std::atomic<std::uint64_t> gZeroDecodes{0};

constexpr std::uint8_t kCodecPcm = 0;
constexpr std::uint8_t kCodecOpus = 1;
constexpr std::uint32_t kPcmMinPayloadBytes = 4;
// 16387 / 4 is 4096 whole samples, exactly kDecodeBufferSamples. One byte more would make 4097 and
// overrun decodeBuffer, so change both together.
constexpr std::uint32_t kPcmMaxPayloadBytes = 16387;

// Lines that peers' frames cause, one bucket per kind.
enum PeerLine : std::size_t { droppedInactive, malformedFrame, receivedFrame, zeroDecode, kPeerLines };
static_assert(kPeerLines == 4, "TalkbackReceiver::peerLines has one bucket per kind");

// Rate-limited lines: the 1st, 51st, 101st ... occurrence, and of those no
// more than the kind's bucket lets through (a flood of frames must not grow
// the log without bound).
bool logThis(sonvale::helper::LineLimit& limit, std::uint64_t count, PeerLine kind)
{
    // Occurrences skipped here never reach the bucket, so they are not part of the suppressed
    // count logged below.
    if (count % 50 != 1)
        return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto verdict =
        limit.allow(kind, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    if (verdict.write && verdict.suppressedBefore > 0)
        sonvale::log::writef(Level::info, Dest::systemLog, "[Sonvale talkback] %llu lines suppressed",
                             static_cast<unsigned long long>(verdict.suppressedBefore));
    return verdict.write;
}

const char* reasonName(FrameCheck check)
{
    // There is no default case, so a compiler can warn when a new FrameCheck value has no word
    // here.
    switch (check) {
    case FrameCheck::valid:
        return "valid";
    case FrameCheck::tooShort:
        return "too_short";
    case FrameCheck::badVersion:
        return "bad_version";
    case FrameCheck::badCodec:
        return "bad_codec";
    case FrameCheck::badChannels:
        return "bad_channels";
    case FrameCheck::badSampleRate:
        return "bad_sample_rate";
    case FrameCheck::payloadTooLong:
        return "payload_too_large";
    case FrameCheck::lengthMismatch:
        return "payload_size_mismatch";
    }
    return "unknown";
}

std::int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 1 - e^(-1 / (seconds × rate)), the exponent in single precision.
float smoothing(double seconds, double rateHz)
{
    // After that many samples about 63% of a step is covered. At 48000 Hz, 0.005 s is 240 samples
    // and gives about 0.0042; 0.3 s is 14400 samples and gives about 0.00007.
    return 1.0f - std::exp(-1.0f / static_cast<float>(seconds * rateHz));
}

} // namespace

// ---- leveller ----

void TalkbackReceiver::Leveler::prepare(double rateHz)
{
    if (rateHz <= 0)
        return;
    const float attack = smoothing(0.005, rateHz);
    const float release = smoothing(0.3, rateHz);
    envelopeCoef = {attack, release};
    gainCoef = {attack, release};
    reset();
}

void TalkbackReceiver::Leveler::reset()
{
    envelope = 0.0f;
    gain = 1.0f;
}

float TalkbackReceiver::Leveler::process(float w)
{
    const float magnitude = std::fabs(w);
    // Moves a fraction of the gap per sample, fast when the level rises and slowly when it falls.
    // With coefficients still zero nothing moves and samples pass at gain 1.
    envelope += (magnitude - envelope) * (magnitude > envelope ? envelopeCoef[0] : envelopeCoef[1]);
    // An envelope of 0.6 asks for gain 0.5, 0.1 for 3, and 0.01 for 30, which is capped at 16. The
    // floor keeps near-silence from being boosted and avoids a division by zero.
    const float target = envelope < 0.005f ? 1.0f : std::min(16.0f, 0.3f / envelope);
    // Index 0, the fast coefficient, applies when the gain falls, so sudden loudness is turned
    // down quickly and quiet speech is raised gradually.
    gain += (target - gain) * (gain > target ? gainCoef[0] : gainCoef[1]);
    return gain * w;
}

// ---- receiver ----

TalkbackReceiver::TalkbackReceiver(Clock c) : clock(std::move(c)), ring(kRingCapacity, 0.0f)
{
    leveler.prepare(pluginRate.load());
}

TalkbackReceiver::~TalkbackReceiver() = default;

std::int64_t TalkbackReceiver::now() const
{
    return clock ? clock() : steadyNowMs();
}

std::uint64_t TalkbackReceiver::framesReceivedTotal() { return gFramesReceived.load(); }
std::uint64_t TalkbackReceiver::framesDroppedInactiveTotal() { return gDroppedInactive.load(); }
std::uint64_t TalkbackReceiver::zeroDecodesTotal() { return gZeroDecodes.load(); }

std::string TalkbackReceiver::activeClient() const
{
    // The copy is made under the lock because another thread may be changing the string.
    std::lock_guard lock(slotLock);
    return activeClientId;
}

bool TalkbackReceiver::handleTalkbackRequest(const std::string& clientId)
{
    if (!talkbackAllowed.load())
        return false;
    {
        std::lock_guard lock(slotLock);
        // A leftover id does not block a claim; the slot counts as taken only while slotActive is
        // set.
        if (slotActive.load() && activeClientId != clientId)
            return false;
        activeClientId = clientId;
    }
    slotActive.store(true);
    fadeTarget.store(1.0f);
    {
        // slotLock has been released by now, which keeps the rule that the two locks are never
        // held together.
        std::lock_guard lock(resamplerLock);
        restartRingLocked();
    }
    // Gives the new holder a full timeout to send a first frame. With an old time left here, the
    // next watchdog tick could free the slot at once.
    lastFrameMs.store(now());
    return true;
}

void TalkbackReceiver::restartRingLocked()
{
    // readCount belongs to the audio thread, so the skip is only requested. The target must be
    // stored before the flag: the release store makes it visible to the pull that sees the flag.
    resetTarget.store(writeCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
    resetRequested.store(true, std::memory_order_release);
    // Without this the first new sample would be interpolated from the last one of the earlier
    // audio.
    phase = 0;
    lastSample = 0;
}

void TalkbackReceiver::handleTalkbackEnded(const std::string& clientId)
{
    if (!slotActive.load())
        return;
    {
        std::lock_guard lock(slotLock);
        // A late end from a listener who no longer holds the slot must not cut off the current
        // one.
        if (!clientId.empty() && clientId != activeClientId)
            return;
        activeClientId.clear();
    }
    // Only the target changes; pullSamples ramps the gain down over the samples still queued.
    fadeTarget.store(0.0f);
    slotActive.store(false);
}

void TalkbackReceiver::freeSlot()
{
    {
        std::lock_guard lock(slotLock);
        activeClientId.clear();
    }
    slotActive.store(false);
    fadeTarget.store(0.0f);
}

void TalkbackReceiver::tickWatchdog(std::int64_t timeoutMs)
{
    if (!slotActive.load())
        return;
    const std::int64_t last = lastFrameMs.load();
    // Zero means no time has been recorded yet. With a timeout of 5000 and a last frame at 10000,
    // the slot survives at 15000 and is freed at 15001.
    if (last == 0 || now() - last <= timeoutMs)
        return;
    sonvale::log::writef(Level::notice, Dest::systemLog,
                         "[Sonvale talkback] watchdog cleared slot - no frames for >%.0f ms",
                         static_cast<double>(timeoutMs));
    freeSlot();
}

void TalkbackReceiver::clearActiveSlot()
{
    freeSlot();
}

void TalkbackReceiver::requestRingReset()
{
    std::lock_guard lock(resamplerLock);
    restartRingLocked();
}

void TalkbackReceiver::setPluginSampleRate(double rateHz)
{
    if (rateHz <= 0)
        return;
    pluginRate.store(rateHz);
    {
        std::lock_guard lock(resamplerLock);
        // The fractional position was reached with the old step, so interpolation starts over.
        phase = 0;
        lastSample = 0;
    }
    // The leveller belongs to the audio thread, so it is flagged rather than touched here. The
    // release store also publishes the rate stored above.
    levelerPrepareRequested.store(true, std::memory_order_release);
}

void TalkbackReceiver::dropInactive()
{
    // fetch_add returns the previous total; adding one gives this frame its own number even when
    // several receivers count at once.
    const auto count = gDroppedInactive.fetch_add(1) + 1;
    if (logThis(peerLines, count, droppedInactive))
        sonvale::log::writef(Level::info, Dest::systemLog, "[Sonvale talkback] dropped frame (inactive slot) #%llu",
                             static_cast<unsigned long long>(count));
}

void TalkbackReceiver::pushUpstreamFrameFrom(const std::string& holderId, const std::uint8_t* data,
                                             std::size_t length)
{
    bool holds = false;
    {
        // The lock covers just the comparison. pushUpstreamFrame checks slotActive again, so a
        // slot freed in between still drops the frame.
        std::lock_guard lock(slotLock);
        holds = slotActive.load() && activeClientId == holderId;
    }
    if (!holds) {
        dropInactive();
        return;
    }
    pushUpstreamFrame(data, length);
}

void TalkbackReceiver::pushUpstreamFrame(const std::uint8_t* data, std::size_t n)
{
    // Held through decoding and resampling, since decoder, decodeBuffer, resampler state and ring
    // writes are shared by the pushing threads.
    std::lock_guard lock(resamplerLock);
    // Tested before validation, so a frame sent to a free slot counts as inactive and not as
    // malformed.
    if (!slotActive.load()) {
        dropInactive();
        return;
    }
    if (data == nullptr)
        return;

    FrameHeader header;
    WireByteOrder order = WireByteOrder::bigEndian;
    const FrameCheck check = sonvale::validateTalkbackFrame(data, n, header, order);
    if (check != FrameCheck::valid) {
        const auto count = malformedFrames.fetch_add(1) + 1;
        if (logThis(peerLines, count, malformedFrame))
            sonvale::log::writef(Level::info, Dest::systemLog,
                                 "[Sonvale talkback] dropped malformed frame (%s) #%llu len=%zu", reasonName(check),
                                 static_cast<unsigned long long>(count), n);
        return;
    }

    // Any valid frame keeps the slot alive, even one that is not played below, such as stereo;
    // malformed frames do not.
    lastFrameMs.store(now());
    const auto received = gFramesReceived.fetch_add(1) + 1;
    if (logThis(peerLines, received, receivedFrame))
        sonvale::log::writef(Level::info, Dest::systemLog, "[Sonvale talkback] received frame #%llu len=%zu order=%s",
                             static_cast<unsigned long long>(received), n,
                             order == WireByteOrder::littleEndian ? "le" : "be");

    // Only mono talkback frames play; the rest of the header is not used.
    if ((header.flags & sonvale::kFlagTalkback) == 0 || header.channels != 1)
        return;
    const std::uint8_t* payload = data + sonvale::kFrameHeaderBytes;
    if (header.codec == kCodecOpus) {
        if (sonvale::isOpusSampleRate(header.sampleRate))
            decodeOpus(payload, header.payloadLength, header.sampleRate);
    } else if (header.codec == kCodecPcm) {
        if (header.payloadLength < kPcmMinPayloadBytes || header.payloadLength > kPcmMaxPayloadBytes)
            return;
        // Native byte order, as the phone wrote it; whole 4-byte groups only.
        const int count = static_cast<int>(header.payloadLength / 4);
        // Copied rather than cast: the payload starts after a 22-byte header, so it may not be
        // aligned for float. One to three trailing bytes are left out.
        std::memcpy(decodeBuffer.data(), payload, static_cast<std::size_t>(count) * 4);
        // A NaN or infinity would stick in the leveller and reach the host.
        for (int i = 0; i < count; ++i)
            if (!std::isfinite(decodeBuffer[static_cast<std::size_t>(i)]))
                decodeBuffer[static_cast<std::size_t>(i)] = 0.0f;
        resampleAndPush(decodeBuffer.data(), count, header.sampleRate);
    }
    // AAC talkback is not played.
}

void TalkbackReceiver::decodeOpus(const std::uint8_t* payload, std::uint32_t payloadLength, int rateHz)
{
    // Exceptions end here, so a bad packet costs one frame and does not unwind into the network
    // caller.
    try {
        // An Opus decoder carries state from packet to packet, so it is kept until the rate
        // changes.
        if (decoder == nullptr || decoderRate != rateHz) {
            // Cleared first so that, if creation throws, the null pointer makes the next frame try
            // again whatever decoderRate says.
            decoder.reset();
            // The last argument is 60 ms of samples: 2880 at 48000 Hz, which fits decodeBuffer.
            decoder = sonvale::makeOpusDecoder(rateHz, 1, rateHz * 60 / 1000);
            decoderRate = rateHz;
        }
        const int frames = decoder->decode(payload, payloadLength, decodeBuffer.data(), kDecodeBufferSamples, 1);
        if (frames == 0) {
            const auto count = gZeroDecodes.fetch_add(1) + 1;
            if (logThis(peerLines, count, zeroDecode))
                sonvale::log::writef(Level::info, Dest::systemLog,
                                     "[Sonvale talkback] opus decode -> 0 samples #%llu (payload=%u)",
                                     static_cast<unsigned long long>(count), payloadLength);
            return;
        }
        resampleAndPush(decodeBuffer.data(), frames, rateHz);
    } catch (const std::exception& e) {
        sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale talkback] opus decode exception: %s", e.what());
    } catch (...) {
        sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale talkback] opus decode unknown exception");
    }
}

void TalkbackReceiver::resampleAndPush(const float* samples, int count, double inputRate)
{
    if (count <= 0)
        return;
    if (std::fabs(inputRate - lastInputRate) > 1.0) {
        lastInputRate = inputRate;
        phase = 0;
        lastSample = 0;
    }
    // Never overwrite what the audio thread has not read: beyond the limit
    // the newest samples are dropped.
    std::uint64_t w = writeCount.load(std::memory_order_relaxed);
    // The acquire pairs with the release store at the end of pullSamples: slots below this limit
    // have been read and may be overwritten.
    const std::uint64_t limit = readCount.load(std::memory_order_acquire) + kRingCapacity;
    // Input samples per output sample: 24000 Hz into 48000 Hz gives 0.5, so each input yields two
    // outputs.
    const double step = inputRate / pluginRate.load();

    if (std::fabs(step - 1.0) < 0.000001) {
        for (int i = 0; i < count && w < limit; ++i, ++w)
            ring[w % kRingCapacity] = samples[i];
    } else {
        for (int i = 0; i < count; ++i) {
            const float x = samples[i];
            // phase is the position between lastSample and x. With step 0.5, phase 0, lastSample 0
            // and x 1 this writes 0 and 0.5, so the output trails the input by one sample.
            while (phase < 1.0) {
                if (w < limit) {
                    ring[w % kRingCapacity] = lastSample + static_cast<float>(phase) * (x - lastSample);
                    ++w;
                }
                // Advances even when the ring is full, so dropped samples still take up their time
                // and the loop ends.
                phase += step;
            }
            // Carries the remainder into the next input. With step 2 the phase goes 0, 2, then 1
            // here, so the next input writes nothing and every second one is used.
            phase -= 1.0;
            lastSample = x;
        }
    }
    // Published last, so the audio thread cannot see a count that covers samples not yet written.
    writeCount.store(w, std::memory_order_release);
}

int TalkbackReceiver::pullSamples(float* out, int count) noexcept
{
    if (out == nullptr || count <= 0)
        return 0;
    float a = fadeGain.load(std::memory_order_relaxed);
    const float t = fadeTarget.load(std::memory_order_relaxed);
    // Fully faded out: the ring is not read, and pending reset and prepare requests wait for the
    // next audible pull.
    if (a == 0.0f && t == 0.0f) {
        std::fill(out, out + count, 0.0f);
        return 0;
    }

    if (levelerPrepareRequested.exchange(false, std::memory_order_acquire))
        leveler.prepare(pluginRate.load(std::memory_order_relaxed));

    std::uint64_t r = readCount.load(std::memory_order_relaxed);
    if (resetRequested.exchange(false, std::memory_order_acquire)) {
        // A new talker must not start with the gain reached for the previous one.
        leveler.reset();
        const std::uint64_t target = resetTarget.load(std::memory_order_relaxed);
        // Moves forward only; a target the reader has already passed would replay old samples.
        if (target > r)
            r = target;
    }
    // r never exceeds writeCount, so this unsigned difference cannot wrap.
    const std::uint64_t available = writeCount.load(std::memory_order_acquire) - r;
    const int m = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), available));

    constexpr float kStep = 1.0f / static_cast<float>(kFadeSamples);
    for (int i = 0; i < count; ++i) {
        // One step is 1/480, so a full fade takes 480 samples, 10 ms at 48000 Hz. min and max land
        // exactly on the target, which the comparison with zero at the top relies on.
        if (t > a)
            a = std::min(a + kStep, t);
        else if (t < a)
            a = std::max(a - kStep, t);
        // The leveller runs on real samples only, so a gap in the ring leaves its envelope and
        // gain unchanged, while the fade keeps moving.
        if (i < m)
            out[i] = leveler.process(ring[(r + static_cast<std::uint64_t>(i)) % kRingCapacity]) * a;
        else
            out[i] = 0.0f;
    }
    fadeGain.store(a, std::memory_order_relaxed);
    // Stored after the loop because it hands the slots back to the producer, which may overwrite
    // them at once.
    readCount.store(r + static_cast<std::uint64_t>(m), std::memory_order_release);
    return m;
}

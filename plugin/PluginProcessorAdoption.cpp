#include "plugin/PluginProcessor.h"

#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"

// Instance ids and the hand-over of a running stream engine between a closing
// and a re-created instance. The claim runs on the message thread; a call
// from another thread posts itself there, carrying the lifeline rather than
// trusting the processor to still exist when it runs.

juce::String SonvaleProcessor::getInstanceId() const
{
    std::lock_guard lock(stateLock);
    return instanceId;
}

void SonvaleProcessor::setInstanceId(const juce::String& id)
{
    auto& registry = SessionRegistry::instance();
    juce::String old;
    {
        std::lock_guard lock(stateLock);
        old = instanceId;
        instanceId = id;
    }
    registry.unregisterLive(old.toStdString(), this);
    registry.registerLive(id.toStdString(), this);
}

void SonvaleProcessor::takeInstanceId(const juce::String& id)
{
    setInstanceId(id);
}

SonvaleProcessor::SavedIdentity SonvaleProcessor::savedIdentity() const
{
    std::lock_guard lock(stateLock);
    const bool live = controller != nullptr && (controller->isRunning() || controller->isStarting());
    SavedIdentity saved { instanceId, live || resumeRequested.load() };
    // A host may save (or keep an undo snapshot) straight after loading,
    // before the claim has run: the project keeps the stream it names. A
    // load without an id keeps the processor's own, as its claim does.
    if (loaded.pending) {
        if (loaded.id.isNotEmpty())
            saved.id = loaded.id;
        saved.wasStreaming = saved.wasStreaming || loaded.wasStreaming;
    }
    return saved;
}

void SonvaleProcessor::settleLoaded(std::uint64_t serial)
{
    std::lock_guard lock(stateLock);
    if (loaded.serial == serial)
        loaded.pending = false;
}

void SonvaleProcessor::claimInstanceId(const juce::String& id, bool resumeWanted)
{
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(stateLock);
        serial = ++loaded.serial;
        // The same id changes nothing and resumes nothing: saves write the
        // processor's own state at once.
        loaded = { id, resumeWanted, id != instanceId, serial };
        // A resume an earlier load asked for and that has not started: this
        // load decides again, unless it keeps the id and wants one too.
        if (resumeLoad != 0 && (loaded.pending || !resumeWanted)) {
            resumeRequested.store(false);
            resumeLoad = 0;
        }
        if (!loaded.pending)
            return;
    }

    if (!juce::MessageManager::existsAndIsCurrentThread()) {
        auto life = lifeline;
        life->pendingClaims.fetch_add(1);
        const bool posted = juce::MessageManager::callAsync([life, id, resumeWanted, serial] {
            std::lock_guard lock(life->mutex);
            // A later load replaced this one: its own claim decides.
            if (life->alive.load() && life->processor->isLatestLoad(serial)) {
                life->processor->claimOnMessageThread(id, resumeWanted, serial);
                life->processor->settleLoaded(serial);
            }
            life->pendingClaims.fetch_sub(1);
        });
        if (posted)
            return;
        life->pendingClaims.fetch_sub(1);
        // No message loop to post to: nothing else can race us, claim here.
    }
    std::lock_guard life(lifeline->mutex);
    if (lifeline->alive.load() && isLatestLoad(serial))
        claimOnMessageThread(id, resumeWanted, serial);
    settleLoaded(serial);
}

bool SonvaleProcessor::isLatestLoad(std::uint64_t serial) const
{
    std::lock_guard lock(stateLock);
    return loaded.serial == serial;
}

void SonvaleProcessor::resumeForLoad(std::uint64_t serial)
{
    {
        std::lock_guard lock(stateLock);
        // Checked with the mark, so a load that comes meanwhile clears it.
        if (loaded.serial != serial)
            return;
        resumeLoad = serial;
        resumeRequested.store(true);
    }
    serviceDeferredResume();
}

void SonvaleProcessor::claimOnMessageThread(const juce::String& id, bool resumeWanted, std::uint64_t serial)
{
    if (id == getInstanceId())
        return;
    auto& registry = SessionRegistry::instance();
    const auto key = id.toStdString();

    // A stream of our own is already on its way: only the id may change.
    if (controller->isRunning() || controller->isStarting()) {
        if (id.isNotEmpty() && !registry.isLiveElsewhere(key, this))
            takeInstanceId(id);
        return;
    }
    if (id.isEmpty()) {
        if (resumeWanted)
            resumeForLoad(serial);
        return;
    }
    if (auto parked = registry.take(key)) {
        takeInstanceId(id);
        adoptController(parked);
        return; // whatever was not adopted goes with `parked`
    }
    if (registry.isLiveElsewhere(key, this)) {
        // The instance that holds the id is still closing: take its engine
        // when it parks. Our own id stays until then.
        auto life = lifeline;
        registry.waitFor(key, this, [life](SessionRegistry::Controller& incoming) {
            std::lock_guard lock(life->mutex);
            if (life->alive.load())
                life->processor->adoptController(incoming);
        });
        return;
    }
    takeInstanceId(id);
    if (resumeWanted)
        resumeForLoad(serial);
}

void SonvaleProcessor::adoptController(std::unique_ptr<StreamController>& incoming)
{
    std::lock_guard life(lifeline->mutex);
    if (incoming == nullptr || !lifeline->alive.load())
        return;
    if (controller != nullptr && (controller->isRunning() || controller->isStarting()))
        return; // our own stream wins; the caller ends the incoming one

    std::unique_ptr<StreamController> old;
    {
        std::lock_guard lock(stateLock);
        old = std::move(controller);
        controller = std::move(incoming);
    }
    if (old != nullptr)
        old->detachHost();
    controller->attachHost(this);
    old.reset();
}

void SonvaleProcessor::requestResume()
{
    resumeRequested.store(true);
    serviceDeferredResume();
}

void SonvaleProcessor::serviceDeferredResume()
{
    std::lock_guard life(lifeline->mutex);
    if (!lifeline->alive.load() || !prepared.load() || lifeline->pendingClaims.load() > 0
        || !resumeRequested.exchange(false))
        return;
    if (controller == nullptr || controller->isRunning() || controller->isStarting())
        return; // a stream is already on its way: the request is dropped

    juce::String name, pin, relay;
    {
        std::lock_guard lock(stateLock);
        resumeLoad = 0;
        name = streamName.trim();
        if (name.isEmpty())
            name = trackName.isNotEmpty() ? trackName : juce::String("Final Mix");
        pin = streamPin;
        relay = relayUrl;
        startedName = name;
    }
    const bool remote = remoteMode.load();
    controller->startAsync(name.toStdString(), pin.toStdString(), remote, remote ? relay.toStdString() : std::string(),
                           nullptr);
}

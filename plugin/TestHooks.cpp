/*
 * Starts a connection check without showing the popup. It collects the session's facts from the
 * controller and the processor, borrowing the popup content's static helpers, and moves them into
 * the headless run.
 */
#include "plugin/TestHooks.h"

#include "plugin/PluginProcessor.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/stream/StreamController.h"
#include "plugin/editor/CheckConnectionPopup.h"

namespace sonvale::testhooks {

void runHeadlessCheck(SonvaleProcessor& processor)
{
    auto* controller = processor.getController();
    // Without a controller there is nothing to describe, so no check starts and nothing is
    // reported.
    if (controller == nullptr)
        return;
    checkconn::gather::HeadlessFacts facts;
    // Either source is enough to count as remote.
    facts.remote = controller->isRemoteSession() || processor.remoteMode.load();
    facts.advertising = CheckConnectionPopupContent::advertisingOf(*controller);
    facts.hint = CheckConnectionPopupContent::serviceHintOf(*controller);
    facts.dawName = NetworkDiagnostics::getDawFriendlyName().toStdString();
    facts.listeners = controller->listenerTotal();
    facts.turnedAway = controller->refusedListeners().total;

    // A reference into facts, so what is filled in below travels with the move at the end.
    auto& in = facts.snapshot;
    in.mode = checkconn::CheckMode::Remote;
    in.state = CheckConnectionPopupContent::checkState(controller->connectionState());
    in.streaming = controller->connectionState() == SonvaleProcessor::streaming;
    // Relies on facts.dawName having been set above.
    in.dawName = facts.dawName;
    in.os = checkconn::currentOs();
    CheckConnectionPopupContent::fillRelayFacts(in, processor, *controller);
    CheckConnectionPopupContent::fillPhoneFacts(in, *controller);

    // The gathering runs on a check thread; the report goes to the log only.
    checkconn::gather::runHeadless(std::move(facts));
}

} // namespace sonvale::testhooks

#pragma once
// Test hooks driven by the SONVALE_TEST_ environment variables.
class SonvaleProcessor;

namespace sonvale::testhooks {

// Runs the connection check without a user interface for this processor on a
// background thread and returns at once. Thread: message.
// The connection check runs from here once it is part of the build; until
// then the call returns without checking anything.
void runHeadlessCheck(SonvaleProcessor& processor);

} // namespace sonvale::testhooks

#pragma once
// Test hooks driven by the SONVALE_TEST_ environment variables.
class SonvaleProcessor;

namespace sonvale::testhooks {

// The headless connection check of SONVALE_TEST_CHECK. Thread: message.
// The plug-in has no connection check, so the call returns at once without
// checking anything.
void runHeadlessCheck(SonvaleProcessor& processor);

} // namespace sonvale::testhooks

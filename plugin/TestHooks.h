#pragma once
// Test hooks driven by the SONVALE_TEST_ environment variables.
class SonvaleProcessor;

namespace sonvale::testhooks {

// The headless connection check of SONVALE_TEST_CHECK. Thread: message.
// Reads the processor and its controller here, then gathers and builds the
// report on a check thread, which logs its status and keeps nothing.
void runHeadlessCheck(SonvaleProcessor& processor);

} // namespace sonvale::testhooks

#pragma once
// What the plug-in does when the process exits, in order, in one place.

// Runs the exit steps. Named as the process's exit sequence at load, and run
// once through it (platform/ExitSequence.h); never called directly.
void sonvaleExitSequence();

#pragma once
// The process's exit sequence: one function, which the plug-in names at load
// (its steps are listed, in order, in plugin/ExitSequence.cpp), run once by
// whichever of its hooks comes first: an exit handler that each part with
// workers of its own arms when it starts them (so it runs before that part's
// static objects are destroyed), or the module's finaliser.
//
// Thread: any.
namespace sonvale::exitsequence {

// Names the sequence; null: none (a program without the plug-in).
void set(void (*sequence)());

// Registers one more exit handler that runs the sequence. Each part calls it
// once, after the static objects its workers use exist.
void armAtExit();

// Runs the sequence unless it ran already.
void run();

} // namespace sonvale::exitsequence

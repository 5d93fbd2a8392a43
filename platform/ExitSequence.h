#pragma once
// The process's exit sequence: one function, which the plug-in names at load
// (its steps are listed, in order, in plugin/ExitSequence.cpp), run once by
// whichever of its hooks comes first: an exit handler that each part with
// workers of its own arms when it starts them (so it runs before that part's
// static objects are destroyed), or the module's finaliser.
//
// Only the process that named the sequence runs it. A child forked from it
// (a host's child whose exec failed, a script host) inherits the hooks but
// not the threads they join, nor the files the parent writes: its exit runs
// none of the steps and says nothing.
//
// Thread: any.
namespace sonvale::exitsequence {

// Names the sequence; null: none (a program without the plug-in).
void set(void (*sequence)());

// Registers one more exit handler that runs the sequence. Each part calls it
// once, after the static objects its workers use exist.
void armAtExit();

// False in a child forked from the process that named the sequence or armed
// its hooks; true there, and before either.
[[nodiscard]] bool inOwnProcess();

// Runs the sequence unless it ran already or this is not its process.
void run();

} // namespace sonvale::exitsequence

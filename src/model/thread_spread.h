// The threads of a fresh team spread over the processors once. A new team's
// threads often start on a few processors of the machine, waiting there for
// the scheduler's next balancing tick (8 ms on the machines measured) in
// every parallel region until it moves them. Each thread is moved onto a
// processor of its own (the t-th it may run on) and given back the processors
// it had, so it then runs where the scheduler likes; a thread bound to one
// processor stays there. Nothing here changes a result.
#pragma once

// Spreads the `threads` threads of a parallel region (call outside one).
// `ranOn`, when given, receives for each thread the processor it ran on
// while moved there (-1 where it could not be moved). Returns the threads
// moved.
int SpreadThreads(int threads, int* ranOn = nullptr);

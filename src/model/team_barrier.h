// The barrier between the phases of a parallel region (a hook loop's
// iterations, a team's refreshes): every thread of the region waits until all
// have arrived, and sees what the others wrote before it.
//
// Waiting threads spin instead of going to sleep: a phase lasts tens of
// microseconds, and waking a sleeping thread costs about as much again on a
// quiet machine and far more in a virtual machine, where an idle virtual
// processor is handed back to the host. A long wait gives the processor away
// now and then. Threads sleep as the OpenMP runtime's barrier has them do when
// OMP_WAIT_POLICY is "passive", when the team has more threads than there are
// processors (a spinning thread would take the processor of one still at
// work), and in nested teams.
#pragma once

enum BarrierWaits { kSpinningWaits = 0, kSleepingWaits = 1 };

void TeamBarrier();

// The barrier that also gathers one thread's largest two values and a flag
// and gives every thread the team's: each maximum as raised in thread order
// from 0 (a NaN never raises it), the flag set when any thread's is. The
// spinning barrier carries them on the lines it passes anyway: each thread's
// on its arrival, the team's on the line that opens the barrier.
struct TeamMaxima {
  double first = 0.0, second = 0.0;
  bool any = false;
};
TeamMaxima TeamBarrierMaxima(double first, double second, bool flag);

// How waiting threads wait from now on (tests); the start value follows
// OMP_WAIT_POLICY. Call outside parallel regions.
void SelectBarrierWaits(int waits);

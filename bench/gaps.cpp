// The pauses a busy thread sees: one thread on each processor reads the clock
// in a loop for a while and notes every pause longer than a threshold (an
// interrupt, the host taking the processor). A team that meets at a barrier
// every few tens of microseconds waits for the thread a pause holds up;
// pauses that fall on every processor at once hold up the whole team once.
// Prints per thread the pauses a second, the time they took, the longest, and
// for the first thread's pauses how many other threads had one at the same time.
//
//   build/airbox-gaps            every processor, 2 seconds, pauses over 5 us
//   build/airbox-gaps T S P      T threads, S seconds, pauses over P us
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Gap {
  double start, length;  // seconds from the common start
};

void Bind(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : (int)std::thread::hardware_concurrency();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const double threshold = (argc > 3 ? std::atof(argv[3]) : 5.0) * 1e-6;
  if (threads < 1 || seconds <= 0 || threshold <= 0) {
    std::fprintf(stderr, "usage: airbox-gaps [threads [seconds [pause_us]]]\n");
    return 2;
  }
  std::vector<std::vector<Gap>> gaps(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&, t] {
      Bind(t % std::max(1, (int)std::thread::hardware_concurrency()));
      gaps[t].reserve(1 << 16);
      ready.fetch_add(1);
      while (!go.load()) {
      }
      Clock::time_point last = Clock::now();
      for (;;) {
        const Clock::time_point now = Clock::now();
        const double since = std::chrono::duration<double>(last - start).count();
        const double gap = std::chrono::duration<double>(now - last).count();
        if (gap > threshold && gaps[t].size() < gaps[t].capacity()) gaps[t].push_back({since, gap});
        if (since > seconds) break;
        last = now;
      }
    });
  while (ready.load() < threads) {
  }
  start = Clock::now();
  go.store(true);
  for (std::thread& t : team) t.join();

  std::printf("pauses over %.1f us in %.1f s, %d threads\n", threshold * 1e6, seconds, threads);
  for (int t = 0; t < threads; ++t) {
    double lost = 0, longest = 0;
    for (const Gap& g : gaps[t]) lost += g.length, longest = std::max(longest, g.length);
    std::printf("thread %2d: %6.0f pauses a second, %6.2f ms lost a second, longest %7.1f us\n", t,
                gaps[t].size() / seconds, lost * 1e3 / seconds, longest * 1e6);
  }
  // For each pause of thread 0, the other threads with a pause that overlaps it.
  std::vector<int> together(threads, 0);
  for (const Gap& g : gaps[0]) {
    int others = 0;
    for (int t = 1; t < threads; ++t)
      for (const Gap& h : gaps[t])
        if (h.start < g.start + g.length && g.start < h.start + h.length) {
          ++others;
          break;
        }
    ++together[others];
  }
  std::printf("thread 0's pauses by how many other threads had one at the same time:\n");
  for (int k = 0; k < threads; ++k)
    if (together[k] > 0) std::printf("  %2d others: %d pauses\n", k, together[k]);
  return 0;
}

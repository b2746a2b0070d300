// The round trip of a cache line between two processors: two threads, each
// bound to one of them, answer each other through two lines (one written by
// each), many times over. Every barrier of a team and every line that one
// core writes and another reads costs about this much, so it bounds how fast
// a short parallel phase can be on the machine at hand.
//
//   build/airbox-round-trip            processor 0 with every other one
//   build/airbox-round-trip A B ...    the pairs (A, B), ...
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr long kTrips = 100000;

struct alignas(64) Line {
  std::atomic<long> value{0};
};

bool Bind(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Nanoseconds a round trip between processors a and b; negative when either cannot be bound.
double RoundTrip(int a, int b) {
  Line ping, pong;
  std::atomic<int> ready{0};  // 1: the answering thread is bound, -1: it cannot be
  std::thread answer([&] {
    if (!Bind(b)) {
      ready.store(-1);
      return;
    }
    ready.store(1);
    for (long i = 1; i <= kTrips; ++i) {
      while (ping.value.load(std::memory_order_acquire) < i) {
      }
      pong.value.store(i, std::memory_order_release);
    }
  });
  while (ready.load() == 0) {
  }
  if (ready.load() < 0 || !Bind(a)) {
    ping.value.store(kTrips);  // lets a bound answering thread run through
    answer.join();
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= kTrips; ++i) {
    ping.value.store(i, std::memory_order_release);
    while (pong.value.load(std::memory_order_acquire) != i) {
    }
  }
  const auto end = std::chrono::steady_clock::now();
  answer.join();
  return std::chrono::duration<double, std::nano>(end - start).count() / kTrips;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> pairs;
  if (argc > 1) {
    if ((argc - 1) % 2 != 0) {
      std::fprintf(stderr, "usage: %s [A B ...] (pairs of processor numbers)\n", argv[0]);
      return 2;
    }
    for (int k = 1; k + 1 < argc; k += 2) pairs.emplace_back(std::atoi(argv[k]), std::atoi(argv[k + 1]));
  } else {
    const int n = (int)std::thread::hardware_concurrency();
    for (int b = 1; b < n; ++b) pairs.emplace_back(0, b);
  }
  if (pairs.empty()) std::printf("one processor: no pair to time\n");
  int failed = 0;
  for (const auto& [a, b] : pairs) {
    if (a == b) {  // two spinning threads on one processor would take turns by time slices
      std::printf("processors %d and %d: the same processor\n", a, b);
      failed = 1;
      continue;
    }
    const double ns = RoundTrip(a, b);
    if (ns < 0) {
      std::printf("processors %d and %d: cannot bind a thread to both\n", a, b);
      failed = 1;
    } else {
      std::printf("processors %d and %d: %.0f ns a round trip\n", a, b, ns);
    }
  }
  return failed;
}

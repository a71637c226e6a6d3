// Starting the pool's threads, handing out the pieces of open loops, and stopping the threads.
#include "support/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "support/address_space.hpp"
#include "support/thread_settings.hpp"

namespace kestrova::parallel {
namespace {

// How long a thread stays awake after a loop before it sleeps: as long as the loop took, within
// these bounds. A call's loops often follow each other within a few hundred microseconds, and
// waking a thread costs its waker some 10 microseconds and the loop some 100 before the thread
// arrives, or milliseconds where the scheduler queues it behind a busy thread until it balances
// its processors. Spinning as long as the loop took costs no more than the work the thread just
// did, and covers the serial steps between a large call's loops, which grow with the loops.
constexpr std::chrono::microseconds kAwakeAfterLoop{200};
constexpr std::chrono::milliseconds kLongestAwake{20};

// How long a caller whose own pieces are done spins for the pieces still running on other
// threads before it sleeps: most of them end within a few microseconds of each other.
constexpr std::chrono::microseconds kCallerSpin{50};

// True on the pool's own threads, and on a caller while it runs a piece of its loop: a loop
// begun there runs in place.
thread_local bool in_piece = false;

class InPiece {
 public:
  InPiece() : was_(in_piece) { in_piece = true; }
  ~InPiece() { in_piece = was_; }
  InPiece(const InPiece&) = delete;
  InPiece& operator=(const InPiece&) = delete;

 private:
  bool was_;
};

}  // namespace

// One open loop: its items, the next one to hand out, and the pool threads taking part in it.
struct Pool::Loop {
  Loop(std::size_t n, PieceBounds bounds, std::size_t threads, PieceRunner run, void* body)
      : n(n),
        bounds(bounds),
        threads(threads),
        run(run),
        body(body),
        opened_at(std::chrono::steady_clock::now()) {}

  // Whether a thread that came now would find a piece to run.
  bool has_pieces() const {
    return !failed.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < n;
  }

  // Runs pieces until none is left, or until go_on() after a piece says to stop. The first
  // exception of the loop stops it.
  template <class GoOn>
  void work(GoOn go_on) noexcept {
    std::size_t begin = next.load(std::memory_order_relaxed);
    while (!failed.load(std::memory_order_relaxed)) {
      std::size_t end;
      do {
        if (begin >= n) return;
        end = begin + next_piece(n - begin, bounds, threads);
      } while (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
      try {
        run(body, begin, end);
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
        return;
      }
      if (!go_on()) return;
      begin = next.load(std::memory_order_relaxed);
    }
  }

  const std::size_t n;
  const PieceBounds bounds;
  const std::size_t threads;
  const PieceRunner run;
  void* const body;
  const std::chrono::steady_clock::time_point opened_at;
  std::atomic<std::size_t> next{0};
  // Pool threads inside the loop. Only claim() adds to it, under the pool's mutex and only
  // while the loop is open, so once it is closed the count only falls.
  std::atomic<std::size_t> helpers{0};
  std::atomic<bool> failed{false};
  // Written once, by the thread that set `failed`; read by the caller after the last helper left.
  std::exception_ptr error;
  // The open list: newer and older loops.
  Loop* newer = nullptr;
  Loop* older = nullptr;
};

std::unique_ptr<Pool> Pool::start(std::size_t threads) {
  std::unique_ptr<Pool> pool(new Pool);
  const std::size_t wanted = std::min(threads > 1 ? threads - 1 : 0,
                                      threads_within_address_space(kThreadAddressSpaceBytes));
  if (wanted > 0) pool->start_members(wanted);
  return pool;
}

void Pool::start_members(std::size_t wanted) {
  members_ = std::make_unique<pthread_t[]>(wanted);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0) {
    // On the process's processors: a new thread takes its creator's mask, and the thread that
    // happens to make the pool may be pinned to a few.
    const ProcessorSet processors = ProcessorSet::of_process();
    bool placed =
        processors.data() != nullptr &&
        pthread_attr_setaffinity_np(&attributes, processors.bytes(), processors.data()) == 0;
    while (started_ < wanted) {
      const int failed = pthread_create(&members_[started_], &attributes, serve, this);
      if (failed == 0) {
        ++started_;
        continue;
      }
      // A processor of the set may have gone since it was read, and the kernel then refuses the
      // mask: the threads take their creator's instead. Any other refusal ends the starting.
      if (failed != EINVAL || !placed) break;
      pthread_attr_destroy(&attributes);
      if (pthread_attr_init(&attributes) != 0) return;
      placed = false;
      if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) != 0) break;
    }
  }
  pthread_attr_destroy(&attributes);
}

Pool::~Pool() {
  stopping_.store(true);
  opened_.fetch_add(1);
  opened_.notify_all();
  for (std::size_t k = 0; k < started_; ++k) pthread_join(members_[k], nullptr);
}

void* Pool::serve(void* pool) noexcept {
  static_cast<Pool*>(pool)->serve();
  return nullptr;
}

void Pool::serve() {
  in_piece = true;
  auto awake_until = std::chrono::steady_clock::now();
  for (;;) {
    // Read before looking for work: a loop opened after this read changes it, so the wait below
    // cannot miss it.
    const std::uint32_t seen = opened_.load();
    if (stopping_.load()) return;
    if (Loop* loop = claim()) {
      if (loop->has_pieces()) opened_.notify_one();  // the next helper
      // A loop opened since goes to the thread's choice again: it may need the thread more.
      loop->work([&] { return opened_.load(std::memory_order_relaxed) == seen; });
      const auto now = std::chrono::steady_clock::now();
      awake_until = now + std::clamp<std::chrono::steady_clock::duration>(
                              now - loop->opened_at, kAwakeAfterLoop, kLongestAwake);
      release(*loop);
      continue;
    }
    if (std::chrono::steady_clock::now() < awake_until) {
      awake_.fetch_add(1);
      while (opened_.load(std::memory_order_relaxed) == seen &&
             std::chrono::steady_clock::now() < awake_until) {
        std::this_thread::yield();
      }
      awake_.fetch_sub(1);
      if (opened_.load() != seen) continue;
    }
    // Compares before it sleeps: a caller that saw this thread awake opened its loop before.
    asleep_.fetch_add(1);
    opened_.wait(seen);
    asleep_.fetch_sub(1);
  }
}

// The open loop with pieces left that has the fewest helpers (the newest of those), now with one
// more; null when there is none.
Pool::Loop* Pool::claim() {
  std::lock_guard lock(mutex_);
  Loop* best = nullptr;
  for (Loop* loop = open_; loop != nullptr; loop = loop->older) {
    if (loop->has_pieces() && (best == nullptr || loop->helpers.load() < best->helpers.load())) {
      best = loop;
    }
  }
  if (best != nullptr) best->helpers.fetch_add(1);
  return best;
}

// After the last helper has left, the loop may be gone at once: only the pool is touched then.
void Pool::release(Loop& loop) {
  if (loop.helpers.fetch_sub(1) == 1) {
    left_.fetch_add(1);
    left_.notify_all();
  }
}

void Pool::run(std::size_t n, Work work, PieceRunner run, void* body) {
  // A thread asleep costs a wake to come; one awake, at most the end of the piece it is in.
  const bool wakes = asleep_.load(std::memory_order_relaxed) >= started_;
  const PieceBounds bounds = piece_bounds(n, work, wakes);
  // No room for a second piece: the whole loop is the caller's.
  if (in_piece || started_ == 0 || n <= bounds.least || n - bounds.least < bounds.least) {
    const InPiece inside;
    run(body, 0, n);
    return;
  }
  Loop loop(n, bounds, threads(), run, body);
  {
    std::lock_guard lock(mutex_);
    loop.older = open_;
    if (open_ != nullptr) open_->newer = &loop;
    open_ = &loop;
  }
  // A thread that is awake sees the loop at once; else one sleeping thread is woken. Each thread
  // that finds pieces left wakes one more.
  opened_.fetch_add(1);
  if (awake_.load() == 0) opened_.notify_one();
  {
    const InPiece inside;
    loop.work([] { return true; });
  }
  {
    std::lock_guard lock(mutex_);
    (loop.newer != nullptr ? loop.newer->older : open_) = loop.older;
    if (loop.older != nullptr) loop.older->newer = loop.newer;
  }
  // No thread joins the loop now; wait for those inside to finish their pieces.
  const auto spin_until = std::chrono::steady_clock::now() + kCallerSpin;
  while (loop.helpers.load() != 0) {
    if (std::chrono::steady_clock::now() < spin_until) {
      std::this_thread::yield();
      continue;
    }
    // Read before the count: a helper that leaves after this read changes it.
    const std::uint32_t seen = left_.load();
    if (loop.helpers.load() == 0) break;
    left_.wait(seen);
  }
  if (loop.error) std::rethrow_exception(loop.error);
}

}  // namespace kestrova::parallel

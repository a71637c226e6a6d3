// This program's own pthread_create. The dynamic linker binds a program's definition ahead of the
// C library's for every library of the process, so each thread start passes here; a granted one
// goes on to the C library, a refused one fails as a process limit makes it.
#include "thread_start_shim.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace kestrova::shim {
namespace {

enum class Rule { kGrantAll, kRefuseAfter, kRefuseOff };

std::atomic<Rule> rule{Rule::kGrantAll};
std::atomic<std::size_t> asked{0};
std::atomic<std::size_t> grant_left{0};
std::atomic<pthread_t> maker{};

bool granted() {
  asked.fetch_add(1);
  switch (rule.load()) {
    case Rule::kGrantAll:
      return true;
    case Rule::kRefuseAfter: {
      std::size_t left = grant_left.load();
      while (left > 0 && !grant_left.compare_exchange_weak(left, left - 1)) {
      }
      return left > 0;
    }
    case Rule::kRefuseOff:
      return pthread_equal(pthread_self(), maker.load()) != 0;
  }
  return true;
}

void set(Rule next) {
  asked.store(0);
  rule.store(next);
}

}  // namespace

void grant_every_start() { set(Rule::kGrantAll); }

void refuse_after(std::size_t count) {
  grant_left.store(count);
  set(Rule::kRefuseAfter);
}

void refuse_off(pthread_t thread) {
  maker.store(thread);
  set(Rule::kRefuseOff);
}

std::size_t starts_asked() { return asked.load(); }

}  // namespace kestrova::shim

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!kestrova::shim::granted()) return EAGAIN;
  return real(thread, attributes, start, argument);
}

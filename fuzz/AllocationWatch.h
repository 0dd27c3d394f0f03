// AllocationWatch records the largest single allocation made while it watches, through the
// sanitizer allocator's hooks, so that a fuzz target can show that no input sizes memory.
//
// One watch per process: install() once, from LLVMFuzzerInitialize. Thread-safety: the hooks run
// on whatever thread allocates; start and stop belong to the fuzzing thread.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

class AllocationWatch {
  public:
    AllocationWatch() = delete;

    static void install() {
        __sanitizer_install_malloc_and_free_hooks(noteAllocation, noteRelease);
    }

    static void start() {
        largest.store(0);
        watching.store(true);
    }

    // Returns the largest allocation since start.
    static std::size_t stop() {
        watching.store(false);
        return largest.load();
    }

  private:
    static void noteAllocation(const volatile void*, std::size_t size) {
        if (!watching.load(std::memory_order_relaxed))
            return;
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    static void noteRelease(const volatile void*) {}

    static inline std::atomic<bool> watching{false};
    static inline std::atomic<std::size_t> largest{0};
};

#pragma once

// Lock annotations that clang's -Wthread-safety checks at compile time: which mutex guards a
// member, which locks a function needs on entry or takes and gives back. GCC has no such analysis;
// there the macros expand to nothing. Use them with base::Mutex and its guards (base/mutex.h):
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);

#if defined(__clang__)
#define NIMBREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBREL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or an object whose life holds one (a scoped guard).
#define CAPABILITY(x) NIMBREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NIMBREL_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only while the lock is held (for a pointer: what it points to).
#define GUARDED_BY(x) NIMBREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBREL_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock (exclusively, or at least shared) on entry and still does on return.
#define REQUIRES(...) NIMBREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NIMBREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the lock (the function takes it itself).
#define EXCLUDES(...) NIMBREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or gives back the lock (with no argument: the object it is called on).
#define ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NIMBREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NIMBREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NIMBREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NIMBREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function checks at run time that the lock is held; the analysis takes it as held afterwards.
#define ASSERT_CAPABILITY(x) NIMBREL_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) NIMBREL_THREAD_ANNOTATION(lock_returned(x))

// Leaves a function out of the analysis: for the few places where a lock is taken in one function
// and given back in another (a C library's lock callbacks). Say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS NIMBREL_THREAD_ANNOTATION(no_thread_safety_analysis)

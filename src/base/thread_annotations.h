// Clang's thread-safety attributes, so that -Wthread-safety checks the lock
// rules written next to the data instead of leaving them to comments. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define TOVALI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVALI_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex).
#define CAPABILITY(name) TOVALI_THREAD_ANNOTATION(capability(name))
// A RAII type that holds a lock for its lifetime (MutexLock).
#define SCOPED_CAPABILITY TOVALI_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the lock held.
#define GUARDED_BY(lock) TOVALI_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose pointee is read and written only with the lock held.
#define PT_GUARDED_BY(lock) TOVALI_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) TOVALI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVALI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the locks.
#define REQUIRES(...) TOVALI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) TOVALI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / gives up / may take the lock.
#define ACQUIRE(...) TOVALI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVALI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVALI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) TOVALI_THREAD_ANNOTATION(lock_returned(lock))
// Asserts at run time nothing, but tells the analysis the lock is held.
#define ASSERT_CAPABILITY(lock) TOVALI_THREAD_ANNOTATION(assert_capability(lock))
// Opts one function out where the analysis cannot follow (condition waits).
#define NO_THREAD_SAFETY_ANALYSIS TOVALI_THREAD_ANNOTATION(no_thread_safety_analysis)

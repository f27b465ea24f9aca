#pragma once
// Macros that tell clang's thread-safety analysis which lock guards what
// (-Wthread-safety, run in CI by scripts/tidy_report.py). Empty for other
// compilers: they state the contract, they generate no code.

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex): name is what the findings call it.
#define QV_CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its lifetime (a scoped lock).
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target is read or written only with the lock held.
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the ones named.
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively / shared) when it calls.
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / gives back the lock and the caller holds it after /
// held it before.
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns the value given.
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it itself.
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Checks at run time that the lock is held.
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
// Returns the lock that guards the object.
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// Outside the analysis, with the reason written beside it.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

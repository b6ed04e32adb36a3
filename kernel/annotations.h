// Clang thread-safety annotations. `make lint` compiles with -Wthread-safety so that every guarded
// field names its lock and every function that needs a lock held says so; other compilers see
// empty macros.
#pragma once

#if defined(__clang__)
#define NV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NV_THREAD_ANNOTATION(no_thread_safety_analysis)

/* Preloaded into the renderer: every allocation made on its measuring threads ("crestel-sink")
   fails, as it can when a new thread's first allocation asks glibc for an arena of its own under a
   tight address-space limit. The glibc entry points are called directly, so nothing here allocates. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>

extern void* __libc_malloc (size_t);
extern void* __libc_calloc (size_t, size_t);
extern void* __libc_realloc (void*, size_t);
extern void* __libc_memalign (size_t, size_t);

static int onASinkThread (void)
{
    char name[16] = { 0 };
    return prctl (PR_GET_NAME, name, 0, 0, 0) == 0 && strncmp (name, "crestel-sink", sizeof name) == 0;
}

#define FAIL_ON_SINK_THREADS(call) \
    do { if (onASinkThread()) { errno = ENOMEM; return NULL; } return call; } while (0)

void* malloc (size_t n) { FAIL_ON_SINK_THREADS (__libc_malloc (n)); }
void* calloc (size_t k, size_t n) { FAIL_ON_SINK_THREADS (__libc_calloc (k, n)); }
void* realloc (void* p, size_t n) { FAIL_ON_SINK_THREADS (__libc_realloc (p, n)); }
void* memalign (size_t a, size_t n) { FAIL_ON_SINK_THREADS (__libc_memalign (a, n)); }
void* aligned_alloc (size_t a, size_t n) { FAIL_ON_SINK_THREADS (__libc_memalign (a, n)); }

int posix_memalign (void** p, size_t a, size_t n)
{
    if (onASinkThread())
        return ENOMEM;
    *p = __libc_memalign (a, n);
    return *p != NULL ? 0 : ENOMEM;
}

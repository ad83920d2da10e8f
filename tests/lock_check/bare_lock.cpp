// A vz::Mutex is taken only through a lock (vz::Lock, vz::SharedLock): it has no lock() of its
// own. (Apart from the other cases: clang leaves out its flow analyses once a file has an error.)
#include "base/lock.hpp"

vz::Mutex m;
vz::SharedMutex sm;

void bare_lock() {
    m.lock();  // expected-error {{no member named 'lock' in 'vz::Mutex'}}
    sm.lock_shared();  // expected-error {{no member named 'lock_shared' in 'vz::SharedMutex'}}
}
